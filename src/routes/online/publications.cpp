/*
 * Serves publications, which send files of the library to remote sources. Preflight tells which
 * targets could take an upload; create stores a snapshot with its queued targets; deliver,
 * simulate and patch move those targets on; list reads them back. Creating sends nothing: delivery
 * is a request of its own. Both create and deliver apply the caller's directory visibility, each
 * with the address and lock of its own request. The handlers here turn requests into calls on the
 * publication store and delivery code, and database work they start themselves runs in
 * core::run_blocking.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "online/online_db.h"
#include "online/publication_delivery.h"
#include "online/publication_snapshot.h"
#include "online/publications.h"
#include "online/sources.h"
#include "routes/online/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::online {
namespace {

namespace ol = tessara::online;
using core::AppError;

// The two fields part ways in create_publication: the snapshot is moved into the builder, and the
// target ids are still read afterwards by the insert.
struct CreatePublication {
  ol::PublicationSnapshot snapshot;
  std::vector<std::string> target_source_ids;
  static constexpr auto schema() {
    return server::record("CreatePublication", server::field("snapshot", &CreatePublication::snapshot),
                          server::field("target_source_ids", &CreatePublication::target_source_ids));
  }
};

struct PreflightRequest {
  std::vector<std::string> target_source_ids;
  static constexpr auto schema() {
    return server::record("PreflightRequest", server::field("target_source_ids", &PreflightRequest::target_source_ids));
  }
};

// The state must pass is_publication_state. The error may be JSON of any shape, because it is
// stored as text and not interpreted here.
struct TargetPatch {
  std::string state;
  std::optional<core::Json> error;
  static constexpr auto schema() {
    return server::record("TargetPatch", server::field("state", &TargetPatch::state),
                          server::field("error", &TargetPatch::error));
  }
};

// The disabled test comes first: a disabled source with upload set reports "disabled", not
// "ready". The eligible flag is true in exactly the case where the reason is "ready", so a change
// to one condition has to be made in the other.
core::Json preflight_entry(const ol::RemoteSource& s) {
  const char* reason = !s.enabled ? "disabled" : s.capabilities.upload ? "ready" : "read_only";
  return {{"source_id", s.source_id},
          {"display_name", s.display_name},
          {"capabilities", ol::capabilities_to_value(s.capabilities)},
          {"eligible", s.enabled && s.capabilities.upload},
          {"reason", reason}};
}

}  // namespace

boost::asio::awaitable<server::Response> preflight_publication(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  const auto body = server::read_json<PreflightRequest>(req);
  auto job = [dir = online_data_dir(*state), &body] {
    core::Json targets = core::Json::array();
    // Entries follow the request's order, and a repeated id gives a repeated entry. An id that
    // cannot be loaded throws and fails the whole request, so there is no partial list. An empty
    // request gives an empty list, unlike create, which refuses one.
    for (const auto& id : body.target_source_ids) targets.push_back(preflight_entry(ol::load_remote_source(dir, id)));
    return core::Json{{"targets", std::move(targets)}};
  };
  const core::Json out = co_await core::run_blocking(job);
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> create_publication(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  auto body = server::read_json<CreatePublication>(req);
  if (body.target_source_ids.empty()) throw AppError::bad_request("Select at least one publication target");
  const db::LibraryHandle primary = state->libraries->primary();
  const bool locked = state->family_locked.load();
  // Address and lock are copied before the job starts, so the check uses the values of one moment
  // even if the lock changes meanwhile.
  const auto peer = req.peer.ip;
  // A caller may only send files from a folder it may see; otherwise a hidden folder's files
  // could go to a board of the caller's choosing.
  auto build = [&primary, &body, peer, locked] {
    // Runs in the same job and before the builder, so nothing of a hidden directory is put into a
    // snapshot. The not found answer does not reveal that the directory exists.
    if (!caller_sees_directory(*primary, peer, locked, body.snapshot.directory_id))
      throw AppError::not_found("Directory not found");
    // The request's snapshot is moved from here on. Later steps have to use the built one, which
    // is what gets stored and sent back.
    return ol::build_publication_snapshot(*primary, std::move(body.snapshot));
  };
  const ol::PublicationSnapshot snapshot = co_await core::run_blocking(build);
  // Made on the coroutine before the store job, which borrows it by reference, so it has to stay
  // alive until that job has been awaited.
  const std::string text = ol::snapshot_to_json_text(snapshot);
  auto store = [dir = online_data_dir(*state), &text, &body] {
    auto conn = ol::open_online_db(dir);
    return ol::insert_publication(conn, text, body.target_source_ids);
  };
  const ol::CreatedPublication created = co_await core::run_blocking(store);
  core::Json targets = core::Json::array();
  for (const auto& t : created.targets)
    targets.push_back({{"target_id", t.target_id},
                       {"source_id", t.source_id},
                       {"state", "queued"},
                       {"idempotency_key", t.idempotency_key}});
  // An ordered object, so the keys go out in the order they are set below: publication_id,
  // snapshot, targets, created_at.
  core::OrderedJson out = core::OrderedJson::object();
  out["publication_id"] = created.publication_id;
  out["snapshot"] = ol::snapshot_to_value(snapshot);
  // The targets were built as the other JSON type, so they are turned into text and parsed again
  // to fit into the ordered object.
  out["targets"] = core::OrderedJson::parse(targets.dump());
  out["created_at"] = created.created_at;
  co_return server::json_response(201, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> list_publications(std::shared_ptr<core::AppState> state,
                                                           server::Request&) {
  auto job = [dir = online_data_dir(*state)] {
    auto conn = ol::open_online_db(dir);
    return ol::list_publications(conn);
  };
  // The store returns finished JSON text, which is sent as it is, without being parsed and dumped
  // again.
  std::string out = co_await core::run_blocking(job);
  co_return server::json_response(200, std::move(out));
}

boost::asio::awaitable<server::Response> patch_publication_target(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req) {
  const std::string publication_id = server::path_text(req, "publication_id");
  const std::string target_id = server::path_text(req, "target_id");
  const auto body = server::read_json<TargetPatch>(req);
  // Checked before the database is opened, so an unknown state changes nothing.
  if (!ol::is_publication_state(body.state)) throw AppError::bad_request("Invalid publication state");
  std::optional<std::string> error_text;
  // An absent error and an explicit null both leave error_text empty, whereas {"code":5} is passed
  // on as that compact text. Without the null test, the word null would be passed on as if it were
  // an error.
  if (body.error && !body.error->is_null()) error_text = core::dump_compact(*body.error);
  auto job = [dir = online_data_dir(*state), &publication_id, &target_id, &body, &error_text] {
    auto conn = ol::open_online_db(dir);
    ol::patch_publication_target(conn, publication_id, target_id, body.state, error_text);
  };
  co_await core::run_blocking(job);
  // Echoes the state from the request and does not read it back from the database. A patch that
  // throws does not get this far.
  const core::Json out = {{"state", body.state}, {"target_id", target_id}};
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> deliver_publication(std::shared_ptr<core::AppState> state,
                                                             server::Request& req,
                                                             std::shared_ptr<const OnlineRouteOptions> options) {
  std::string publication_id = server::path_text(req, "publication_id");
  const db::LibraryHandle primary = state->libraries->primary();
  const bool locked = state->family_locked.load();
  const auto peer = req.peer.ip;
  // Everything is captured by value, because the function is moved into the delivery and must not
  // depend on this frame's locals. It judges each directory by the caller who asks for delivery,
  // who may see less than the one who created the publication.
  std::function<bool(std::int64_t)> may_see = [primary, peer, locked](std::int64_t directory_id) {
    return caller_sees_directory(*primary, peer, locked, directory_id);
  };
  ol::DeliveryOptions delivery;
  // Only the fetch settings come from the route options; the other delivery options keep their
  // defaults.
  delivery.fetch = options->fetch;
  const core::Json out = co_await ol::deliver_publication(online_data_dir(*state), primary, std::move(publication_id),
                                                          std::move(may_see), std::move(delivery));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> simulate_publication(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  const std::string publication_id = server::path_text(req, "publication_id");
  auto job = [dir = online_data_dir(*state), &publication_id] {
    auto conn = ol::open_online_db(dir);
    return ol::simulate_publication_delivery(conn, publication_id);
  };
  const std::int64_t updated = co_await core::run_blocking(job);
  // Zero updated targets is an error for the caller, so a 200 answer means that at least one
  // target was changed.
  if (updated == 0) throw AppError::bad_request("No queued fake deliveries were available");
  co_return server::json_response(200, core::dump_compact(core::Json{{"updated_targets", updated}}));
}

// Each handler lambda holds its own shared pointer to the state, so the state lives as long as the
// routes do. Only deliver also needs the options, since it is the one that takes fetch settings
// from them.
void register_publication_routes(server::RouteGroup& online, std::shared_ptr<core::AppState> state,
                                 std::shared_ptr<const OnlineRouteOptions> options) {
  online.post("/publications/preflight", [state](server::Request& r) { return preflight_publication(state, r); });
  online.get("/publications", [state](server::Request& r) { return list_publications(state, r); });
  online.post("/publications", [state](server::Request& r) { return create_publication(state, r); });
  online.patch("/publications/{publication_id}/targets/{target_id}",
               [state](server::Request& r) { return patch_publication_target(state, r); });
  online.post("/publications/{publication_id}/deliver",
              [state, options](server::Request& r) { return deliver_publication(state, r, options); });
  online.post("/publications/{publication_id}/simulate",
              [state](server::Request& r) { return simulate_publication(state, r); });
}

}  // namespace tessara::routes::online
