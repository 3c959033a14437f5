/*
 * Answers a share session's two HLS requests: a playlist built from the item's duration, and the
 * item's own file as the media. Both handlers first turn the token into a session through
 * detail::require_visible_share_session, which throws the 404, and both do their library lookups
 * inside core::run_blocking.
 */
#include <optional>
#include <string>

#include "core/runtime.h"
#include "db/library.h"
#include "routes/share/routes.h"
#include "server/media_file.h"

namespace tessara::routes::share {

boost::asio::awaitable<server::Response> share_hls_playlist(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  const auto session = co_await detail::require_visible_share_session(state, req);
  // The job owns copies of the state pointer and the ids, so it needs nothing from this
  // coroutine's frame.
  auto job = [state, image_id = session.image_id, directory_id = session.directory_id] {
    return services::load_share_duration(*state->libraries->primary(), image_id, directory_id);
  };
  const double duration = co_await core::run_blocking(std::move(job));
  server::Response res(200);
  res.headers.set("Content-Type", "application/vnd.apple.mpegurl");
  // With no-cache a player must revalidate a stored playlist before using it again.
  res.headers.set("Cache-Control", "no-cache");
  res.body = services::share_playlist_text(duration);
  co_return res;
}

boost::asio::awaitable<server::Response> share_hls_media(std::shared_ptr<core::AppState> state,
                                                         server::Request& req) {
  const auto session = co_await detail::require_visible_share_session(state, req);
  std::optional<std::int64_t> directory_id = session.directory_id;
  if (!directory_id) {
    // A share made without a directory plays from wherever its info and playlist found the item.
    auto job = [state, image_id = session.image_id] {
      return services::share_item_directory(*state->libraries->primary(), image_id, std::nullopt);
    };
    // This can still be empty, when the item is found in no directory; serve_image_file then gets
    // an empty directory_id.
    directory_id = co_await core::run_blocking(std::move(job));
  }
  std::optional<std::string> library_id{std::string(db::kPrimaryLibraryId)};
  std::optional<std::string> no_file_hash;
  services::MountRoots mounts;
  server::Response res =
      co_await server::serve_image_file(state, session.image_id, directory_id, library_id, no_file_hash, req, mounts);
  co_return res;
}

}  // namespace tessara::routes::share
