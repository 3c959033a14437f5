#include "routes/library/routes.h"

namespace tessara::routes::library {

void register_library_routes(server::RouteGroup& library, std::shared_ptr<server::AppState> state,
                             LibraryRouteOptions options) {
  library.get("/stats", [state](server::Request& r) { return library_stats(state, r); });
  library.get("/untagged", [state](server::Request& r) { return get_untagged_count(state, r); });
  library.get("/queue", [state](server::Request& r) { return get_queue_status(state, r); });
  library.get("/queue/tasks", [state](server::Request& r) { return list_tasks(state, r); });
  library.post("/queue/tasks/{task_id}/cancel", [state](server::Request& r) { return cancel_task(state, r); });
  library.get("/events", [state, options](server::Request& r) { return stream_library_events(state, r, options); });
}

}  // namespace tessara::routes::library
