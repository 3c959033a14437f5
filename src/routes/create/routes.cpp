/*
 * Attaches the studio, workflow, import and output folder routes to one group, all sharing the
 * same application state.
 */
#include "routes/create/routes.h"

#include <utility>

#include "routes/create/import.h"
#include "routes/create/output_directory.h"
#include "routes/create/workflow.h"
#include "server/router.h"

namespace tessara::routes::create {

void register_create_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                            CreateRouteOptions options) {
  register_studio_routes(group, state, std::move(options.studio));
  register_workflow_route(group, state);
  register_create_import_route(group, state);
  // The last call may move the state; the earlier ones need it copied.
  register_output_directory_route(group, std::move(state));
}

}  // namespace tessara::routes::create
