/*
 * Binds the paths of the library group to the handlers declared in the header. Every binding is a
 * small lambda that holds its own copy of the shared state pointer and, when a request comes in,
 * hands it on with the request and returns the awaitable it gets back. Nothing else happens here,
 * so reading parameters, refusing and replying are left to the handlers.
 */
#include "routes/library/routes.h"

namespace tessara::routes::library {

// Paths are relative to the group, so "/stats" is served at /api/library/stats. The copies of
// state in the lambdas keep the AppState alive for as long as the group keeps its routes.
void register_library_routes(server::RouteGroup& library, std::shared_ptr<core::AppState> state,
                             LibraryRouteOptions options) {
  library.get("/stats", [state](server::Request& r) { return library_stats(state, r); });
  library.get("/untagged", [state](server::Request& r) { return get_untagged_count(state, r); });
  library.get("/queue", [state](server::Request& r) { return get_queue_status(state, r); });
  library.get("/queue/tasks", [state](server::Request& r) { return list_tasks(state, r); });
  library.post("/queue/tasks/{task_id}/cancel", [state](server::Request& r) { return cancel_task(state, r); });
  library.post("/queue/reset", [state](server::Request& r) { return reset_queue(state, r); });
  library.del("/clear-pending-tasks", [state](server::Request& r) { return cancel_pending_tasks(state, r); });
  library.post("/clear-duplicate-tasks", [state](server::Request& r) { return clear_duplicate_tasks(state, r); });
  // The directory id is not taken out here; the handler can reach it only through the request.
  library.del("/queue/pending/directory/{directory_id}",
              [state](server::Request& r) { return clear_directory_tag_queue(state, r); });
  library.del("/queue/pending", [state](server::Request& r) { return clear_pending_queue(state, r); });
  library.post("/queue/retry-failed", [state](server::Request& r) { return retry_failed_tasks(state, r); });
  library.post("/queue/pause", [state](server::Request& r) { return pause_queue(state, r); });
  library.post("/queue/resume", [state](server::Request& r) { return resume_queue(state, r); });
  library.get("/queue/paused", [state](server::Request& r) { return get_queue_paused(state, r); });
  library.del("/queue/completed", [state](server::Request& r) { return clear_completed_tasks(state, r); });
  library.post("/file-missing", [state](server::Request& r) { return mark_file_missing(state, r); });
  library.post("/import-file", [state](server::Request& r) { return import_single_file(state, r); });
  library.post("/verify-files", [state](server::Request& r) { return queue_file_verification(state, r); });
  library.post("/clean-missing", [state](server::Request& r) { return clean_missing_references(state, r); });
  library.post("/regenerate-thumbnails",
               [state](server::Request& r) { return regenerate_missing_thumbnails(state, r); });
  library.post("/tag-untagged", [state](server::Request& r) { return tag_untagged_images(state, r); });
  library.post("/detect-ages", [state](server::Request& r) { return queue_age_detection(state, r); });
  // The one route that uses the options. They are captured by value because the parameter is gone
  // by the time a request arrives.
  library.get("/events", [state, options](server::Request& r) { return stream_library_events(state, r, options); });
}

}  // namespace tessara::routes::library
