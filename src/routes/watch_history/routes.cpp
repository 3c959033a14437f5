/*
 * Serves the watch history over HTTP and leaves the history itself to services::streaming. A
 * handler reads path, query and body first, works out from the peer address which directories the
 * caller may see, and moves all of it into a job for core::run_blocking. The job calls one service
 * function on the state's libraries, and the JSON it returns becomes the 200 answer. Input refused
 * while reading therefore never gets as far as a job.
 */
#include "routes/watch_history/routes.h"

#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/streaming/watch_history.h"

namespace tessara::routes::watch_history {

namespace svc = services::streaming;

namespace {

// Optional query parameters of the routes that work on one item, telling the service where to look
// for it; watch_locator_query turns them into its request type.
struct WatchLocatorQuery {
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
  static constexpr auto schema() {
    return server::record("WatchLocatorQuery", server::field("library_id", &WatchLocatorQuery::library_id),
                          server::field("directory_id", &WatchLocatorQuery::directory_id));
  }
};

struct ContinueWatchingQuery {
  std::optional<std::int64_t> limit;
  static constexpr auto schema() {
    return server::record("ContinueWatchingQuery", server::field("limit", &ContinueWatchingQuery::limit));
  }
};

// The two numbers are read with field_or_default and start at 0.0. The library and directory may
// be given here as well as in the query string.
struct SavePositionBody {
  double playback_position = 0.0;
  double duration = 0.0;
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
  static constexpr auto schema() {
    return server::record("SavePositionBody",
                          server::field_or_default("playback_position", &SavePositionBody::playback_position),
                          server::field_or_default("duration", &SavePositionBody::duration),
                          server::field("library_id", &SavePositionBody::library_id),
                          server::field("directory_id", &SavePositionBody::directory_id));
  }
};

svc::LocatorRequest watch_locator_query(const server::Request& req) {
  auto q = server::read_query<WatchLocatorQuery>(req);
  return {std::move(q.library_id), q.directory_id};
}

// The body's position may also come as "position"; both keys at once name one field twice.
svc::SavePosition read_save_body(const server::Request& req) {
  core::Json v = server::detail::parse_json_body(req);
  SavePositionBody body;
  try {
    // Renames the short key before the record is read, so the schema needs to know one name only:
    // {"position": 42.5, "duration": 120} is read as {"playback_position": 42.5, "duration": 120}.
    // A body that is not an object skips this and goes to the record reader as it is.
    if (v.is_object() && v.contains("position")) {
      // Checked before the move below, which would otherwise overwrite the value sent under the
      // long name.
      if (v.contains("playback_position")) server::detail::duplicate_field("playback_position");
      v["playback_position"] = std::move(v["position"]);
      v.erase("position");
    }
    // Inside the try together with the duplicate check, so a ValueError from either is answered
    // through reject_json_data.
    server::detail::read_json_record(v, body);
  } catch (const server::detail::ValueError& e) {
    server::detail::reject_json_data(e);
  }
  return {body.playback_position, body.duration, {std::move(body.library_id), body.directory_id}};
}

// The directories the caller may see: an item elsewhere is not found.
services::DirectoryVisible caller_visible(const core::AppState& state, const server::Request& req) {
  // Built from the connection's peer address. Handlers call it while they put the job together, so
  // the job carries a finished predicate and never touches the request.
  return server::CallerVisibility::of(state, req.peer.ip).predicate();
}

server::Response watch_json_answer(const core::Json& v) { return server::json_response(200, core::dump_compact(v)); }

}  // namespace

void register_watch_history_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state) {
  // "/{image_id}" also fits this path, but its handler reads the segment as an integer, which
  // "continue-watching" is not: this request has to reach the literal route.
  group.get("/continue-watching", [state](server::Request& req) { return continue_watching(state, req); });
  group.get("/{image_id}", [state](server::Request& req) { return get_watch_position(state, req); });
  group.post("/{image_id}", [state](server::Request& req) { return save_watch_position(state, req); });
  group.del("/{image_id}", [state](server::Request& req) { return delete_watch_entry(state, req); });
  group.del("/", [state](server::Request& req) { return clear_watch_history(state, req); });
}

boost::asio::awaitable<server::Response> continue_watching(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  const auto query = server::read_query<ContinueWatchingQuery>(req);
  // The service turns the optional limit into the number used, so an absent one is settled here,
  // before the job is built.
  const std::int64_t limit = svc::continue_watching_limit(query.limit);
  // Unlike the other routes, this one hands over a function that yields directory ids, because
  // finding them takes a database connection. Only the caller's visibility is fixed now; the
  // lookup waits until the function is called with a connection.
  svc::DirectoryVisibilityQuery visibility = [seen = server::CallerVisibility::of(*state, req.peer.ip)](
                                                   db::Connection& conn) { return seen.directory_ids(conn); };
  auto job = [state, limit, visibility = std::move(visibility)] {
    return svc::continue_watching(*state->libraries, limit, visibility);
  };
  co_return watch_json_answer(co_await core::run_blocking(std::move(job)));
}

boost::asio::awaitable<server::Response> get_watch_position(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  auto query = watch_locator_query(req);
  // The job holds the state by shared_ptr, which keeps the libraries it dereferences alive until
  // it is done. The locator and the predicate are owned by the job too.
  auto job = [state, image_id, query = std::move(query), visible = caller_visible(*state, req)] {
    return svc::get_watch_position(*state->libraries, image_id, query, visible);
  };
  co_return watch_json_answer(co_await core::run_blocking(std::move(job)));
}

boost::asio::awaitable<server::Response> save_watch_position(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  auto query = watch_locator_query(req);
  auto body = read_save_body(req);
  // Both locators go to the service, the query's as its own argument and the body's inside the
  // position to save; nothing here compares them or picks one.
  auto job = [state, image_id, query = std::move(query), body = std::move(body), visible = caller_visible(*state, req)] {
    return svc::save_watch_position(*state->libraries, image_id, query, body, visible);
  };
  co_return watch_json_answer(co_await core::run_blocking(std::move(job)));
}

boost::asio::awaitable<server::Response> delete_watch_entry(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  auto query = watch_locator_query(req);
  // Takes the same locator and predicate as reading a position, so the delete is given the same
  // view of the item as the read.
  auto job = [state, image_id, query = std::move(query), visible = caller_visible(*state, req)] {
    return svc::delete_watch_entry(*state->libraries, image_id, query, visible);
  };
  co_return watch_json_answer(co_await core::run_blocking(std::move(job)));
}

// Takes neither an item id nor a locator: the caller's visibility is the only thing that narrows
// what is cleared.
boost::asio::awaitable<server::Response> clear_watch_history(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  // Entries of folders the caller may not see stay, uncounted.
  auto job = [state, visible = caller_visible(*state, req)] { return svc::clear_watch_history(*state->libraries, visible); };
  co_return watch_json_answer(co_await core::run_blocking(std::move(job)));
}

}  // namespace tessara::routes::watch_history
