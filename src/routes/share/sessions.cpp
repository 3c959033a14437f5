/*
 * Creates, deletes, syncs and describes share sessions and streams their events, with the sessions
 * themselves held in state->share_sessions. Routes that carry a token first pass
 * detail::require_visible_share_session; creation has no token yet, so it uses caller_may_share
 * instead. That check can suspend, so the session may be deleted before the handler goes on:
 * remove, sync and subscribe therefore report a missing token again, and the handlers turn that
 * into the same 404. Lookups and the hostname process run inside core::run_blocking.
 */
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "platform/process.h"
#include "routes/share/routes.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "server/sse_responder.h"

namespace tessara::routes::share {

namespace {

struct CreateSessionBody {
  std::int64_t image_id = 0;
  // Empty means that no directory was named; the lookups then find one from the image id.
  std::optional<std::int64_t> directory_id;
  static constexpr auto schema() {
    return server::record("CreateSessionBody", server::field("image_id", &CreateSessionBody::image_id),
                          server::field("directory_id", &CreateSessionBody::directory_id));
  }
};

struct SyncPlaybackBody {
  bool is_playing = false;
  double current_time = 0.0;
  static constexpr auto schema() {
    return server::record("SyncPlaybackBody", server::field("is_playing", &SyncPlaybackBody::is_playing),
                          server::field("current_time", &SyncPlaybackBody::current_time));
  }
};

// Tokens grant access to a session: logs show only their start.
std::string token_prefix(const std::string& token) { return token.substr(0, 8); }

// Takes finished JSON and fixes the status at 200; failures leave the handlers as a thrown
// AppError instead.
server::Response share_json(const core::Json& v) { return server::json_response(200, core::dump_compact(v)); }

core::Json success_json() { return core::Json{{"success", true}}; }

// Whether a restricted caller may share the item: it must lie in a directory that caller may see
// (the one named, else the one holding the id). Blocking.
bool caller_may_share(const db::LibraryContext& primary, std::int64_t image_id,
                      std::optional<std::int64_t> directory_id, const server::CallerVisibility& seen) {
  // An item found nowhere, or a directory without a database, is refused before a pool is asked
  // for.
  auto directory = services::share_item_directory(primary, image_id, directory_id);
  if (!directory || !db::directory_db_exists(primary.directory_dbs.directories(), *directory)) return false;
  {
    // The inner scope lets go of the pool and its connection before the visibility question is
    // asked.
    db::DbPool pool = db::directory_db_pool(primary.directory_dbs, *directory);
    // The directory may be only the caller's claim, so the id needs a row in it. Naming directory
    // 2 for an image that only directory 3 holds gives false, even if the caller can see directory
    // 2.
    if (!pool.get()->query_optional<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", image_id)) return false;
  }
  return seen.sees(primary, *directory);
}

// The host's name as the `hostname` program prints it; nothing when it cannot run or prints
// something that is not UTF-8.
std::optional<std::string> host_name() {
  try {
    // The size and time limits keep a misbehaving program from filling memory or holding the
    // blocking job for long.
    platform::ProcessOptions options;
    options.argv = {"hostname"};
    options.max_output_bytes = 4096;
    options.timeout = std::chrono::seconds(5);
    auto result = platform::run_process(options);
    if (!core::is_valid_utf8(result.stdout_text)) return std::nullopt;
    const auto first = result.stdout_text.find_first_not_of(" \t\r\n\f\v");
    // Blank output gives an empty string, not nullopt, so the route answers "" for it and null
    // only for a failure.
    if (first == std::string::npos) return std::string();
    const auto last = result.stdout_text.find_last_not_of(" \t\r\n\f\v");
    // For "laptop\n" first is 0 and last is 5, so six characters are kept and the newline is
    // dropped.
    return result.stdout_text.substr(first, last - first + 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One watcher's stream: the play state at connection, then every event of the session until the
// session is deleted. No keep-alive comments.
class ShareEventFrames {
 public:
  // The time is taken here, at subscription, so the greeting carries it even if the first frame is
  // asked for later.
  explicit ShareEventFrames(services::ShareSubscription sub) : sub_(std::move(sub)), started_(core::rfc3339_now()) {}

  // The first call returns the greeting at once, from the play state stored in the subscription.
  // Later calls wait on the receiver, and nullopt tells the responder that the stream is over.
  boost::asio::awaitable<std::optional<std::string>> next_frame() {
    if (!greeted_) {
      greeted_ = true;
      co_return core::sse_event_text(
          services::share_event_text("connected", sub_.is_playing, sub_.current_time, started_));
    }
    // Only a lag keeps the loop going: the events missed are lost, a warning gives their number,
    // and the wait starts again. A status other than Value or Lagged ends the stream.
    for (;;) {
      auto r = co_await sub_.receiver.recv();
      if (r.status == core::RecvStatus::Value) co_return core::sse_event_text(*r.value);
      if (r.status != core::RecvStatus::Lagged) co_return std::nullopt;
      core::log::warn(kShareLogTarget, "[Share SSE] Subscriber lagged by {} events", r.lagged);
    }
  }

 private:
  // Its is_playing and current_time serve the greeting alone; later changes reach the watcher as
  // events from the receiver.
  services::ShareSubscription sub_;
  std::string started_;
  bool greeted_ = false;
};

}  // namespace

namespace detail {
// Looks up the token and nothing more. Whether the caller may see the item is decided in
// require_visible_share_session, which the route handlers use.
services::ShareSessionInfo require_share_session(const core::AppState& state, const server::Request& req) {
  const std::string token = server::path_text(req, "token");
  auto session = state.share_sessions->find(token);
  if (!session) throw core::AppError::not_found(fmt::format("Share session '{}' not found", token));
  return std::move(*session);
}

boost::asio::awaitable<services::ShareSessionInfo> require_visible_share_session(std::shared_ptr<core::AppState> state,
                                                                                 const server::Request& req) {
  services::ShareSessionInfo session = require_share_session(*state, req);
  // Visibility is worked out anew for this request from the peer's address, so a folder hidden
  // after the session was created also closes its link to restricted callers.
  const auto seen = server::CallerVisibility::of(*state, req.peer.ip);
  // Unrestricted callers skip the directory lookup altogether.
  if (seen.unrestricted()) co_return session;
  auto check = [state, seen, image_id = session.image_id, directory_id = session.directory_id] {
    // One handle serves both calls below, so the directory is found and judged in the same
    // library.
    const db::LibraryHandle primary = state->libraries->primary();
    // An item found nowhere has no folder to hide; its routes answer as they do for everyone.
    auto directory = services::share_item_directory(*primary, image_id, directory_id);
    return !directory || seen.sees(*primary, *directory);
  };
  // The text matches that of an unknown token, so the answer does not reveal that a session for a
  // hidden item exists.
  if (!co_await core::run_blocking(std::move(check)))
    throw core::AppError::not_found(fmt::format("Share session '{}' not found", session.token));
  co_return session;
}
}  // namespace detail

// The handlers hold their own copies of the shared pointer, which keeps the state alive as long as
// the routes are.
void register_share_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state) {
  group.post("/create", [state](server::Request& req) { return create_share_session(state, req); });
  group.get("/network-info", [state](server::Request& req) { return share_network_info(state, req); });
  group.del("/{token}", [state](server::Request& req) { return delete_share_session(state, req); });
  group.post("/{token}/sync", [state](server::Request& req) { return sync_share_playback(state, req); });
  group.get("/{token}/info", [state](server::Request& req) { return share_session_info(state, req); });
  group.get("/{token}/events", [state](server::Request& req) { return share_event_stream(state, req); });
  group.get("/{token}/hls/playlist.m3u8", [state](server::Request& req) { return share_hls_playlist(state, req); });
  group.get("/{token}/hls/media", [state](server::Request& req) { return share_hls_media(state, req); });
}

boost::asio::awaitable<server::Response> create_share_session(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  const auto body = server::read_json<CreateSessionBody>(req);
  const std::string ip = req.peer.ip.to_string();
  // The limiter goes by address and is asked before the visibility check, so requests that end in
  // the 404 below pass through it too.
  if (!state->share_sessions->create_limiter().admit(ip))
    throw core::AppError::too_many_requests("Too many share sessions created; slow down and try again shortly.");
  // The desktop window (loopback, no lock) may share anything, as before; everyone else only what
  // they can list.
  const auto seen = server::CallerVisibility::of(*state, req.peer.ip);
  if (!seen.unrestricted()) {
    auto check = [state, body, seen] {
      return caller_may_share(*state->libraries->primary(), body.image_id, body.directory_id, seen);
    };
    // A missing item, a missing directory and a hidden one get the same answer, so the caller
    // cannot tell them apart.
    if (!co_await core::run_blocking(std::move(check))) throw core::AppError::not_found("Directory not found");
  }
  const std::string token = state->share_sessions->create(body.image_id, body.directory_id, ip);
  core::log::info(kShareLogTarget, "[Share] Created session {} for image {} (from {})", token_prefix(token),
                  body.image_id, ip);
  core::Json out = core::Json::object();
  // Both addresses are paths without host or port; share_network_info supplies what is needed to
  // build a full link for another device.
  out["share_url"] = "/share/" + token;
  out["stream_url"] = "/api/share/" + token + "/hls/playlist.m3u8";
  out["token"] = token;
  co_return share_json(out);
}

boost::asio::awaitable<server::Response> share_network_info(std::shared_ptr<core::AppState> state,
                                                            server::Request&) {
  // host_name starts a process and may wait up to five seconds for it, so the pair is gathered off
  // the coroutine's thread.
  auto job = [] { return std::make_pair(core::lan_ip(), host_name()); };
  auto [local_ip, hostname] = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  // An unknown name or address is sent as null, so the keys are present either way.
  out["hostname"] = hostname ? core::Json(*hostname) : core::Json(nullptr);
  out["local_ip"] = local_ip ? core::Json(*local_ip) : core::Json(nullptr);
  out["port"] = state->port;
  co_return share_json(out);
}

boost::asio::awaitable<server::Response> delete_share_session(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  const std::string token = server::path_text(req, "token");
  // Awaited only for what it throws; the session it returns is not needed here.
  co_await detail::require_visible_share_session(state, req);
  // False here means that the session went away while the check was suspended, for example through
  // a second delete request.
  if (!state->share_sessions->remove(token))
    throw core::AppError::not_found(fmt::format("Share session '{}' not found", token));
  core::log::info(kShareLogTarget, "[Share] Deleted session {}", token_prefix(token));
  co_return share_json(success_json());
}

boost::asio::awaitable<server::Response> sync_share_playback(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  const std::string token = server::path_text(req, "token");
  // The body is read before the token is looked up, so a body that read_json refuses fails first,
  // whatever the token.
  const auto body = server::read_json<SyncPlaybackBody>(req);
  co_await detail::require_visible_share_session(state, req);
  if (!state->share_sessions->sync(token, body.is_playing, body.current_time))
    throw core::AppError::not_found(fmt::format("Share session '{}' not found", token));
  co_return share_json(success_json());
}

boost::asio::awaitable<server::Response> share_session_info(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  auto session = co_await detail::require_visible_share_session(state, req);
  // The load gets the session's own directory_id, which may be empty, and runs only after the
  // visibility check has passed.
  auto job = [state, image_id = session.image_id, directory_id = session.directory_id] {
    return services::load_share_item(*state->libraries->primary(), image_id, directory_id);
  };
  core::Json item = co_await core::run_blocking(std::move(job));
  const auto& playback = session.playback_state;
  core::Json out = core::Json::object();
  out["created_at"] = session.created_at;
  out["created_by_ip"] = session.created_by_ip;
  // This is the directory stored at creation; one found later by lookup is not written here, so
  // null means that none was named.
  out["directory_id"] = session.directory_id ? core::Json(*session.directory_id) : core::Json(nullptr);
  out["image"] = std::move(item);
  out["image_id"] = session.image_id;
  out["playback_state"] = core::Json{{"current_time", playback.current_time},
                                     {"is_playing", playback.is_playing},
                                     {"updated_at", playback.updated_at}};
  out["token"] = session.token;
  co_return share_json(out);
}

boost::asio::awaitable<server::Response> share_event_stream(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  const std::string token = server::path_text(req, "token");
  co_await detail::require_visible_share_session(state, req);
  // Subscribing comes after the check, so a caller who may not see the item never gets a receiver.
  auto sub = state->share_sessions->subscribe(token);
  if (!sub) throw core::AppError::not_found(fmt::format("Share session '{}' not found", token));
  // The subscription moves into the frame source, which the response shares, so it lasts as long
  // as the stream needs it.
  co_return server::sse_response(std::make_shared<ShareEventFrames>(std::move(*sub)));
}

}  // namespace tessara::routes::share
