/*
 * Renders trial versions of an image adjustment into a cache under the library's root, then serves
 * or deletes them. The render handler returns the hashes, key and URL that identify the new file;
 * the other two take those values back as query parameters and rebuild the file name from them, so
 * nothing is remembered here between requests. All three first resolve the image through
 * resolve_job, which applies the caller's visibility, and do their file work in blocking jobs.
 */
#include "routes/images/adjust_preview.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/images/adjust_query.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/media/adjustment_preview.h"
#include "services/media/decode_limiter.h"
#include "services/media/file_replacement.h"
#include "services/media/image_adjust_job.h"

namespace tessara::routes::images {

namespace {

namespace fs = std::filesystem;

// Missing values count as 0, so an empty object is a valid body. Ranges are not checked by the
// schema; validate_adjustment does that in the handler.
struct ImageAdjustmentRequestFields {
  std::int32_t brightness = 0;
  std::int32_t contrast = 0;
  std::int32_t gamma = 0;

  static constexpr auto schema() {
    return server::record("ImageAdjustmentRequest",
                          server::field_or_default("brightness", &ImageAdjustmentRequestFields::brightness),
                          server::field_or_default("contrast", &ImageAdjustmentRequestFields::contrast),
                          server::field_or_default("gamma", &ImageAdjustmentRequestFields::gamma));
  }
};

// All five must be sent, as none is optional or has a default in the schema; the 0 of directory_id
// is just an initial value. Together with the image id from the path they identify one cached
// file.
struct PreviewQueryFields {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::string adjustment_hash;
  std::string preview_key;
  std::string source_file_hash;

  static constexpr auto schema() {
    return server::record("PreviewQuery", server::field("library_id", &PreviewQueryFields::library_id),
                          server::field("directory_id", &PreviewQueryFields::directory_id),
                          server::field("adjustment_hash", &PreviewQueryFields::adjustment_hash),
                          server::field("preview_key", &PreviewQueryFields::preview_key),
                          server::field("source_file_hash", &PreviewQueryFields::source_file_hash));
  }
};

// The blocking job resolving the item, as the caller may see it. Built outside the coroutines: GCC 12
// mishandles a coroutine's by-value parameters moved into a lambda.
auto resolve_job(std::shared_ptr<core::AppState> state, const server::Request& req, std::int64_t directory_id,
                 std::string library_id, std::int64_t image_id) {
  // Built before state is moved into the lambda below, because the visibility is derived from it.
  // The predicate also replaces the request: the returned job holds no reference to req and can
  // run on another thread.
  services::AdjustmentQuery query{directory_id, std::move(library_id),
                                  server::CallerVisibility::of(*state, req.peer.ip).predicate()};
  return [state = std::move(state), query = std::move(query), image_id] {
    return services::resolve_adjustment_target(*state->libraries, query, image_id);
  };
}

// The checked query of GET and DELETE. Throws the first invalid value's 400.
services::PreviewQuery read_preview_query(const server::Request& req) {
  auto q = server::read_query<PreviewQueryFields>(req);
  // The last three members are all strings, so exchanging two of them would compile and lead to a
  // different file name.
  services::PreviewQuery query{std::move(q.library_id), q.directory_id, std::move(q.adjustment_hash),
                               std::move(q.preview_key), std::move(q.source_file_hash)};
  // The check comes before any lookup, because these strings become part of the name of the file
  // that is opened or unlinked.
  if (auto err = services::validate_preview_query(query)) throw *err;
  return query;
}

// Where the preview the query names would be.
fs::path preview_path(const services::PreviewQuery& query, const services::AdjustmentTarget& target,
                      std::int64_t image_id) {
  // The order differs from the query's: here the source hash comes before the adjustment hash and
  // the key. It has to match the order used when the preview was rendered, or the file would not
  // be found. The library is identified by its uuid, not by the library_id the caller sent.
  const services::PreviewName name{target.library->uuid, query.directory_id, image_id,
                                   query.source_file_hash, query.adjustment_hash, query.preview_key};
  return services::preview_cache_dir(target.library->root) / services::preview_file_name(name);
}

// The size is the one measured before opening; the response uses it for both its Content-Length
// and the length of its body.
struct OpenedPreview {
  std::shared_ptr<server::FileHandle> file;
  std::uint64_t size = 0;
};

// A path that cannot be examined, or is a directory or other special file, gives the same
// not-found answer as a missing preview. A failure to open the file after that is reported as an
// I/O error.
OpenedPreview open_preview(const fs::path& path, const server::FileBudgetRef& budget) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw core::AppError::not_found("No matching preview found");
  auto file = server::FileHandle::open(path.native(), st, 0, budget);
  if (!file) throw core::app_error_from_io(core::os_error_text(errno));
  return {std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// Returns true when this call removed the file and false when it was already gone, so repeating a
// delete is not an error. Other failures throw, with errno read before another call can overwrite
// it.
bool remove_preview(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw core::app_error_from_io(core::os_error_text(errno));
}

}  // namespace

boost::asio::awaitable<server::Response> preview_image_adjustment(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  const auto q = server::read_query<AdjustmentQueryFields>(req);
  const auto body = server::read_json<ImageAdjustmentRequestFields>(req);
  const services::ImageAdjustmentRequest values{body.brightness, body.contrast, body.gamma};
  if (auto err = services::validate_adjustment(values)) throw *err;
  // The lookup is an ordinary blocking job, while the rendering below goes through the decode
  // limiter. Waiting for the lookup thus uses no decoding capacity.
  auto resolve = resolve_job(state, req, q.directory_id, q.library_id, image_id);
  const services::AdjustmentTarget target = co_await core::run_blocking(std::move(resolve));

  // One name serves both the cache file and the reply, so the client gets back exactly the values
  // the file was named with. The source hash comes from the resolved image, and the key is made
  // from the current time in nanoseconds, so a second request with the same values normally gets a
  // file of its own.
  const services::PreviewName name{target.library->uuid,
                                   q.directory_id,
                                   image_id,
                                   target.file_hash,
                                   services::adjustment_hash(values),
                                   services::preview_key_text(services::unix_time_nanos())};
  // The directory and file name come from the same two functions that preview_path calls, which is
  // what lets a later fetch or delete find this file.
  auto job = [source = target.path, hash = target.file_hash, cache = services::preview_cache_dir(target.library->root),
              file_name = services::preview_file_name(name), values] {
    services::render_adjustment_preview(source, hash, cache, file_name, values);
  };
  co_await services::request_decode_limiter().run(std::move(job));

  core::OrderedJson adjustments;
  adjustments["brightness"] = values.brightness;
  adjustments["contrast"] = values.contrast;
  adjustments["gamma"] = values.gamma;
  core::OrderedJson reply;
  reply["adjustment_hash"] = name.adjustment_hash;
  reply["adjustments"] = std::move(adjustments);
  reply["preview_key"] = name.preview_key;
  reply["preview_url"] = services::build_preview_url(name);
  reply["source_file_hash"] = name.source_file_hash;
  co_return server::json_response(200, reply.dump());
}

boost::asio::awaitable<server::Response> get_adjustment_preview(std::shared_ptr<core::AppState> state,
                                                                server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  const services::PreviewQuery query = read_preview_query(req);
  auto resolve = resolve_job(state, req, query.directory_id, query.library_id, image_id);
  const services::AdjustmentTarget target = co_await core::run_blocking(std::move(resolve));
  // A preview stands for one version of the image. If it was rendered from hash A and the image
  // now has hash B, the answer is not found even though the cached file may still exist.
  if (query.source_file_hash != target.file_hash) throw core::AppError::not_found("Preview source is no longer current");
  // The path and the file budget are taken out of the query and request here, so the job works on
  // its own copies.
  auto job = [path = preview_path(query, target, image_id), budget = req.file_budget] {
    return open_preview(path, budget);
  };
  OpenedPreview opened = co_await core::run_blocking(std::move(job));
  // A preview is fetched whole, once: no ranges and no caching are offered.
  server::Response res(200);
  res.headers.set("Content-Type", "image/webp");
  res.headers.set("Content-Length", std::to_string(opened.size));
  // The open handle moves into the body, so the file is read after the handler has returned.
  // Offset 0 with the full size keeps the body in step with the Content-Length set above.
  res.body = server::FileBody{std::move(opened.file), 0, opened.size};
  co_return res;
}

boost::asio::awaitable<server::Response> delete_adjustment_preview(std::shared_ptr<core::AppState> state,
                                                                   server::Request& req) {
  // No source comparison: a preview of an earlier version can still be removed.
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  const services::PreviewQuery query = read_preview_query(req);
  auto resolve = resolve_job(state, req, query.directory_id, query.library_id, image_id);
  // The image must still resolve: this applies the caller's visibility and supplies the library's
  // uuid and root, from which the path is built.
  const services::AdjustmentTarget target = co_await core::run_blocking(std::move(resolve));
  auto job = [path = preview_path(query, target, image_id)] { return remove_preview(path); };
  const bool deleted = co_await core::run_blocking(std::move(job));
  // Both outcomes are a 200; the flag alone tells a client whether there was a file to remove.
  co_return server::json_response(200, deleted ? R"({"deleted":true})" : R"({"deleted":false})");
}

}  // namespace tessara::routes::images
