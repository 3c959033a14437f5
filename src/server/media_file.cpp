/*
 * Turns an item's ids into a file answer in two stages: one blocking job finds the path and tests
 * the disk, then the coroutine logs, throws or hands the path to the file responder. The job
 * shares nothing with the coroutine while it runs; it works on captured copies and returns a
 * single LocatedFile. A set error must be looked at first, because the other fields then still
 * hold their defaults.
 */
#include "server/media_file.h"

#include <utility>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"
#include "server/file_responder.h"
#include "services/library/item_locator.h"

namespace tessara::server {

namespace {

// The blocking job's outcome. Its own failure is carried as a value so that it can be logged; an
// exception leaving the job is a job that did not complete ("Task join error: {}").
struct LocatedFile {
  std::optional<core::AppError> error;
  std::string path;
  services::FileAvailability availability = services::FileAvailability::Available;
};

}  // namespace

boost::asio::awaitable<Response> serve_image_file(std::shared_ptr<core::AppState> state,
                                                          std::int64_t image_id,
                                                          std::optional<std::int64_t> directory_id,
                                                          std::optional<std::string> library_id,
                                                          std::optional<std::string> file_hash,
                                                          const Request& req, services::MountRoots mounts,
                                                          services::DirectoryVisible visible) {
  // These two checks come before any logging or blocking work, so a request lacking an id leaves
  // no warning line.
  if (!directory_id) throw core::AppError::bad_request("directory_id is required");
  if (!library_id) throw core::AppError::bad_request("library_id is required");
  const std::int64_t dir = *directory_id;
  const std::string lib = *library_id;

  // The availability test reads metadata, which can hang on a vanished network mount, so it runs
  // in the job too.
  auto job = [state, image_id, dir, lib, file_hash, mounts = std::move(mounts), visible = std::move(visible)] {
    LocatedFile out;
    try {
      auto library = db::require_library(*state->libraries, lib);
      // Visibility is settled before the item is looked up, so a refused directory gives the same
      // answer whether or not the image exists.
      if (!services::admits(visible, *library, dir)) throw core::AppError::not_found("Directory not found");
      services::ResolvedImageFile resolved = services::resolve_image_file_path(*library, dir, image_id);
      // Without a hash the check is skipped and whatever version is current is served.
      if (file_hash && *file_hash != resolved.file_hash)
        throw core::AppError::not_found("Media version is no longer current");
      out.path = std::move(resolved.path);
    } catch (const core::AppError& e) {
      out.error = e;
      return out;
    }
    // Outside the try: an exception thrown here leaves the job instead of becoming a logged
    // resolve failure.
    out.availability = services::check_file_availability(out.path, mounts);
    return out;
  };
  LocatedFile located = co_await core::run_blocking(std::move(job));

  // Must precede the switch: after a failed lookup, availability still reads Available and path is
  // empty.
  if (located.error) {
    core::log::warn(kMediaLogTarget, "[Media] Failed to resolve image_id={} directory_id={} library_id={}: {}",
                    image_id, dir, lib, located.error->display());
    throw *located.error;
  }
  // Refers into the coroutine's own frame, so it stays valid across the wait below.
  const std::string& path = located.path;
  switch (located.availability) {
    case services::FileAvailability::Missing:
      core::log::warn(kMediaLogTarget, "[Media] File missing for image_id={} directory_id={} library_id={} path={}",
                      image_id, dir, lib, path);
      throw core::AppError::not_found("File not found on disk");
    case services::FileAvailability::DriveOffline:
      core::log::warn(kMediaLogTarget, "[Media] Drive offline for image_id={} directory_id={} library_id={} path={}",
                      image_id, dir, lib, path);
      throw core::AppError::service_unavailable("Drive is offline");
    case services::FileAvailability::Available:
      break;
  }

  Response res = co_await serve_file(req, path);
  // A 206 for a byte range passes quietly, while a 304 or 416 is logged; either way the response
  // is returned unchanged.
  if (res.status < 200 || res.status > 299)
    core::log::warn(kMediaLogTarget,
                    "[Media] Non-success response for image_id={} directory_id={} library_id={} path={} status={}",
                    image_id, dir, lib, path, res.status);
  co_return res;
}

}  // namespace tessara::server
