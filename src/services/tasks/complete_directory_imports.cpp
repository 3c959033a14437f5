/*
 * Finishes the images of one directory after import: missing thumbnails are made on several
 * threads, then missing perceptual hashes and video dimensions are filled in on the calling
 * thread, and finally age-detection tasks are queued. What is left to do is worked out from the
 * thumbnail files on disk and from NULL columns, so a run that stopped early can be followed by
 * another that picks up the rest. Cancellation and removal of the directory are checked between
 * items and end the run with a normal return. Thumbnail workers share atomic counters and leave
 * the database connection to the calling thread.
 */
#include "services/tasks/complete_directory_imports.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <cstdlib>

#include <malloc.h>
#include <sys/stat.h>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/log.h"
#include "core/malloc_settings.h"
#include "db/directory_db.h"
#include "core/app_state.h"
#include "services/media/file_identity.h"
#include "services/media/media_kinds.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"
#include "services/tasks/task_queue_start.h"
#include "services/media/video_probe.h"

namespace tessara::services {

namespace fs = std::filesystem;
using core::AppError;
using core::Json;

namespace {

// One available file row per image, leaving out files of a drive that is away.
constexpr std::string_view kAvailableFiles =
    " FROM images i JOIN image_files f ON f.image_id = i.id"
    " WHERE f.file_exists = 1 AND COALESCE(f.file_status, '') != 'drive_offline'";

// The hash determines where the thumbnail is stored; the path is the source file it is made from.
struct ThumbnailCandidate {
  std::int64_t image_id = 0;
  std::string file_hash;
  std::string path;
};

// An empty optional stands for a NULL column, which the hashing pass takes as a value still to be
// filled in.
struct HashingCandidate {
  std::int64_t image_id = 0;
  std::string file_hash;
  std::optional<std::string> perceptual_hash;
  std::optional<std::int64_t> width;
  std::optional<double> duration;
  std::string path;
};

// Follows symbolic links, and any failure counts as unreachable, a missing permission on a parent
// folder as much as a missing file.
bool can_stat(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Callers handle AppError, so other exceptions are turned into one, while an AppError passes
// through unchanged and keeps its kind and text.
db::DbPool complete_directory_imports_open_directory_pool(const db::LibraryContext& library, std::int64_t directory_id) {
  try {
    return db::directory_db_pool(library.directory_dbs, directory_id);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(e.what());
  }
}

// Sends task_progress; keys go out in byte order.
struct Progress {
  // Holds references, so the state and the library must outlive this object. Worker threads call
  // send on the same instance; it changes no member.
  const core::AppState& state;
  std::int64_t directory_id;
  const std::string& library_uuid;

  void send(std::string_view phase, std::uint64_t processed, std::uint64_t total) const {
    if (!state.events) return;
    Json data = Json::object();
    data["task_type"] = kTaskCompleteDirectoryImports;
    data["directory_id"] = directory_id;
    data["library_id"] = library_uuid;
    data["processed"] = processed;
    data["total"] = total;
    data["phase"] = phase;
    core::emit_event(state.events->library_events, "task_progress", std::move(data));
  }
};

std::vector<ThumbnailCandidate> thumbnail_candidates(db::Connection& conn, const fs::path& library_root) {
  // An image may have several available files. GROUP BY reduces them to one row, and SQLite picks
  // which file's path goes with it.
  auto st = conn.prepare("SELECT i.id, i.file_hash, f.original_path" + std::string(kAvailableFiles) + " GROUP BY i.id");
  std::vector<ThumbnailCandidate> out;
  while (st.step()) {
    ThumbnailCandidate c;
    try {
      c = {st.get<std::int64_t>(0), st.get<std::string>(1), st.get<std::string>(2)};
    } catch (const db::DbError&) {
      continue;
    }
    std::error_code ec;
    // Existing thumbnails are left out before the source is looked at. If the check itself fails,
    // exists returns false and the image stays a candidate.
    if (fs::exists(thumbnail_path(library_root, c.file_hash), ec)) continue;
    if (!can_stat(c.path)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<HashingCandidate> hashing_candidates(db::Connection& conn) {
  // The parentheses matter: AND binds tighter than OR, so without them an image lacking a width
  // would be selected even if its file is unavailable.
  auto st = conn.prepare("SELECT i.id, i.file_hash, i.perceptual_hash, i.width, i.duration, f.original_path" +
                         std::string(kAvailableFiles) +
                         " AND (i.perceptual_hash IS NULL OR i.width IS NULL) GROUP BY i.id");
  std::vector<HashingCandidate> out;
  while (st.step()) {
    try {
      out.push_back({st.get<std::int64_t>(0), st.get<std::string>(1), st.get<std::optional<std::string>>(2),
                     st.get<std::optional<std::int64_t>>(3), st.get<std::optional<double>>(4),
                     st.get<std::string>(5)});
    } catch (const db::DbError&) {
    }
  }
  return out;
}

// glibc hands the free top of an arena back to the system once more than its pad (128 KiB by
// default) lies there, and the WebP encoder frees a few megabytes after every picture: each
// thread then faulted the same pages in again for the next one, a fifth of the pass's CPU time
// on 12-megapixel photos. While any pass runs, 8 MiB stay at each top; the last pass to end puts
// the default back and returns what is free. A pad set in the environment is left alone.
class KeptArenaTops {
 public:
  // The count and the setting change under one lock. With two overlapping passes, the first (0 to
  // 1) raises the pad, the second (1 to 2) changes nothing, and only the step from 1 to 0 puts it
  // back.
  KeptArenaTops() {
    std::lock_guard lock(mutex());
    if (users()++ == 0 && pad_is_ours()) ::mallopt(M_TOP_PAD, kPassTopPad);
  }
  ~KeptArenaTops() {
    std::lock_guard lock(mutex());
    if (--users() == 0 && pad_is_ours()) {
      ::mallopt(M_TOP_PAD, kDefaultTopPad);
      ::malloc_trim(0);
    }
  }
  KeptArenaTops(const KeptArenaTops&) = delete;
  KeptArenaTops& operator=(const KeptArenaTops&) = delete;

 private:
  static constexpr int kPassTopPad = 8 << 20;
  static constexpr int kDefaultTopPad = 128 << 10;
  // Function-local statics are shared by all instances and are initialised thread-safely on first
  // use.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& users() {
    static int n = 0;
    return n;
  }
  static bool pad_is_ours() { return !core::malloc_set_by_environment("MALLOC_TOP_PAD_", "glibc.malloc.top_pad"); }
};

// Runs the thumbnail pass on `threads` threads; rethrows the first failure of a thread once all
// have ended. Returns the thumbnails made.
std::uint64_t run_thumbnail_pass(const std::vector<ThumbnailCandidate>& candidates, std::size_t threads,
                                 const core::AppState& state, const db::LibraryContext& library,
                                 std::int64_t directory_id, const core::CancellationToken& token,
                                 const Progress& progress, const CompletionOptions& options,
                                 const std::function<bool()>& stop) {
  const std::uint64_t total = candidates.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> made{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  // Lives until the function is left, and every way out joins the workers first, so the pad is not
  // reset by this pass while its own threads still encode.
  const KeptArenaTops kept_tops;

  auto work = [&] {
    try {
      for (;;) {
        // Checked before an index is taken, so a stop lets pictures already begun finish and
        // starts no new ones.
        if (token.is_cancelled() || stop()) return;
        // Gives every index to exactly one thread. Each thread that runs out adds one more, so
        // with 10 candidates and 4 threads the counter ends at 14; it must not be read as the
        // number of items done.
        const std::size_t index = next.fetch_add(1);
        if (index >= candidates.size()) return;
        const ThumbnailCandidate& c = candidates[index];
        const std::string target = thumbnail_path(library.root, c.file_hash).string();
        const bool written = is_video_file(c.path)
                                 ? generate_video_thumbnail(c.path, target, kThumbnailSize, options.video_thumbnails)
                                 : generate_image_thumbnail(c.path, target, kThumbnailSize);
        // Failed pictures count as processed too, but only written ones count as made and send
        // image_updated.
        const std::uint64_t number = processed.fetch_add(1) + 1;
        if (written) {
          made.fetch_add(1);
          if (state.events) {
            Json data = Json::object();
            data["image_id"] = c.image_id;
            data["directory_id"] = directory_id;
            data["thumbnail_ready"] = true;
            core::emit_event(state.events->library_events, "image_updated", std::move(data));
          }
        }
        // With 12 candidates this reports 5, 10 and 12. The threads send on their own, so reports
        // may arrive out of order.
        if (number % 5 == 0 || number == total) progress.send("thumbnails", number, total);
        if (options.after_thumbnail) options.after_thumbnail(number);
      }
    } catch (...) {
      // An exception leaving a thread function would end the process. The first one is kept for
      // the caller; this thread stops, while the others go on with the remaining candidates.
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::current_exception();
    }
  };

  std::vector<std::thread> pool;
  try {
    for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(work);
  } catch (...) {
    // Destroying a joinable std::thread terminates the process, so the workers already started are
    // joined before the error goes on. They work through the list first.
    for (auto& t : pool) t.join();
    throw;
  }
  for (auto& t : pool) t.join();
  // Read without the lock, as no worker is left after the joins.
  if (failure) std::rethrow_exception(failure);
  return made.load();
}

// A perceptual hash another directory database of the library already holds for this content.
std::optional<std::string> known_perceptual_hash(const db::LibraryContext& library, std::int64_t directory_id,
                                                 const std::string& file_hash) {
  // Looks for identical content in the library's other directories, which spares decoding the file
  // again. The first database with a hash decides.
  for (std::int64_t other : db::list_directory_db_ids(library.directory_dbs.directories())) {
    if (other == directory_id) continue;
    try {
      db::DbPool pool = db::directory_db_pool(library.directory_dbs, other);
      auto conn = pool.get();
      if (auto hash = conn->query_optional<std::string>(
              "SELECT perceptual_hash FROM images WHERE file_hash = ?1 AND perceptual_hash IS NOT NULL LIMIT 1",
              file_hash))
        return hash;
    } catch (const std::exception&) {
      // An unreadable database only means no answer from it.
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t thumbnail_thread_count(std::optional<std::string_view> env_value, std::size_t logical_processors) {
  std::optional<std::size_t> n;
  if (env_value) n = parse_worker_count(*env_value);  // 0 already counts as 1
  // Without a usable setting the processor count applies, or 4 if that is unknown (0). The clamp
  // covers both sources, so a large setting ends at kMaxThumbnailThreads.
  if (!n) n = logical_processors == 0 ? 4 : logical_processors;
  return std::clamp<std::size_t>(*n, 1, kMaxThumbnailThreads);
}

std::size_t thumbnail_thread_count() {
  std::optional<std::string> env;
  // The value is copied into a string that outlives the call below, which receives only a view of
  // it.
  if (const char* v = std::getenv(std::string(kTaskQueueWorkersEnv).c_str())) env = v;
  return thumbnail_thread_count(env ? std::optional<std::string_view>(*env) : std::nullopt, logical_processors());
}

CompletionSummary complete_directory_imports(const core::AppState& state, const db::LibraryContext& library,
                                             std::int64_t directory_id, const core::CancellationToken& token,
                                             const CompletionOptions& options) {
  CompletionSummary summary;
  // A directory removed meanwhile is no error: the work ends at its next item with one line.
  std::atomic<bool> removal_noted{false};
  // Called from the workers as well as from this thread; the atomic exchange lets just one caller
  // write the log line.
  auto directory_removed = [&] {
    if (!library.directory_dbs.is_retired(directory_id)) return false;
    if (!removal_noted.exchange(true))
      core::log::info(kTaskQueueLogTarget, "[TaskQueue] Directory #{} was removed; completing its imports stops here",
                      directory_id);
    return true;
  };
  if (directory_removed()) return summary;
  std::optional<db::DbPool> pool;
  try {
    pool.emplace(complete_directory_imports_open_directory_pool(library, directory_id));
  } catch (const AppError&) {
    // The directory may be removed between the check above and the opening. The failure is then
    // expected and the empty summary is returned.
    if (directory_removed()) return summary;
    throw;
  }
  auto conn = pool->get();
  {
    std::error_code ec;
    fs::create_directories(thumbnails_dir(library.root), ec);
  }
  const Progress progress{state, directory_id, library.uuid};

  const std::vector<ThumbnailCandidate> thumbs = thumbnail_candidates(*conn, library.root);
  if (!thumbs.empty()) {
    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Directory #{}: {} images need thumbnails", directory_id,
                    thumbs.size());
    progress.send("thumbnails", 0, thumbs.size());
  }
  // A thread count in the options takes precedence over the environment and is clamped to the same
  // range.
  const std::size_t threads = options.threads ? std::clamp<std::size_t>(*options.threads, 1, kMaxThumbnailThreads)
                                              : thumbnail_thread_count();
  const std::function<bool()> stop = directory_removed;
  summary.thumbnails =
      run_thumbnail_pass(thumbs, threads, state, library, directory_id, token, progress, options, stop);
  // Removal is tested before cancellation, so a run that meets both is not marked as cancelled.
  if (directory_removed()) return summary;
  if (token.is_cancelled()) {
    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Complete imports cancelled during thumbnail pass");
    summary.cancelled = true;
    return summary;
  }

  // The rows are read in full before the loop, so the UPDATEs below do not run under an open
  // SELECT on the same table.
  const std::vector<HashingCandidate> rows = hashing_candidates(*conn);
  const std::uint64_t total = rows.size();
  progress.send("hashing", 0, total);
  std::uint64_t processed = 0;
  for (const HashingCandidate& row : rows) {
    if (directory_removed()) return summary;
    if (token.is_cancelled()) {
      core::log::info(kTaskQueueLogTarget, "[TaskQueue] Complete imports cancelled during hashing pass");
      summary.cancelled = true;
      return summary;
    }
    if (!can_stat(row.path)) {
      // A file that has vanished since the import still counts as processed; its columns stay
      // NULL, so a later run selects it again.
      ++processed;
      continue;
    }
    const bool video = is_video_file(row.path);
    if (!row.perceptual_hash) {
      // A hash copied from another directory counts in the summary just like a computed one. If
      // neither way gives a hash, the column stays NULL and the image is tried again in the next
      // run.
      std::optional<std::string> hash = known_perceptual_hash(library, directory_id, row.file_hash);
      if (!hash) hash = compute_perceptual_hash(row.path);
      if (hash) {
        conn->execute("UPDATE images SET perceptual_hash = ?1 WHERE id = ?2", *hash, row.image_id);
        ++summary.perceptual_hashes;
      }
    }
    // Only the missing values are written: a video that has a width but no duration, selected for
    // its missing hash, keeps its stored dimensions. The probe is counted even if it returns
    // nothing.
    if (video && (!row.width || !row.duration)) {
      const auto info = probe_video_info(row.path, options.probe_timeout);
      ++summary.video_probes;
      if (info) {
        if (!row.width)
          conn->execute("UPDATE images SET width = ?1, height = ?2 WHERE id = ?3", info->width, info->height,
                        row.image_id);
        if (!row.duration) conn->execute("UPDATE images SET duration = ?1 WHERE id = ?2", info->duration, row.image_id);
      }
    }
    ++processed;
    // 25 rows are reported at 10, 20 and 25.
    if (processed % 10 == 0 || processed == total) progress.send("hashing", processed, total);
  }

  core::log::info(kTaskQueueLogTarget,
                  "[TaskQueue] Complete imports for directory #{}: {} thumbnails, {} perceptual hashes, {} video probes",
                  directory_id, summary.thumbnails, summary.perceptual_hashes, summary.video_probes);
  if (directory_removed()) return summary;
  const std::int64_t queued = queue_age_detection_tasks(state, library, directory_id);
  if (queued > 0)
    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Queued {} age-detection tasks after thumbnails for directory #{}",
                    queued, directory_id);
  return summary;
}

std::int64_t queue_age_detection_tasks(const core::AppState& state, const db::LibraryContext& library,
                                       std::int64_t directory_id) {
  {
    // The block gives the library.db connection back before the directory database is opened.
    auto conn = library.pool.get();
    if (!conn->query_one<bool>("SELECT auto_age_detect FROM watch_directories WHERE id = ?1", directory_id)) return 0;
  }
  db::DbPool pool = complete_directory_imports_open_directory_pool(library, directory_id);
  // The images are collected first so that the statement and its connection are released before
  // any task is enqueued.
  std::vector<std::pair<std::int64_t, std::string>> images;
  {
    auto conn = pool.get();
    auto st = conn->prepare("SELECT i.id, f.original_path" + std::string(kAvailableFiles) +
                            " AND i.age_detection_data IS NULL GROUP BY i.id");
    while (st.step()) {
      try {
        std::string path = st.get<std::string>(1);
        // Videos get no age-detection task, even though their age_detection_data is NULL as well.
        if (is_video_file(path)) continue;
        images.emplace_back(st.get<std::int64_t>(0), std::move(path));
      } catch (const db::DbError&) {
      }
    }
  }
  std::int64_t added = 0;
  for (const auto& [image_id, path] : images) {
    Json payload = Json::object();
    payload["image_id"] = image_id;
    payload["directory_id"] = directory_id;
    payload["image_path"] = path;
    payload["library_id"] = library.uuid;
    // Only calls that return true are counted, so the result can be smaller than the number of
    // images found.
    if (enqueue_task(state, kTaskAgeDetect, payload, 10, image_id)) ++added;
  }
  return added;
}

// The summary is dropped, so a cancelled run returns from here just like a completed one; errors
// pass through as exceptions.
void complete_directory_imports_task_body(const AppStatePtr& state, const db::LibraryHandle& library,
                                          std::int64_t directory_id, core::CancellationToken token) {
  complete_directory_imports(*state, *library, directory_id, token);
}

}  // namespace tessara::services
