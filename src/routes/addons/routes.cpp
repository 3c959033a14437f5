#include "routes/addons/routes.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "addons/addon_lifecycle.h"
#include "core/app_error.h"
#include "server/request_readers.h"

namespace tessara::routes::addons {
namespace ta = tessara::addons;

namespace {
constexpr std::chrono::seconds kProbeLimit{300};

const char* backend_word(ta::LadaBackendPreference b) {
  switch (b) {
    case ta::LadaBackendPreference::Cuda: return "cuda";
    case ta::LadaBackendPreference::Xpu: return "xpu";
    case ta::LadaBackendPreference::Auto: break;
  }
  return "auto";
}
}  // namespace

void register_addon_routes(server::RouteGroup& addons, std::shared_ptr<server::AppState> state) {
  addons.post("/{addon_id}/stop", [state](server::Request& r) { return stop_addon_route(state, r); });
  addons.post("/{addon_id}/probe", [state](server::Request& r) { return probe_addon(state, r); });
}

core::Json readiness_json(const ta::LadaReadiness& r) {
  core::Json out = core::Json::object();
  out["status"] = std::string(ta::lada_status_word(r.status));
  out["reason"] = r.reason ? core::Json(*r.reason) : core::Json(nullptr);
  out["configured_backend"] = backend_word(r.configured_backend);
  out["active_backend"] = r.active_backend
                              ? core::Json(*r.active_backend == ta::LadaBackend::Cuda ? "cuda" : "xpu")
                              : core::Json(nullptr);
  out["probe_evidence"] = r.probe_evidence ? *r.probe_evidence : core::Json(nullptr);
  return out;
}

boost::asio::awaitable<server::Response> stop_addon_route(std::shared_ptr<server::AppState> state,
                                                          server::Request& req) {
  const std::string id = server::path_text(req, "addon_id");
  std::optional<std::string> failure;
  try {
    co_await ta::stop_addon(*state->addon_manager, id, false);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  if (failure) throw core::AppError::internal(fmt::format("Failed to stop addon '{}': {}", id, *failure));
  core::Json reply = {{"addon_id", id}, {"status", "stopped"}};
  co_return server::json_response(200, core::dump_compact(reply));
}

boost::asio::awaitable<server::Response> probe_addon(std::shared_ptr<server::AppState> state, server::Request& req) {
  const std::string id = server::path_text(req, "addon_id");
  if (id != ta::kLadaId)
    throw core::AppError::bad_request(fmt::format("Addon '{}' does not expose a managed runtime probe", id));
  const ta::LadaReadiness readiness = co_await ta::verify_lada_deployment(*state->addon_manager, kProbeLimit);
  core::Json reply = {{"readiness", readiness_json(readiness)}};
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace tessara::routes::addons
