#include "services/library/maintenance_jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/runtime.h"
#include "db/directory_db.h"
#include "core/app_state.h"
#include "services/library/item_locator.h"
#include "services/library/library_roots.h"
#include "services/library/missing_files.h"
#include "services/library/watched_paths.h"
#include "services/media/decode_limiter.h"
#include "services/media/media_kinds.h"
#include "services/tasks/scan_directory.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kVerifyPriority = 1;

ImportOutcome maintenance_jobs_error_outcome(std::int64_t directory_id, const char* message) {
  ImportOutcome out;
  out.directory_id = directory_id;
  out.message = message;
  out.status = ImportStatus::Error;
  return out;
}

// A thumbnail to make: the item's hash and one of its present files.
struct ThumbnailSource {
  std::string file_hash;
  std::string path;
};

// Every present file of an item with a hash, read whole before any thumbnail is made. Nothing when
// the directory cannot be opened or its statement fails; unreadable rows are passed over.
std::vector<ThumbnailSource> thumbnail_sources(const db::LibraryContext& library, std::int64_t directory_id) {
  std::vector<ThumbnailSource> out;
  try {
    db::DbPool pool = open_directory_pool(library, directory_id);
    auto conn = pool.get();
    auto st = conn->prepare(
        "SELECT i.file_hash, f.original_path FROM images i\n"
        "    JOIN image_files f ON f.image_id = i.id\n"
        "    WHERE f.file_exists = 1 AND i.file_hash IS NOT NULL");
    while (st.step()) {
      if (st.column_type(0) != db::ColumnType::Text || st.column_type(1) != db::ColumnType::Text) continue;
      out.push_back({st.get<std::string>(0), st.get<std::string>(1)});
    }
  } catch (const std::exception&) {
    // What was read before a failing step is still worth its thumbnails.
  }
  return out;
}

enum class ThumbnailResult { Present, Made, Failed };

ThumbnailResult make_missing_thumbnail(const fs::path& library_root, const ThumbnailSource& source,
                                       const VideoThumbnailOptions& video) {
  const fs::path target = thumbnail_path(library_root, source.file_hash);
  std::error_code ec;
  // An item with several files may have got its thumbnail from an earlier row.
  if (fs::exists(target, ec)) return ThumbnailResult::Present;
  const bool made = is_video_file(source.path)
                        ? generate_video_thumbnail(source.path, target.string(), kThumbnailSize, video)
                        : generate_image_thumbnail(source.path, target.string(), kThumbnailSize);
  return made ? ThumbnailResult::Made : ThumbnailResult::Failed;
}

// The file is `own`'s only when `own` is among its owners: a watched folder nested in it that holds
// the file owns it instead, refused here as outside `own`, or as absent when the caller may not see
// that folder.
void refuse_other_owner(const db::LibraryContext& library, const std::vector<WatchedFolder>& folders,
                        const WatchedFolder& own, const fs::path& path, const LibraryRoots& roots, PathUse use,
                        const DirectoryVisible& visible) {
  const std::vector<std::int64_t> owners = owning_directories(folders, path, roots, use);
  if (owners.empty() || std::find(owners.begin(), owners.end(), own.id) != owners.end()) return;
  if (std::none_of(owners.begin(), owners.end(), [&](std::int64_t id) { return admits(visible, library, id); }))
    throw core::AppError::not_found("Directory not found");
  throw outside_watched_directory();
}

}  // namespace

bool mark_file_missing(const db::LibraryContext& library, std::string_view file_path,
                       const DirectoryVisible& visible) {
  for (const std::int64_t id : job_directory_ids(library, std::nullopt, visible)) {
    std::int64_t count = 0;
    try {
      db::DbPool pool = open_directory_pool(library, id);
      count = pool.get()->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE original_path = ?1",
                                                  file_path);
    } catch (const std::exception&) {
      continue;
    }
    if (count > 0) {
      handle_file_removed(library, file_path, id);
      return true;
    }
  }
  return false;
}

ImportOutcome import_watched_file(const core::AppState& state, const db::LibraryContext& library,
                                  std::string_view file_path, std::int64_t directory_id,
                                  const ImportOptions& options, const DirectoryVisible& visible) {
  const std::vector<WatchedFolder> folders = read_watched_folders(*library.pool.get());
  const auto own = std::find_if(folders.begin(), folders.end(), [&](const WatchedFolder& f) { return f.id == directory_id; });
  if (own == folders.end()) throw core::AppError::not_found("Directory not found");
  const fs::path folder = own->path.lexically_normal();

  // Decided on the text alone first, so a path outside the folder learns nothing about the disk.
  std::error_code ec;
  const fs::path written = fs::absolute(fs::path(std::string(file_path)), ec).lexically_normal();
  if (ec || file_path.empty() || !within_walk_depth(folder, own->recursive, written)) throw outside_watched_directory();
  refuse_other_owner(library, folders, *own, written, LibraryRoots{}, PathUse::Written, visible);

  struct stat st {};
  if (::stat(written.c_str(), &st) != 0) return maintenance_jobs_error_outcome(directory_id, "File not found");
  if (!S_ISREG(st.st_mode)) return maintenance_jobs_error_outcome(directory_id, "Not a file");

  // A link inside the folder may lead anywhere: judge where it ends, as the scan would.
  const fs::path canonical = fs::canonical(written, ec);
  if (ec) return maintenance_jobs_error_outcome(directory_id, "File not found");
  const fs::path canonical_folder = fs::canonical(folder, ec);
  const LibraryRoots roots = state.libraries ? LibraryRoots::of(*state.libraries) : LibraryRoots{};
  if (ec || !scan_takes_path(canonical_folder, own->recursive, canonical, roots)) throw outside_watched_directory();
  refuse_other_owner(library, folders, *own, canonical, roots, PathUse::File, visible);
  if (!is_supported_media_file(canonical)) throw core::AppError::bad_request("Not a supported media file");

  return import_file(state, library, canonical.string(), directory_id, false, options);
}

std::optional<std::int64_t> queue_file_verification(const core::AppState& state, const DirectoryVisible& visible) {
  const db::LibraryHandle& primary = state.libraries->primary();
  std::optional<std::int64_t> first;
  for (const std::int64_t id : job_directory_ids(*primary, std::nullopt, visible)) {
    core::Json payload = core::Json::object();
    payload["directory_id"] = id;
    const auto task = enqueue_task(state, kTaskVerifyFiles, payload, kVerifyPriority, std::nullopt);
    if (task && !first) first = task;
  }
  return first;
}

boost::asio::awaitable<ThumbnailRegeneration> regenerate_missing_thumbnails(db::LibraryHandle library,
                                                                            std::optional<std::int64_t> directory_id,
                                                                            DecodeLimiter& decodes,
                                                                            DirectoryVisible visible,
                                                                            VideoThumbnailOptions video) {
  auto list_directories = [library, directory_id, &visible] {
    std::vector<std::int64_t> ids = job_directory_ids(*library, directory_id, visible);
    std::error_code ec;
    fs::create_directories(thumbnails_dir(library->root), ec);  // a failure shows in each thumbnail
    return ids;
  };
  const std::vector<std::int64_t> ids = co_await core::run_blocking(std::move(list_directories));

  ThumbnailRegeneration counts;
  for (const std::int64_t id : ids) {
    auto read = [library, id] { return thumbnail_sources(*library, id); };
    const std::vector<ThumbnailSource> sources = co_await core::run_blocking(std::move(read));
    for (const ThumbnailSource& source : sources) {
      // One at a time, each decode taking its turn beside the other requests' decodes.
      auto make = [library, &source, &video] { return make_missing_thumbnail(library->root, source, video); };
      const ThumbnailResult result = co_await decodes.run(std::move(make));
      if (result == ThumbnailResult::Present) continue;
      ++counts.missing;
      ++(result == ThumbnailResult::Made ? counts.regenerated : counts.failed);
    }
  }
  co_return counts;
}

}  // namespace tessara::services
