/*
 * Serves the add-on routes: each handler reads the id from the path, calls into tessara::addons
 * and answers with JSON or throws an AppError. Install, update and uninstall meet in
 * change_addon(), which hands LADA's install and update to change_lada() and the rest to
 * guarded_change(). Both run the work detached from the request. The handlers share the add-on
 * manager in the application state, whose run-state entries record how a change went. Within a
 * guarded change the order matters: claim the state, stop the sidecar, run the job, record a
 * failure, restart.
 */
#include "routes/addons/routes.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "addons/addon_install.h"
#include "addons/addon_lifecycle.h"
#include "addons/lada/lada_operation.h"
#include "routes/addons/api_proxy.h"
#include "core/app_error.h"
#include "core/detached.h"
#include "core/runtime.h"
#include "server/request_readers.h"

namespace tessara::routes::addons {
namespace ta = tessara::addons;
namespace asio = boost::asio;

namespace {
// Bounds the re-check made by the probe route; LADA's install and update pass kLadaProbeLimit
// instead.
constexpr std::chrono::seconds kProbeLimit{300};

// A body that leaves the field out counts as a licence not accepted.
struct InstallRequest {
  bool accepted_license = false;
  static constexpr auto schema() {
    return server::record("InstallRequest", server::field_or_default("accepted_license", &InstallRequest::accepted_license));
  }
};

// The optional body of install and update: none without a Content-Type header.
std::optional<InstallRequest> read_install_request(const server::Request& req) {
  // The header alone decides: a body sent without it is ignored, which for LADA ends in the
  // licence refusal.
  if (!req.header("Content-Type")) return std::nullopt;
  return server::read_json<InstallRequest>(req);
}

server::Response reply(const core::Json& body) { return server::json_response(200, core::dump_compact(body)); }

// Gives the message in the form an internal AppError reports it, for texts kept in the run state.
std::string internal_text(const std::string& message) { return core::AppError::internal(message).what(); }

// Does the actual work and is called through run_blocking(). The returned text is the reason for a
// failure; nullopt means success.
std::optional<std::string> run_job(ta::AddonManager& m, const std::string& id, AddonChange change) {
  switch (change) {
    case AddonChange::Install: return ta::deploy_addon_sources(m, id);
    case AddonChange::Update: return ta::repair_addon(m, id);
    case AddonChange::Uninstall: return ta::uninstall_addon(m, id);
  }
  return std::nullopt;
}

// Each template takes the id first and the reason second. It is picked at run time and so
// formatted through fmt::runtime, which means a changed placeholder is not caught at compile time.
const char* job_failure_template(AddonChange change) {
  switch (change) {
    case AddonChange::Install: return "Failed to install addon '{}': {}";
    case AddonChange::Update: return "Failed to repair addon '{}': {}";
    case AddonChange::Uninstall: break;
  }
  return "Failed to uninstall addon '{}': {}";
}

// Hands a failed start back as text instead of throwing, so guarded_change() can return it alone
// or join it to an earlier failure.
asio::awaitable<std::optional<std::string>> restart_sidecar(ta::AddonManager& m, const std::string& id) {
  std::optional<std::string> failure;
  try {
    co_await ta::start_addon_sidecar(m, id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

// Install, repair or uninstall inside the add-on's state guard: stop a running sidecar first,
// start it again afterwards, record every failure in the run state. Runs as a task of its own so
// that an abandoned request still restarts the sidecar and records the outcome. Answers the text
// of the internal error to send, nullopt on success.
asio::awaitable<std::optional<std::string>> guarded_change(std::shared_ptr<core::AppState> state, std::string id,
                                                           AddonChange change) {
  // The reference stays valid because this coroutine holds its own copy of the state pointer, even
  // after the request is gone.
  ta::AddonManager& m = *state->addon_manager;
  // Declared at function level so that the lock, taken just for LADA's uninstall, is held until
  // the whole change is over. It is taken before the status is read, so the status is not one from
  // before the wait.
  core::AsyncMutex::Guard restoration;
  if (change == AddonChange::Uninstall && id == ta::kLadaId) restoration = co_await m.operation_lock().lock();

  bool requires_start = false;
  bool installed_before = false;
  // An update leaves both flags false: it is guarded in any case, and whether it stops the sidecar
  // depends on was_running alone.
  if (change != AddonChange::Update) {
    if (const ta::AddonDescriptor* d = ta::find_addon(id)) {
      const ta::AddonStatus before = ta::addon_status(m, *d);
      requires_start = before.requires_start;
      installed_before = before.installed;
    }
  }
  // Only an install of an add-on that needs no start goes unguarded. It then claims no state,
  // stops nothing and records no failure in the run state; the caller still gets the reason.
  const bool guarded = change != AddonChange::Install || requires_start;
  bool was_running = false;
  if (guarded) {
    auto begun = ta::begin_addon_state_change(m, id);
    // A text is a refusal, and the change ends before anything was stopped or altered. Otherwise
    // the value tells whether the sidecar was running.
    if (auto* refusal = std::get_if<std::string>(&begun)) co_return *refusal;
    was_running = std::get<bool>(begun);
  }

  // An uninstall stops any add-on that requires a start, even one not reported as running; install
  // and update stop just a running one.
  if (change == AddonChange::Uninstall ? requires_start : was_running) {
    std::optional<std::string> failure;
    try {
      co_await ta::stop_addon(m, id, true);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // If the stop fails, the job must not run: its files could still be in use. The failure is
    // recorded so that the claimed state does not linger.
    if (failure) {
      ta::record_addon_error(m, id, *failure);
      co_return failure;
    }
  }

  // Two kinds of failure are kept apart: job_failure is a reason the job returned, lost is the
  // message of an AppError thrown while running it. The second is returned as it is, without the
  // template.
  std::optional<std::string> job_failure;
  std::optional<std::string> lost;
  try {
    auto job = [&m, id, change] { return run_job(m, id, change); };
    job_failure = co_await core::run_blocking(std::move(job));
  } catch (const core::AppError& e) {
    lost = e.message();
  }
  if (lost) {
    // Left repairing, the add-on would refuse every change until the next start of the program.
    if (guarded) ta::record_addon_error(m, id, internal_text(*lost));
    co_return lost;
  }

  if (!job_failure) {
    // A failed restart is returned as the failure of the whole change, although the job itself
    // succeeded.
    if (was_running) co_return co_await restart_sidecar(m, id);
    co_return std::nullopt;
  }
  // For an install of "demo" that returned "disk full" this gives "Failed to install addon 'demo':
  // disk full".
  const std::string failure = fmt::format(fmt::runtime(job_failure_template(change)), id, *job_failure);
  // A failed first install that left nothing on disk installed nothing: the add-on reads "not
  // installed" again (the answer carries the reason), not as an installation to retry or remove.
  bool nothing_left = false;
  // With an earlier installation present the question is not asked, and the failure is recorded as
  // an error.
  if (guarded && change == AddonChange::Install && !installed_before) {
    auto look = [&m, id] { return ta::failed_install_left_nothing(m, id); };
    nothing_left = co_await core::run_blocking(std::move(look));
  }
  if (nothing_left) {
    using K = ta::AddonRunState::Kind;
    m.update_entry(id, [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::of(K::NotInstalled); });
  } else if (guarded) {
    ta::record_addon_error(m, id, internal_text(failure));
  }
  // The sidecar was stopped for the job, so it is started again even though the job failed. If
  // that fails too, the answer carries both reasons.
  if (was_running) {
    if (auto restart = co_await restart_sidecar(m, id))
      co_return fmt::format("{}; restoring the running add-on also failed: {}", internal_text(failure), *restart);
  }
  co_return failure;
}

// The restoration add-on's install and update, handed to its own installer.
asio::awaitable<server::Response> change_lada(std::shared_ptr<core::AppState> state, AddonChange change,
                                              const std::optional<InstallRequest>& body) {
  // Refused before the installer starts, whether the body is missing or the licence flag is false.
  if (!body || !body->accepted_license)
    throw core::AppError::bad_request("You must accept AGPL-3.0-only before installing LADA");
  ta::Outcome<ta::LadaReadiness> outcome;
  std::optional<std::string> lost;
  try {
    outcome = co_await core::await_detached(ta::run_lada_operation(*state->addon_manager, ta::kLadaProbeLimit, true));
  } catch (const std::exception& e) {
    lost = e.what();
  }
  // An exception out of the detached task is reported as a join error, while a failure the
  // installer returned as text becomes the "Failed to ..." message below.
  if (lost) throw core::task_join_error(*lost);
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    const char* verb = change == AddonChange::Install ? "install" : "repair";
    throw core::AppError::internal(fmt::format("Failed to {} addon 'lada': {}", verb, *failure));
  }
  // The failure text has already thrown above, so the outcome holds the readiness here.
  co_return reply({{"addon_id", ta::kLadaId},
                   {"readiness", readiness_json(std::get<ta::LadaReadiness>(outcome))},
                   {"status", change == AddonChange::Install ? "installed" : "updated"}});
}

}  // namespace

// Each handler lambda holds its own copy of the state pointer, so the state lives at least as long
// as the registered routes.
void register_addon_routes(server::RouteGroup& addons, std::shared_ptr<core::AppState> state) {
  addons.get("/", [state](server::Request& r) { return list_addons(state, r); });
  addons.get("/{addon_id}", [state](server::Request& r) { return get_addon(state, r); });
  addons.post("/{addon_id}/install",
              [state](server::Request& r) { return change_addon(state, r, AddonChange::Install); });
  addons.post("/{addon_id}/install/cancel", [state](server::Request& r) { return cancel_addon_install(state, r); });
  addons.post("/{addon_id}/update", [state](server::Request& r) { return change_addon(state, r, AddonChange::Update); });
  addons.post("/{addon_id}/uninstall",
              [state](server::Request& r) { return change_addon(state, r, AddonChange::Uninstall); });
  addons.post("/{addon_id}/start", [state](server::Request& r) { return start_addon_route(state, r); });
  addons.post("/{addon_id}/stop", [state](server::Request& r) { return stop_addon_route(state, r); });
  addons.post("/{addon_id}/probe", [state](server::Request& r) { return probe_addon(state, r); });
  // The body is left as a stream because addon_api_proxy() reads it itself, up to its own size
  // limit.
  addons.any("/{addon_id}/api/{*rest}", [state](server::Request& r) { return addon_api_proxy(state, r); },
             server::RouteOptions{server::BodyMode::Stream});
}

// An empty catalogue answers with an empty array, not an error.
asio::awaitable<server::Response> list_addons(std::shared_ptr<core::AppState> state, server::Request&) {
  core::Json records = core::Json::array();
  for (const auto& d : ta::addon_catalog())
    records.push_back(ta::addon_status_json(ta::addon_status(*state->addon_manager, d)));
  co_return reply({{"addons", std::move(records)}});
}

asio::awaitable<server::Response> get_addon(std::shared_ptr<core::AppState> state, server::Request& req) {
  const std::string id = server::path_text(req, "addon_id");
  const ta::AddonDescriptor* d = ta::find_addon(id);
  if (!d) throw core::AppError::not_found(fmt::format("Addon '{}' not found", id));
  // The answer joins two views of one add-on: the status worked out from its catalogue descriptor,
  // and the run state looked up by id.
  core::Json record = ta::addon_status_json(ta::addon_status(*state->addon_manager, *d));
  core::Json status = ta::run_state_json(ta::addon_status_by_id(*state->addon_manager, id));
  co_return reply({{"addon", std::move(record)}, {"status", std::move(status)}});
}

asio::awaitable<server::Response> change_addon(std::shared_ptr<core::AppState> state, server::Request& req,
                                               AddonChange change) {
  const std::string id = server::path_text(req, "addon_id");
  std::optional<InstallRequest> body;
  if (change != AddonChange::Uninstall) body = read_install_request(req);
  // LADA's uninstall does not branch off here: it takes the common path, where guarded_change()
  // holds the operation lock for it.
  if (id == ta::kLadaId && change != AddonChange::Uninstall) co_return co_await change_lada(state, change, body);
  // An update skips this look-up, so a refusal of an unknown id further on would come back as a
  // 500 rather than this 404.
  if (change != AddonChange::Update && !ta::find_addon(id))
    throw core::AppError::not_found(fmt::format("Addon '{}' not found", id));

  // State and id are passed by value because the task may outlive this request. A returned text is
  // the failure; nullopt leads to the reply.
  auto failure = co_await core::await_detached(guarded_change(state, id, change));
  if (failure) throw core::AppError::internal(*failure);
  const char* word = change == AddonChange::Install ? "installed"
                     : change == AddonChange::Update ? "updated"
                                                     : "uninstalled";
  co_return reply({{"addon_id", id}, {"status", word}});
}

asio::awaitable<server::Response> start_addon_route(std::shared_ptr<core::AppState> state, server::Request& req) {
  const std::string id = server::path_text(req, "addon_id");
  std::optional<std::string> failure;
  try {
    // The catalogue is not consulted first, so a failed start is a 500 with its reason, whatever
    // the cause.
    co_await ta::start_addon_sidecar(*state->addon_manager, id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) throw core::AppError::internal(fmt::format("Failed to start addon '{}': {}", id, *failure));
  co_return reply({{"addon_id", id}, {"status", "started"}});
}

asio::awaitable<server::Response> cancel_addon_install(std::shared_ptr<core::AppState> state,
                                                       server::Request& req) {
  const std::string id = server::path_text(req, "addon_id");
  if (id != ta::kLadaId)
    throw core::AppError::bad_request(
        fmt::format("Addon '{}' does not expose a cancellable managed installer", id));
  auto entry = state->addon_manager->entry(ta::kLadaId);
  // Both a missing entry and one without progress mean there is nothing to cancel.
  if (!entry || !entry->installation_progress)
    throw core::AppError::bad_request("No LADA installation is in progress");
  // This just raises the flag and answers at once; the reply does not mean the installation has
  // ended. A repeated cancel gets the same answer while progress is still shown.
  state->addon_manager->restoration_cancel_flag().exchange(true);
  co_return reply({{"addon_id", ta::kLadaId}, {"status", "cancelling"}});
}

asio::awaitable<server::Response> stop_addon_route(std::shared_ptr<core::AppState> state, server::Request& req) {
  const std::string id = server::path_text(req, "addon_id");
  std::optional<std::string> failure;
  try {
    co_await ta::stop_addon(*state->addon_manager, id, false);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  // The failure carries the reason given by stop_addon(), and "stopped" is answered only once that
  // call has returned normally.
  if (failure) throw core::AppError::internal(fmt::format("Failed to stop addon '{}': {}", id, *failure));
  co_return reply({{"addon_id", id}, {"status", "stopped"}});
}

asio::awaitable<server::Response> probe_addon(std::shared_ptr<core::AppState> state, server::Request& req) {
  const std::string id = server::path_text(req, "addon_id");
  if (id != ta::kLadaId)
    throw core::AppError::bad_request(fmt::format("Addon '{}' does not expose a managed runtime probe", id));
  // Awaited within the request, unlike the install. An exception from the verification passes
  // through without a "Failed to ..." text around it.
  const ta::LadaReadiness readiness = co_await ta::verify_lada_deployment(*state->addon_manager, kProbeLimit);
  co_return reply({{"readiness", readiness_json(readiness)}});
}

}  // namespace tessara::routes::addons
