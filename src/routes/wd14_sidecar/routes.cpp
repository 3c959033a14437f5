/*
 * Three POST routes run a tag-file operation on a JSON request body and answer with its report.
 * Registration binds each path to one operation, and the handler parses the body and passes it to
 * spawn_wd14_operation, which other code can also call with a ready request. That function checks
 * that the add-on is installed and only then runs the operation, and both steps go through
 * run_blocking so the coroutine awaits the work.
 */
#include "routes/wd14_sidecar/routes.h"

#include <string>
#include <utility>

#include "addons/addon_catalog.h"
#include "addons/addon_status.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "server/request_readers.h"

namespace tessara::routes::wd14_sidecar {

namespace tf = services::tag_files;

namespace {

// An add-on absent from the catalogue, or a state without an add-on manager, counts as not
// installed, so the gate refuses instead of dereferencing null.
bool addon_installed(const core::AppState& state) {
  const addons::AddonDescriptor* d = addons::find_addon(kWd14AddonId);
  if (!d || !state.addon_manager) return false;
  return addons::addon_status(*state.addon_manager, *d).installed;
}

boost::asio::awaitable<server::Response> handle(std::shared_ptr<core::AppState> state, server::Request& req,
                                                tf::SidecarOperation operation, const tf::Wd14RunOptions& options) {
  // Parsing comes before the gate, so a body that cannot be read fails ahead of the installed
  // check.
  tf::Wd14Request body = server::read_json<tf::Wd14Request>(req);
  const tf::SidecarReport report = co_await spawn_wd14_operation(state, std::move(body), operation, options);
  co_return server::json_response(200, tf::report_json(report));
}

}  // namespace

boost::asio::awaitable<tf::SidecarReport> spawn_wd14_operation(std::shared_ptr<core::AppState> state,
                                                               tf::Wd14Request request, tf::SidecarOperation operation,
                                                               tf::Wd14RunOptions options) {
  // The status reads the install marker from disk.
  auto gate = [state] { return addon_installed(*state); };
  if (!co_await core::run_blocking(gate)) {
    throw core::AppError::service_unavailable("Install WD14 Text Sidecars before running sidecar operations");
  }
  // The job owns the request and options and shares ownership of the state, so it refers to
  // nothing in this coroutine's frame.
  auto job = [state, request = std::move(request), operation, options = std::move(options)] {
    return tf::run_wd14_operation(*state->libraries, operation, request, options);
  };
  co_return co_await core::run_blocking(std::move(job));
}

void register_wd14_sidecar_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state,
                                  tf::Wd14RunOptions options) {
  auto shared = std::make_shared<const tf::Wd14RunOptions>(std::move(options));
  for (auto [path, op] : {std::pair{"/wd14-sidecar/import", tf::SidecarOperation::Import},
                          std::pair{"/wd14-sidecar/absorb", tf::SidecarOperation::Absorb},
                          std::pair{"/wd14-sidecar/export", tf::SidecarOperation::Export}}) {
    settings.post(path, [state, shared, op](server::Request& r) { return handle(state, r, op, *shared); });
  }
}

}  // namespace tessara::routes::wd14_sidecar
