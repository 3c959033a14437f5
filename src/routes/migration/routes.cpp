/*
 * Serves the catalogue migration of the primary library over HTTP. The handlers read the body if
 * there is one, then either call the migration service or run a check through run_blocking, and
 * wrap the outcome as JSON. Progress lives in one shared MigrationState behind an async lock:
 * status and overview read it under a shared lock, and cleanup resets it under an exclusive one.
 * Validation, cleanup and source deletion first await refuse_while_running, which has to come
 * before their job is started.
 */
#include "routes/migration/routes.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/runtime.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "server/request_readers.h"
#include "server/sse_responder.h"
#include "services/library/migration_checks.h"
#include "services/library/migration_state.h"

namespace tessara::routes::migration {
// Declared in a namespace block of its own so that the EnumNames specialisation below, which must
// sit in tessara::server, can name it before the request types use it.
enum class MigrationMode { Full, Selective };
}

namespace tessara::server {
template <>
struct EnumNames<routes::migration::MigrationMode> {
  // The names stand in the order of the enumerators: Full is 0 and "full" is entry 0, Selective is
  // 1 and "selective" is entry 1. A new mode needs its name at the matching place and a larger
  // array size.
  static constexpr std::array<std::string_view, 2> names{"full", "selective"};
};
}  // namespace tessara::server

namespace tessara::routes::migration {

namespace {

// POST /start and /validate.
struct ModeRequest {
  MigrationMode mode = MigrationMode::Full;
  std::vector<std::int64_t> directory_ids;
};
// POST /import/start and /import/validate: "mode" is any text and is not looked at.
struct ImportRequest {
  // Kept as a plain string so that text other than "full" or "selective" is accepted too.
  std::string mode;
  std::vector<std::int64_t> directory_ids;
};
// The mode has to be readable as text, but delete_source does not use its value.
struct DeleteSourceRequest {
  std::string mode;
  static constexpr auto schema() {
    return server::record("DeleteSourceRequest", server::field("mode", &DeleteSourceRequest::mode));
  }
};

// Builds the schema for both body shapes from the members of the base struct, which the request
// types inherit. Only directory_ids may be left out: {"mode":"full"} is read as mode Full with an
// empty id list.
template <class Body>
constexpr auto mode_schema(std::string_view name) {
  return server::record(name, server::field("mode", &Body::mode),
                        server::field_or_default("directory_ids", &Body::directory_ids));
}
// The derived types add no data. Each exists to give its schema a name of its own over the shared
// fields.
struct StartRequest : ModeRequest {
  static constexpr auto schema() { return mode_schema<ModeRequest>("StartRequest"); }
};
struct ValidateRequest : ModeRequest {
  static constexpr auto schema() { return mode_schema<ModeRequest>("ValidateRequest"); }
};
struct ImportStartRequest : ImportRequest {
  static constexpr auto schema() { return mode_schema<ImportRequest>("ImportStartRequest"); }
};
struct ImportValidateRequest : ImportRequest {
  static constexpr auto schema() { return mode_schema<ImportRequest>("ImportValidateRequest"); }
};

using State = std::shared_ptr<core::AppState>;
using Reply = boost::asio::awaitable<server::Response>;

server::Response answer(const core::Json& body) { return server::json_response(200, core::dump_compact(body)); }

db::LibraryHandle primary(const State& state) { return state->libraries->primary(); }

// The guard lives until the reply has been built, so the JSON cannot mix fields from before and
// after a change made under the exclusive lock.
Reply get_status(State state) {
  auto guard = co_await state->migration->lock().lock_shared();
  co_return answer(services::migration_status_json(state->migration->state()));
}

// Anything that wants the exclusive lock, such as the reset in cleanup, waits until the folder
// listing here is done.
Reply get_overview(State state) {
  auto guard = co_await state->migration->lock().lock_shared();
  core::Json body = services::migration_overview_json(state->migration->state());
  // A folder listing: off the io thread, with the state still held so the answer is one moment.
  auto job = [library = primary(state)] {
    // One directory database is enough to report "per_directory"; with none the mode is "main_db".
    return !db::list_directory_db_ids(library->directory_dbs.directories()).empty();
  };
  const bool per_directory = co_await core::run_blocking(std::move(job));
  body["current_mode"] = per_directory ? "per_directory" : "main_db";
  co_return answer(body);
}

// A false result becomes a bad-request error, so success is reported only when there was a run to
// stop. The message speaks of a request for cancellation, not of a finished one.
Reply stop(State state) {
  // Awaited through a named operation: a co_await inside a condition miscompiles with GCC 12.
  auto op = services::stop_migration(state);
  const bool stopped = co_await std::move(op);
  if (!stopped) {
    throw core::AppError::bad_request("No migration is currently running");
  }
  co_return answer({{"success", true}, {"message", "Migration cancellation requested"}});
}

Reply events(State state, MigrationRouteOptions options) {
  // Subscribed before answering, so nothing sent after the request arrived is missed.
  auto stream = std::make_shared<core::SseStream>(state->events->migration_events.subscribe(), options.keep_alive);
  co_return server::sse_response(std::move(stream));
}

// The body is read before anything is started, so one that cannot be read starts no run. The ids
// are passed on in both modes and are not checked here against the mode.
Reply start(State state, server::Request& req, MigrationRouteOptions options) {
  const auto body = server::read_json<StartRequest>(req);
  const auto kind = body.mode == MigrationMode::Full ? services::MigrationStartKind::Full
                                                     : services::MigrationStartKind::Selective;
  auto op = services::start_migration(state, kind, body.directory_ids, options.run);
  co_await std::move(op);
  co_return answer({{"success", true}, {"message", "Migration started"}});
}

// The kind is fixed by the route: a body with "mode":"full" still starts an import.
Reply start_import(State state, server::Request& req, MigrationRouteOptions options) {
  const auto body = server::read_json<ImportStartRequest>(req);
  auto op = services::start_migration(state, services::MigrationStartKind::Import, body.directory_ids, options.run);
  co_await std::move(op);
  co_return answer({{"success", true}, {"message", "Import started"}});
}

// Shared by both validate routes, which differ only in the kind they pass. The ids are taken by
// value because the job needs them after the caller's expression has ended.
Reply validate(State state, services::MigrationCheckKind kind, std::vector<std::int64_t> ids) {
  auto guard = services::refuse_while_running(*state, "A migration is already in progress");
  // The result is not looked at, so a refusal can only arrive as an exception, which leaves the
  // coroutine before the job is made.
  co_await std::move(guard);
  auto job = [library = primary(state), kind, ids = std::move(ids)] {
    return services::validate_migration(*library, kind, ids);
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply validate_modes(State state, server::Request& req) {
  const auto body = server::read_json<ValidateRequest>(req);
  const auto kind = body.mode == MigrationMode::Full ? services::MigrationCheckKind::Full
                                                     : services::MigrationCheckKind::Selective;
  auto op = validate(state, kind, body.directory_ids);
  co_return co_await std::move(op);
}

Reply validate_import(State state, server::Request& req) {
  const auto body = server::read_json<ImportValidateRequest>(req);
  auto op = validate(state, services::MigrationCheckKind::Import, body.directory_ids);
  co_return co_await std::move(op);
}

Reply verify(State state) {
  auto job = [library = primary(state)] { return services::verify_migration(*library); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

// Runs the clean-up job first and resets the state afterwards. If the job throws, the reset is not
// reached and the old state stays visible to the status route.
Reply cleanup(State state) {
  auto guard = services::refuse_while_running(*state, "Cannot cleanup while migration is running");
  co_await std::move(guard);
  auto job = [library = primary(state)] { return services::cleanup_migration(*library); };
  core::Json body = co_await core::run_blocking(std::move(job));
  {
    // The running check is made again under the exclusive lock, because the first one was over
    // before the job began.
    auto guard = co_await state->migration->lock().lock();
    services::MigrationState& s = state->migration->state();
    // A run started while the job ran keeps its state.
    if (s.status != services::MigrationStatus::Running) {
      // Only the run number survives the reset; the other fields go back to their defaults. After
      // run 7, for example, the state is blank but run is still 7.
      const std::uint64_t run = s.run;
      s = services::MigrationState{};
      s.run = run;
    }
  }
  co_return answer(body);
}

// The body is read only to reject a malformed request; its value is thrown away and does not
// change what is deleted.
Reply delete_source(State state, server::Request& req) {
  (void)server::read_json<DeleteSourceRequest>(req);
  auto guard = services::refuse_while_running(*state, "Cannot delete source data while migration is running");
  co_await std::move(guard);
  auto job = [library = primary(state)] { return services::delete_migration_source(*library); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply directories(State state) {
  auto job = [library = primary(state)] { return services::migration_directory_list(*library); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

}  // namespace

// Only the events, start and import start routes capture the options, since only they need the
// keep-alive time or the run settings.
void register_migration_routes(server::RouteGroup& g, std::shared_ptr<core::AppState> state,
                               MigrationRouteOptions options) {
  g.get("/", [state](server::Request&) { return get_overview(state); });
  g.get("/status", [state](server::Request&) { return get_status(state); });
  g.get("/directories", [state](server::Request&) { return directories(state); });
  g.get("/events", [state, options](server::Request&) { return events(state, options); });
  g.post("/stop", [state](server::Request&) { return stop(state); });
  g.post("/start", [state, options](server::Request& r) { return start(state, r, options); });
  g.post("/import/start", [state, options](server::Request& r) { return start_import(state, r, options); });
  g.post("/validate", [state](server::Request& r) { return validate_modes(state, r); });
  g.post("/import/validate", [state](server::Request& r) { return validate_import(state, r); });
  g.post("/verify", [state](server::Request&) { return verify(state); });
  g.post("/cleanup", [state](server::Request&) { return cleanup(state); });
  g.post("/delete-source", [state](server::Request& r) { return delete_source(state, r); });
}

}  // namespace tessara::routes::migration
