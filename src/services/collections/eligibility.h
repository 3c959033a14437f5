#pragma once
// Which items count as images or videos for collections: the kind is decided only by the
// extensions of an item's file rows, and an item counts when it has a file of the kind that is
// neither missing nor discarded. The sets are rebuilt per request from every directory database
// of every library; nothing is cached. All of it blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/library.h"

namespace tessara::services::collections {

enum class MediaKind { Image, Video };

// "image" or "video" exactly; anything else is AppError::bad_request("media_type must be image or video").
MediaKind media_kind_from_text(std::string_view text);
std::optional<MediaKind> media_kind_from_query(const std::optional<std::string>& text);
std::string_view media_kind_text(MediaKind kind);
// "AND file_extension IN ('png','jpg',...)": tif and tiff are not images here.
const std::string& extension_clause(MediaKind kind);

// The items of one kind, per library and directory, in the order the build visited them.
class EligibleMembers {
 public:
  struct Directory {
    std::int64_t directory_id = 0;
    std::vector<std::int64_t> image_ids;  // ascending
  };
  struct Library {
    std::string uuid;
    std::vector<Directory> directories;
  };

  // Whether the item at this exact locator counts (the library given as its uuid).
  bool has_located(std::string_view library_uuid, std::int64_t directory_id, std::int64_t image_id) const;
  // Where a bare image id was first found (library uuid, directory id), in build order.
  std::optional<std::pair<std::string_view, std::int64_t>> legacy_home(std::int64_t image_id) const;
  bool has_legacy(std::int64_t image_id) const { return legacy_home(image_id).has_value(); }

  std::vector<Library> libraries;
};

// Asks every directory database of every library (the primary first) for its items of `kind`.
// The first failure ends the build: a database that cannot be opened (Internal with the opener's
// message), a failed check-out ("Connection pool error: {}"), a failed statement ("Database error: {}").
EligibleMembers eligible_collection_members(const db::LibraryRegistry& registry, MediaKind kind);

}  // namespace tessara::services::collections
