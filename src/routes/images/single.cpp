/*
 * Binds the paths and methods of the image group to their handlers, and holds the check for the
 * two ids that several of them share. Registration runs once per group; afterwards each request
 * goes through a small lambda that passes on the shared state and, for a few routes, a part of the
 * options.
 */
#include "routes/images/single.h"

#include "core/app_error.h"
#include "routes/images/adjust.h"
#include "routes/images/adjust_preview.h"
#include "routes/images/batch.h"
#include "routes/images/curation.h"
#include "routes/images/delete.h"
#include "routes/images/detail.h"
#include "routes/images/file.h"
#include "routes/images/file_info.h"
#include "routes/images/marks.h"
#include "routes/images/preview_frames.h"
#include "routes/images/thumbnail.h"
#include "routes/images/upload.h"

namespace tessara::routes::images {

// Only presence is tested, so a directory id of 0 or an empty library id gets through and is left
// to the later lookups.
std::pair<std::int64_t, std::string> required_locator(const MediaQuery& query) {
  if (!query.directory_id) throw core::AppError::bad_request("directory_id is required");
  if (!query.library_id) throw core::AppError::bad_request("library_id is required");
  return {*query.directory_id, *query.library_id};
}

// Each lambda holds its own shared_ptr, so the state lives at least as long as the routes. The
// handlers are coroutines that keep only a reference to the request, so it has to outlive the
// awaitable they return.
void register_image_item_routes(server::RouteGroup& images, std::shared_ptr<core::AppState> state,
                                ItemRouteOptions options) {
  images.get("/media/file-info", [state](server::Request& req) { return get_media_file_info(state, req); });
  images.get("/{image_id}", [state](server::Request& req) { return get_image_detail(state, req); });
  images.get("/{image_id}/file",
             [state, mounts = options.mounts](server::Request& req) { return get_image_file(state, req, mounts); });
  // The options are copied into the route and again for each call; the handler may therefore move
  // from its copy without emptying the route's.
  images.get("/{image_id}/thumbnail", [state, thumbnails = options.thumbnails](server::Request& req) {
    return get_image_thumbnail(state, req, thumbnails);
  });
  images.patch("/{image_id}/rating", [state](server::Request& req) { return update_image_rating(state, req); });
  images.post("/{image_id}/favorite", [state](server::Request& req) { return toggle_image_favorite(state, req); });
  images.patch("/{image_id}/favorite", [state](server::Request& req) { return update_image_favorite(state, req); });
  images.post("/curation/unfavorite", [state](server::Request& req) { return unfavorite_images(state, req); });
  images.post("/{image_id}/curation-discard", [state](server::Request& req) { return discard_image(state, req); });
  images.post("/{image_id}/curation-restore", [state](server::Request& req) { return restore_image(state, req); });
  // Adds further routes to the same group. The state is passed as a copy, since the routes below
  // still need it.
  register_batch_routes(images, state);
  images.del("/{image_id}", [state](server::Request& req) { return delete_image(state, req); });
  images.post("/{image_id}/adjust", [state](server::Request& req) { return adjust_image(state, req); });
  images.post("/{image_id}/preview-adjust",
              [state](server::Request& req) { return preview_image_adjustment(state, req); });
  images.get("/{image_id}/preview", [state](server::Request& req) { return get_adjustment_preview(state, req); });
  images.del("/{image_id}/preview", [state](server::Request& req) { return delete_adjustment_preview(state, req); });
  images.post("/upload", [state](server::Request& req) { return upload_image(state, req); });
  // Copied per call as with the thumbnails, because the handler moves its copy into the generation
  // job.
  images.get("/{image_id}/preview-frames", [state, previews = options.previews](server::Request& req) {
    return get_preview_frames(state, req, previews);
  });
  images.get("/{image_id}/preview-frame/{frame_index}",
             [state](server::Request& req) { return get_preview_frame(state, req); });
}

}  // namespace tessara::routes::images
