#include "services/watcher/watched_file_tasks.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/sqlite.h"
#include "core/app_state.h"
#include "services/library/curation.h"
#include "services/library/directory_stats.h"
#include "services/library/import_failure.h"
#include "services/library/importer.h"
#include "services/library/missing_files.h"
#include "services/media/media_kinds.h"
#include "services/music/music_index.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::services {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr auto kWatchedFileTasksTarget = kWatcherLogTarget;
constexpr int kImportAttempts = 3;
constexpr std::int32_t kCompletionPriority = 200;

asio::awaitable<void> watched_file_tasks_sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::optional<std::uintmax_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

// True only when the name holds nothing: a file that cannot be read for another reason stays.
bool path_is_gone(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The file name when it is a valid name, else the whole path.
std::string shown_name(const std::string& path) {
  auto name = path_file_name(path);
  if (name && core::is_valid_utf8(*name)) return std::string(*name);
  return path;
}

// What the import job hands back: nothing (not ours to import), an outcome, or the error's text
// and what trying again could change.
struct ImportJobResult {
  std::optional<ImportOutcome> outcome;
  std::optional<std::string> error;
  FailureKind failure = FailureKind::Lasting;
};

ImportJobResult run_import_job(const core::AppState& state, const db::LibraryContext& library,
                               const std::string& path, std::int64_t directory_id, const WatcherOptions& options) {
  try {
    // Read again: a change of the flags after the event counts.
    const DirectoryMediaFlags flags = directory_media_flags(library, directory_id);
    if (!is_supported_media_file(path)) return {};
    if (!(is_video_file(path) ? flags.show_videos : flags.show_images)) return {};
    ImportOutcome outcome = options.import ? options.import(state, library, path, directory_id)
                                           : import_file(state, library, path, directory_id, true);
    // A removal's job does not wait for an import under way: a file deleted while it was being read
    // was looked up by its removal before these rows existed. Look again now that they do, and take
    // them out as the removal would.
    if (outcome.status != ImportStatus::Error && path_is_gone(path)) {
      handle_watched_file_removed(library, path, directory_id, true);
      return {};
    }
    return {std::move(outcome), std::nullopt};
  } catch (const core::AppError& e) {
    return {std::nullopt, e.display(), failure_kind(e)};
  }
}

// Queues the directory's completion task for a new image. A failure that passes is tried again
// later, so the image's thumbnail does not wait for the next file to arrive in its folder.
asio::awaitable<void> request_completion(std::shared_ptr<core::AppState> state, std::string library_uuid,
                                         std::int64_t directory_id, WatcherOptionsHandle options) {
  core::Json payload = core::Json::object();
  payload["directory_id"] = directory_id;
  payload["library_id"] = std::move(library_uuid);
  // Why the task was not queued, and whether that may pass.
  struct Failure {
    std::string text;
    bool passing = false;
  };
  for (int retry = 1;; ++retry) {
    // Nothing when queued or repeated.
    auto follow_up = [state, payload]() -> std::optional<Failure> {
      try {
        enqueue_task(*state, kTaskCompleteDirectoryImports, payload, kCompletionPriority, std::nullopt);
      } catch (const core::AppError& e) {
        return Failure{e.display(), is_passing_failure(e)};
      }
      return std::nullopt;
    };
    std::optional<Failure> failure;
    try {
      failure = co_await core::run_blocking(std::move(follow_up));
    } catch (const core::AppError& e) {
      failure = Failure{e.display(), false};
    }
    if (!failure) co_return;
    if (!failure->passing) {
      core::log::warn(kWatchedFileTasksTarget, "[Watcher] Completion of directory {} not queued: {}", directory_id,
                      failure->text);
      co_return;
    }
    if (retry > options->passing_retries) {
      core::log::warn(kWatchedFileTasksTarget, "[Watcher] Completion of directory {} not queued after {} retries: {}",
                      directory_id, options->passing_retries, failure->text);
      co_return;
    }
    core::log::write(retry == 1 ? core::log::Level::Warn : core::log::Level::Debug, kWatchedFileTasksTarget,
                     fmt::format("[Watcher] Completion of directory {} not queued, retrying in {}ms: {}", directory_id,
                                 options->passing_retry_delay.count(), failure->text));
    co_await watched_file_tasks_sleep_for(options->passing_retry_delay);
  }
}

asio::awaitable<void> removal(std::string path, db::LibraryHandle library, std::int64_t directory_id,
                              bool only_if_gone, const char* failure_line) {
  auto job = [library, path, directory_id, only_if_gone] {
    try {
      handle_watched_file_removed(*library, path, directory_id, only_if_gone);
    } catch (const core::AppError&) {
      // the rows stay; the next scan of the directory settles them
    }
  };
  try {
    co_await core::run_blocking(std::move(job));
  } catch (const core::AppError& e) {
    core::log::error(kWatchedFileTasksTarget, fmt::runtime(failure_line), e.message());
  }
}

}  // namespace

asio::awaitable<void> import_watched_file(std::string path, std::shared_ptr<core::AppState> state,
                                          db::LibraryHandle library, std::int64_t directory_id,
                                          WatcherOptionsHandle options) {
  co_await watched_file_tasks_sleep_for(options->settle_wait);

  // The stability check as two size reads with a timer between them: no pool thread sleeps.
  bool stable = false;
  try {
    auto read = [path] { return file_size(path); };
    const auto first = co_await core::run_blocking(read);
    co_await watched_file_tasks_sleep_for(options->stability_interval);
    const auto second = co_await core::run_blocking(read);
    stable = first && second && *first == *second;
  } catch (const core::AppError&) {
    stable = false;
  }
  if (!stable) co_await watched_file_tasks_sleep_for(options->unstable_wait);

  // Quick attempts while the database is busy (FailureKind::Busy), as many as kImportAttempts; a
  // failure that passes by itself (busy or not) is then put off for passing_retry_delay, a bounded
  // number of times; any other failure ends the import.
  int deferred = 0;
  for (int attempt = 0;; ++attempt) {
    auto job = [state, library, path, directory_id, options] {
      return run_import_job(*state, *library, path, directory_id, *options);
    };
    ImportJobResult result;
    try {
      result = co_await core::run_blocking(std::move(job));
    } catch (const core::AppError& e) {
      core::log::error(kWatchedFileTasksTarget, "[Watcher] Task error: {}", e.message());
      co_return;
    }
    if (!result.error) {
      // "File not found" and "Not a file" outcomes end here as silently as duplicates.
      if (!result.outcome || result.outcome->status != ImportStatus::Imported) co_return;
      core::log::info(kWatchedFileTasksTarget, "[Watcher] Imported: {}", shown_name(path));
      co_await request_completion(state, library->uuid, directory_id, options);
      co_return;
    }
    const std::string& text = *result.error;
    const bool busy = result.failure == FailureKind::Busy;
    if (busy && deferred == 0 && attempt + 1 < kImportAttempts) {
      const auto delay = options->retry_delay * (attempt + 1);
      core::log::warn(kWatchedFileTasksTarget, "[Watcher] DB busy importing {}, retrying in {}ms (attempt {}/3)", path,
                      std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), attempt + 1);
      co_await watched_file_tasks_sleep_for(delay);
      continue;
    }
    if (result.failure == FailureKind::Lasting) {
      core::log::error(kWatchedFileTasksTarget, "[Watcher] Import error for {}: {}", path, text);
      co_return;
    }
    if (deferred >= options->passing_retries) {
      // Without later retries, a busy database gives up after its quick attempts.
      const int retries = deferred == 0 && busy ? kImportAttempts : deferred;
      core::log::error(kWatchedFileTasksTarget, "[Watcher] Import failed after {} retries for {}: {}", retries, path,
                       text);
      co_return;
    }
    ++deferred;
    // Said once at Warn; the later rounds of a long outage only at Debug, one line per file each.
    const auto level = deferred == 1 ? core::log::Level::Warn : core::log::Level::Debug;
    core::log::write(level, kWatchedFileTasksTarget,
                     fmt::format("[Watcher] Import of {} failed for a passing reason, retrying in {}ms (retry {}/{}): {}",
                                 path, options->passing_retry_delay.count(), deferred, options->passing_retries, text));
    co_await watched_file_tasks_sleep_for(options->passing_retry_delay);
  }
}

asio::awaitable<void> import_if_untracked(std::string path, db::LibraryHandle library,
                                          std::shared_ptr<core::AppState> state, std::int64_t directory_id,
                                          WatcherOptionsHandle options) {
  auto tracked_job = [library, path, directory_id] {
    try {
      db::DbPool pool = db::directory_db_pool(library->directory_dbs, directory_id);
      auto conn = pool.get();
      return conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE original_path = ?1", path) > 0;
    } catch (const core::AppError&) {
      return false;
    }
  };
  bool tracked = false;
  try {
    tracked = co_await core::run_blocking(std::move(tracked_job));
  } catch (const core::AppError&) {
    tracked = false;
  }
  if (tracked) co_return;
  co_await import_watched_file(std::move(path), std::move(state), std::move(library), directory_id,
                               std::move(options));
}

asio::awaitable<void> handle_removed_path(std::string path, db::LibraryHandle library, std::int64_t directory_id) {
  return removal(std::move(path), std::move(library), directory_id, false, "[Watcher] Error marking file missing: {}");
}

asio::awaitable<void> handle_moved_away_path(std::string path, db::LibraryHandle library,
                                             std::int64_t directory_id) {
  // A name that holds a file again by now was swapped, not emptied (a file replaced in place
  // through a work name, whose other half of the exchange may arrive as a separate event): the
  // removal leaves the item its rows (only_if_gone).
  return removal(std::move(path), std::move(library), directory_id, true, "[Watcher] Error marking moved-away file: {}");
}

bool move_file_row(const db::LibraryContext& library, std::int64_t directory_id, const std::string& old_path,
                   const std::string& new_path) {
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  auto conn = pool.get();
  // Under the directory's write lock, which a discard or restore waits for before it writes its rows.
  db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
  auto row = conn->prepare("SELECT id, image_id FROM image_files WHERE original_path = ?1");
  row.bind(1, old_path);
  if (!row.step()) return false;
  const auto file_id = row.get<std::int64_t>(0);
  const auto image_id = row.get<std::int64_t>(1);
  row.reset();
  // Rows that a discard or restore of this process is moving a file for are its own; and a rename
  // whose file is back under the old name, with none under the new one, is an old event that later
  // moves overtook. Either way the rows stay as they are (true: nothing to import either).
  const auto regular = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (curation_moving(old_path) || curation_moving(new_path) || (regular(old_path) && !regular(new_path))) return true;
  // A file the rename replaced is gone: its rows go as for any removed file.
  if (old_path != new_path) remove_file_row(*conn, library.root, new_path);
  conn->execute("UPDATE image_files SET original_path = ?1, file_extension = ?2 WHERE id = ?3", new_path,
                stored_extension(new_path), file_id);
  conn->execute("UPDATE images SET import_source = ?1 WHERE id = ?2", import_source_of(new_path), image_id);
  // The item shows and is searched by its file's name; a name taken from another file of the
  // same content stays.
  conn->execute("UPDATE images SET original_filename = ?1 WHERE id = ?2 AND original_filename = ?3",
                stored_original_filename(new_path), image_id, stored_original_filename(old_path));
  tx.commit();
  return true;
}

asio::awaitable<void> handle_renamed_path(std::string old_path, std::string new_path,
                                          std::shared_ptr<core::AppState> state, db::LibraryHandle library,
                                          std::int64_t directory_id, WatcherOptionsHandle options) {
  auto job = [library, directory_id, old_path, new_path]() -> std::optional<bool> {
    try {
      return move_file_row(*library, directory_id, old_path, new_path);
    } catch (const core::AppError& e) {
      core::log::error(kWatchedFileTasksTarget, "[Watcher] Error moving renamed file {}: {}", old_path, e.message());
      return std::nullopt;
    }
  };
  std::optional<bool> moved;
  try {
    moved = co_await core::run_blocking(std::move(job));
  } catch (const core::AppError& e) {
    core::log::error(kWatchedFileTasksTarget, "[Watcher] Task error: {}", e.message());
  }
  if (moved && *moved) co_return;
  // Not catalogued under the old name (or the move failed): the old rows go, the new name is imported.
  if (!moved) co_await handle_moved_away_path(old_path, library, directory_id);
  co_await import_watched_file(std::move(new_path), std::move(state), std::move(library), directory_id,
                               std::move(options));
}

asio::awaitable<void> schedule_music_index(fs::path path, db::LibraryHandle library, std::int64_t directory_id,
                                           bool removed, WatcherOptionsHandle options) {
  if (!removed) co_await watched_file_tasks_sleep_for(options->settle_wait);
  auto job = [library, directory_id, path, removed]() -> std::optional<std::string> {
    try {
      if (removed) {
        mark_music_track_unavailable(*library, path);
      } else if (directory_media_flags(*library, directory_id).show_music) {
        // Each event schedules its own job and a removal's job does not wait for a settling one, so
        // a file deleted while it was being indexed (or before) would stay available: look again
        // after indexing, and mark it as the removal would.
        std::error_code ec;
        if (fs::exists(path, ec)) music::index_music_track(*library, directory_id, path, false);
        if (path_is_gone(path)) mark_music_track_unavailable(*library, path);
      }
      return std::nullopt;
    } catch (const core::AppError& e) {
      return e.message();
    }
  };
  try {
    if (auto error = co_await core::run_blocking(std::move(job)))
      core::log::warn(kWatchedFileTasksTarget, "[Watcher] Music index error: {}", *error);
  } catch (const core::AppError&) {
    // a failed job is dropped
  }
}

}  // namespace tessara::services
