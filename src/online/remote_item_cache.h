#pragma once
// Reading back what a browse stored: the one post the asset proxy and the import may touch, and
// the media variant of it they were asked for. Nothing here reaches the network.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "online/remote_item.h"

namespace tessara::online {

// The cached item of that source and post, whatever its age. NotFound "Remote item is not in the
// browse cache"; Internal "Remote item cache is corrupt" for a row that does not read as one item;
// "Database error: {}" otherwise. Blocking.
RemoteItem load_cached_remote_item(const std::filesystem::path& data_dir, std::string_view source_id,
                                   std::string_view remote_post_id);

// The asset URL of the first variant whose kind equals `kind` byte for byte. NotFound "Requested
// media variant is unavailable".
std::string select_media_variant(const std::vector<RemoteMediaVariant>& media, std::string_view kind);

}  // namespace tessara::online
