// Read-only catalogue routes: lists, single track and album, facets, related tracks.
#include <utility>

#include "core/json.h"
#include "core/runtime.h"
#include "routes/music/routes.h"
#include "services/music/music_catalogue.h"
#include "services/music/related_tracks.h"

namespace tessara::routes::music {

namespace {

namespace m = services::music;

// Values reach this point complete; an error thrown by a job passes it by and leaves the handler
// as an exception.
server::Response answer(const core::Json& value) { return server::json_response(200, core::dump_compact(value)); }

}  // namespace

// The folders the caller may see are put into the query itself, so the listing is narrowed by the
// service and not filtered afterwards.
boost::asio::awaitable<server::Response> list_tracks(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto query = read_music_query(req);
  query.visible_folders = visible_folders(*state, req);
  auto library = music_library(*state, query.library_id);
  // The query is moved only now, because music_library still reads its library_id on the line
  // before.
  auto job = [library, query = std::move(query)] { return m::list_music_tracks(*library, query); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

// The path gives the track id, while the query serves only to choose the library.
boost::asio::awaitable<server::Response> get_track(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto query = read_music_query(req);
  auto library = music_library(*state, query.library_id);
  // The visible folders are worked out as the lambda is created, before the job is handed over, so
  // the job never touches the request.
  auto job = [library, id, seen = visible_folders(*state, req)] {
    core::Json out = core::Json::object();
    // The track is wrapped under a "track" key; the other handlers here send the service's value
    // as it is.
    out["track"] = m::fetch_music_track(*library, id, seen);
    return out;
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

// Same steps as list_tracks, with the same query fields open to the album listing.
boost::asio::awaitable<server::Response> list_albums(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto query = read_music_query(req);
  query.visible_folders = visible_folders(*state, req);
  auto library = music_library(*state, query.library_id);
  auto job = [library, query = std::move(query)] { return m::list_music_albums(*library, query); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

// As in get_track, the visible folders go in as a separate argument, since the query is not passed
// on.
boost::asio::awaitable<server::Response> get_album(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto query = read_music_query(req);
  auto library = music_library(*state, query.library_id);
  auto job = [library, id, seen = visible_folders(*state, req)] { return m::music_album_detail(*library, id, seen); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

// Paging or filter values in the query have no effect on the facets; only the library and the
// visible folders count.
boost::asio::awaitable<server::Response> get_facets(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto query = read_music_query(req);
  auto library = music_library(*state, query.library_id);
  auto job = [library, seen = visible_folders(*state, req)] { return m::music_facets(*library, seen); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

boost::asio::awaitable<server::Response> get_related(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto query = read_music_query(req);
  auto library = music_library(*state, query.library_id);
  // Only the limit and the ids to leave out are taken from the query. The limit is copied and the
  // id list moved, so query.exclude_ids must not be used after this.
  auto job = [library, id, limit = query.limit, exclude = std::move(query.exclude_ids),
              seen = visible_folders(*state, req)] {
    return m::related_tracks(*library, id, limit, exclude, seen);
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

}  // namespace tessara::routes::music
