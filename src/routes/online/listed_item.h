#pragma once
// The post a media request may touch: one a browse listed for an enabled source and that a browse
// made now would still list under the source's policy and the family lock. Shared by the asset
// proxy and the import, which check in the same order: source, enabled, item, policy.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "online/remote_item.h"
#include "online/sources.h"
#include "core/app_state.h"

namespace tessara::routes::online {

struct ListedItem {
  tessara::online::RemoteSource source;
  tessara::online::RemoteItem item;
};

// NotFound "Remote source not found"; Forbidden "Remote source is disabled"; NotFound "Remote item
// is not in the browse cache" (also for an item the policy now drops); Internal "Remote item cache
// is corrupt".
boost::asio::awaitable<ListedItem> load_listed_item(const core::AppState& state, std::filesystem::path data_dir,
                                                    std::string source_id, std::string post_id);

}  // namespace tessara::routes::online
