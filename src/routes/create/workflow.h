#pragma once
// GET /workflow: the editable workflow a gallery image carries, from its generation sidecar or
// from the workflow text stored in the PNG, so the studio can open the image's recipe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "server/request_readers.h"

namespace tessara::db {
struct LibraryContext;
}
namespace tessara::core {
struct AppState;
}

namespace tessara::server {
class RouteGroup;
}

namespace tessara::routes::create {

// The compact text of an editable workflow is at most this long.
inline constexpr std::size_t kWorkflowTextLimit = 4'194'304;

struct WorkflowQuery {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::optional<std::string> file_hash;
  std::optional<bool> summary;
  static constexpr auto schema() {
    return server::record("WorkflowQuery", server::field("library_id", &WorkflowQuery::library_id),
                          server::field("directory_id", &WorkflowQuery::directory_id),
                          server::field("image_id", &WorkflowQuery::image_id),
                          server::field("file_hash", &WorkflowQuery::file_hash),
                          server::field("summary", &WorkflowQuery::summary));
  }
};

// An object whose `nodes` is a non-empty list and whose compact text fits the limit.
bool is_editable_workflow(const core::Json& value);

// Blocking. The editable workflow of one gallery image, or none. Throws AppError with the
// destination's, the image look-up's and the sidecar reader's refusals, 400 "The gallery image
// changed. ..." for a stale `file_hash`, 404 "Image file is unavailable" and "Image file does not
// match the gallery item".
std::optional<core::Json> load_image_workflow(const db::LibraryContext& library, std::int64_t directory_id,
                                              std::int64_t image_id, const std::optional<std::string>& file_hash);

void register_workflow_route(server::RouteGroup& group, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::create
