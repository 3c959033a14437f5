#pragma once
// Thumbnails made when a client asks for one the import pass has not left: the version checks
// against the item's stored hash, the item's current source files, and the generation into a
// uniquely named work file that is renamed over the thumbnail's hash name. All block, except
// make_thumbnail_on_demand, the form request handlers await.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/library.h"
#include "services/media/thumbnails.h"

namespace tessara::services {

// Thumbnails made on demand are smaller than the import pass's (kThumbnailSize).
inline constexpr std::uint32_t kOnDemandThumbnailSize = 300;

// The item's stored file_hash while at least one of its file rows exists on disk and is not
// curation-discarded. Throws the errors of fetch_image_file_hash and NotFound "Image file not found".
std::string fetch_available_image_hash(const db::LibraryContext& library, std::int64_t directory_id,
                                       std::int64_t image_id);

// fetch_available_image_hash, then NotFound "Thumbnail version is no longer current" when the
// caller's hash is given and differs byte for byte.
std::string check_thumbnail_version(const db::LibraryContext& library, std::int64_t directory_id,
                                    std::int64_t image_id, const std::optional<std::string>& file_hash);

// check_thumbnail_version for a caller that must not block, from the directory's open pool:
// nothing when it would have to wait (the database not open yet, no idle connection, a lock held
// elsewhere) or when SQLite fails; the caller then runs check_thumbnail_version on the blocking
// pool, which gives the answer. Otherwise the same hash and the same errors.
std::optional<std::string> check_thumbnail_version_at_once(const db::LibraryContext& library,
                                                           std::int64_t directory_id, std::int64_t image_id,
                                                           const std::optional<std::string>& file_hash);

// The paths of the item's counting file rows in id order. NotFound "Image file not found" when
// there is none; "Thumbnail version is no longer current" when the stored hash is no longer
// `expected_hash` (the item changed since the caller looked).
std::vector<std::string> resolve_thumbnail_sources(const db::LibraryContext& library, std::int64_t directory_id,
                                                   std::int64_t image_id, std::string_view expected_hash);

// A fresh work file name in `folder`: ".thumbnail-output-{pid}-{unix ns}.tmp.webp".
std::filesystem::path thumbnail_work_path(const std::filesystem::path& folder);

// The process id and time in a work file's name: ".thumbnail-output-{pid}-{ns}.tmp.webp", or the
// encoder's own temporary beside it (".{that name}.{id}.tmp"). Nothing for any other name.
struct WorkFileStamp {
  std::int64_t pid = 0;
  std::int64_t unix_nanos = 0;
};
std::optional<WorkFileStamp> parse_thumbnail_work_name(std::string_view name);

// Removes the work files an earlier process left in `folder` when it was killed mid-generation:
// those named with another process id, or with this one's but dated before `process_started_nanos`
// (an earlier process that had the same id). Work files of generations running now stay. Returns
// how many were removed; failures are logged.
std::size_t remove_stale_thumbnail_work_files(const std::filesystem::path& folder, std::int64_t own_pid,
                                              std::int64_t process_started_nanos);
// The same for this process.
std::size_t remove_stale_thumbnail_work_files(const std::filesystem::path& folder);

class DecodeLimiter;

struct OnDemandThumbnailOptions {
  std::uint32_t max_size = kOnDemandThumbnailSize;
  VideoThumbnailOptions video;
  // Shared bound on decodes in request handlers; null: request_decode_limiter().
  DecodeLimiter* limiter = nullptr;
  // Called on the blocking pool just before a source is made into a thumbnail (tests count these).
  std::function<void(const std::string& source)> before_generate;
  // How long a thumbnail that could not be made is answered as missing without trying again: a
  // page asks for a broken file's thumbnail on every load (and once more to learn why it failed),
  // and each try would decode it and log the same failure anew.
  std::chrono::milliseconds failure_memory = std::chrono::minutes(10);
};

// Tries the sources in order: a regular file still holding this version of the item is made into
// a thumbnail in a work file of its own, checked again, and renamed over
// <thumbnails_folder>/<hash16>.webp. True when a thumbnail stands there afterwards (also when the
// rename lost a race to another request's finished thumbnail). No work file is left behind.
bool generate_thumbnail_on_demand(const std::filesystem::path& thumbnails_folder, std::string_view file_hash,
                                  const std::vector<std::string>& sources, const OnDemandThumbnailOptions& options = {});

// generate_thumbnail_on_demand for request handlers. Requests for one thumbnail share one
// generation: while it runs, later ones wait for it and get its outcome (or its error). The
// generation takes a turn of the decode limiter before it occupies a blocking-pool thread, and
// does nothing when the thumbnail already stands (made by a run that just ended). A generation
// that failed is not run again for `options.failure_memory`: the answer is false meanwhile.
boost::asio::awaitable<bool> make_thumbnail_on_demand(std::filesystem::path thumbnails_folder, std::string file_hash,
                                                      std::vector<std::string> sources,
                                                      OnDemandThumbnailOptions options = {});

}  // namespace tessara::services
