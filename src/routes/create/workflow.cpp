/*
 * Serves the workflow stored with one gallery image. The route handler reads the query and settles
 * access on the coroutine, then passes the look-ups and file reads to a blocking job so the event
 * loop is not held up. In that job load_image_workflow turns the ids into a file, checks that it
 * is the catalogued one and takes the workflow from its sidecar or its PNG text. An image without
 * a usable workflow still gets a 200 reply; refusals travel as AppError exceptions.
 */
#include "routes/create/workflow.h"

#include <system_error>

#include "core/app_error.h"
#include "core/runtime.h"
#include "db/library.h"
#include "server/caller_visibility.h"
#include "server/middleware/auth.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/create/destination.h"
#include "services/library/item_locator.h"
#include "services/library/watch_directories.h"
#include "services/library/watched_paths.h"
#include "services/media/file_identity.h"
#include "services/metadata/generation_sidecar.h"
#include "services/metadata/png_text.h"

namespace tessara::routes::create {

namespace {

// The workflow text a PNG carries, parsed; none when it cannot be read or is no JSON.
std::optional<core::Json> png_workflow(const std::filesystem::path& file) {
  const auto read = services::metadata::read_png_text_chunks(file);
  if (read.error) return std::nullopt;
  const auto it = read.map.find("workflow");
  if (it == read.map.end()) return std::nullopt;
  return core::parse_lenient(it->second);
}

}  // namespace

bool is_editable_workflow(const core::Json& value) {
  if (!value.is_object()) return false;
  const auto nodes = value.find("nodes");
  if (nodes == value.end() || !nodes->is_array() || nodes->empty()) return false;
  // Measured on the compact dump, so whitespace in the stored text does not count; exactly
  // 4,194,304 bytes still passes.
  return core::dump_compact(value).size() <= kWorkflowTextLimit;
}

std::optional<core::Json> load_image_workflow(const db::LibraryContext& library, std::int64_t directory_id,
                                              std::int64_t image_id, const std::optional<std::string>& file_hash) {
  // An unusable directory is refused here, before the image look-up; folder then serves as the
  // boundary for the containment test below.
  const std::filesystem::path folder = services::resolve_create_destination(library, directory_id);
  const services::ResolvedImageFile image = services::resolve_image_file_path(library, directory_id, image_id);
  // A caller who sends no hash accepts whichever version is current.
  if (file_hash && *file_hash != image.file_hash)
    throw core::AppError::bad_request(
        "The gallery image changed. Open its current version before loading the workflow.");

  std::error_code ec;
  // Links and dot segments are resolved first, so the containment test judges the file that would
  // really be opened. With the error_code overload a missing file becomes the 404 below, not a
  // filesystem exception.
  const std::filesystem::path file = std::filesystem::canonical(image.path, ec);
  if (ec || image.path.empty()) throw core::AppError::not_found("Image file is unavailable");
  if (!services::path_within(file, folder) || !services::file_hash_matches(file, image.file_hash))
    throw core::AppError::not_found("Image file does not match the gallery item");

  std::optional<core::Json> found;
  auto sidecar = services::metadata::read_generation_sidecar(file);
  if (sidecar.error) throw core::AppError::bad_request(*sidecar.error);
  // A sidecar speaks for the image: the PNG's own text is then not looked at.
  if (sidecar.sidecar)
    found = std::move(sidecar.sidecar->workflow);
  else
    found = png_workflow(file);
  // Both sources pass the same test, so an empty node list or oversized text ends as none, not as
  // an error.
  if (found && !is_editable_workflow(*found)) found.reset();
  return found;
}

void register_workflow_route(server::RouteGroup& group, std::shared_ptr<core::AppState> state) {
  group.get("/workflow", [state](server::Request& req) -> boost::asio::awaitable<server::Response> {
    WorkflowQuery query = server::read_query<WorkflowQuery>(req);
    co_await server::require_creation_access(*state, req);
    // The job captures the handle, the query and the caller's visibility by value, so it does not
    // touch the request from the worker thread.
    db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
    // A folder the caller may not see answers as one that is not in the library.
    auto job = [library, query, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
      if (!seen.sees(*library, query.directory_id))
        throw core::AppError::bad_request(std::string(services::kNoCreateDestination));
      return load_image_workflow(*library, query.directory_id, query.image_id, query.file_hash);
    };
    std::optional<core::Json> workflow = co_await core::run_blocking(std::move(job));

    core::Json reply = core::Json::object();
    reply["available"] = workflow.has_value();
    // With summary set the workflow key is left out altogether; otherwise it is present, and null
    // when there is none.
    if (!query.summary.value_or(false)) reply["workflow"] = workflow ? std::move(*workflow) : core::Json(nullptr);
    co_return server::json_response(200, core::dump_compact(reply));
  });
}

}  // namespace tessara::routes::create
