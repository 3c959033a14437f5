#include "routes/online/listed_item.h"

#include <utility>

#include "core/app_error.h"
#include "core/runtime.h"
#include "online/browse.h"
#include "online/remote_item_cache.h"

namespace tessara::routes::online {

namespace ol = tessara::online;

boost::asio::awaitable<ListedItem> load_listed_item(const core::AppState& state, std::filesystem::path data_dir,
                                                    std::string source_id, std::string post_id) {
  auto load_source = [&data_dir, &source_id] { return ol::load_remote_source(data_dir, source_id); };
  // Plain statements only: GCC 12 mishandles a co_await inside a braced initialiser that throws.
  ol::RemoteSource source = co_await core::run_blocking(load_source);
  if (!source.enabled) throw core::AppError::forbidden("Remote source is disabled");
  auto load_item = [&data_dir, &source_id, &post_id] { return ol::load_cached_remote_item(data_dir, source_id, post_id); };
  ol::RemoteItem item = co_await core::run_blocking(load_item);
  // The same filter a browse applies now: a post it would hide is not there for this caller.
  if (!ol::content_policy_allows(source.policy_profile, state.family_locked.load(), item))
    throw core::AppError::not_found("Remote item is not in the browse cache");
  ListedItem out;
  out.source = std::move(source);
  out.item = std::move(item);
  co_return out;
}

}  // namespace tessara::routes::online
