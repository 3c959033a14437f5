// A track's audio file and cover through the one file responder, and its favourite flag.
#include <filesystem>

#include "core/json.h"
#include "core/runtime.h"
#include "routes/music/routes.h"
#include "server/file_responder.h"
#include "services/music/music_media.h"

namespace tessara::routes::music {

namespace {

namespace m = services::music;

// The same flag is what set_favorite stores and what it sends back, so it is the new state to set,
// not a toggle.
struct FavoriteBody {
  bool is_favorite = false;
  static constexpr auto schema() {
    return server::record("FavoriteBody", server::field("is_favorite", &FavoriteBody::is_favorite));
  }
};

// Both media GET routes end here and differ only in kind. The id, the query and the library are
// settled first, so a request refused at any of those steps never starts the lookup. The request
// is held by reference across both awaits, so it must outlive the returned awaitable.
boost::asio::awaitable<server::Response> serve_track_media(std::shared_ptr<core::AppState> state,
                                                           server::Request& req, m::TrackMediaKind kind) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto query = read_music_query(req);
  auto library = music_library(*state, query.library_id);
  // The folder condition is worked out while the job is being built, so the job itself holds only
  // its own captures and touches neither the request nor the app state.
  auto job = [library, id, kind, seen = visible_folders(*state, req)] {
    return m::track_media_path(*library, id, kind, seen);
  };
  std::filesystem::path path = co_await core::run_blocking(std::move(job));
  co_return co_await server::serve_file(req, std::move(path));
}

}  // namespace

// This is a plain function, not a coroutine: it hands back the inner awaitable, and state is moved
// into that one's frame.
boost::asio::awaitable<server::Response> get_track_file(std::shared_ptr<core::AppState> state, server::Request& req) {
  return serve_track_media(std::move(state), req, m::TrackMediaKind::File);
}

boost::asio::awaitable<server::Response> get_track_artwork(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  return serve_track_media(std::move(state), req, m::TrackMediaKind::Artwork);
}

boost::asio::awaitable<server::Response> set_favorite(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto query = read_music_query(req);
  const auto body = server::read_json<FavoriteBody>(req);
  auto library = music_library(*state, query.library_id);
  // The folder condition goes along with the write as well, so the flag is set under the same
  // visibility rule as the media lookups.
  auto job = [library, id, flag = body.is_favorite, seen = visible_folders(*state, req)] {
    m::set_track_favorite(*library, id, flag, seen);
  };
  co_await core::run_blocking(std::move(job));
  // Reached only when the job did not throw. The answer repeats the id and flag from the request
  // instead of reading the track again.
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = id;
  out["is_favorite"] = body.is_favorite;
  co_return server::json_response(200, core::dump_compact(out));
}

}  // namespace tessara::routes::music
