/*
 * Finds images without results and queues work for them on a timer. Each guardian coroutine waits,
 * checks the shared running flag and the add-on status, then hands its sweep to run_blocking,
 * since sweeps query databases. The tag sweep goes from library to watched directory to a bounded
 * portion of images, and keeps its place between sweeps in the cursors owned by tag_guardian. The
 * age sweep only selects directories and leaves the choice of images to queue_age_detection_tasks.
 * An AppError from a sweep is logged and the loop carries on.
 */
#include "services/tagging/guardians.h"

#include <array>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/media/media_kinds.h"
#include "services/tagging/sidecar_addons.h"
#include "services/tasks/complete_directory_imports.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_paths.h"
#include "services/tasks/task_queue_control.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace asio = boost::asio;

namespace {

struct WatchedDirectory {
  std::int64_t id = 0;
  std::string path;
  bool auto_tag = false;
};

std::vector<WatchedDirectory> enabled_directories(const db::LibraryContext& library) {
  auto conn = library.pool.get();
  auto st = conn->prepare("SELECT id, path, auto_tag FROM watch_directories WHERE enabled = 1");
  std::vector<WatchedDirectory> out;
  while (st.step()) {
    // A row of unexpected types is passed over.
    if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text ||
        st.column_type(2) != db::ColumnType::Integer)
      continue;
    out.push_back({st.get<std::int64_t>(0), st.get<std::string>(1), st.get<std::int64_t>(2) != 0});
  }
  return out;
}

struct GuardiansCandidate {
  std::int64_t image_id = 0;
  std::string path;
};

// The next portion of untagged images with an available file, after `after`, by image id.
// Returns the rows read (videos included) with the non-video candidates.
std::size_t read_candidates(db::Connection& conn, std::int64_t after, std::vector<GuardiansCandidate>& out,
                            std::int64_t& last_id) {
  // Built once per process. ?1 is the cursor and the extensions start at ?2, so three extensions
  // would give "?2, ?3, ?4"; the binding loop below must follow the same list. The image_tags join
  // keeps images with no tag at all, so one manual tag is enough to leave an image out.
  static const std::string sql = [] {
    std::string s =
        "SELECT i.id, if2.original_path FROM images i "
        "LEFT JOIN image_tags it ON i.id = it.image_id "
        "LEFT JOIN image_files if2 ON i.id = if2.image_id "
        "WHERE it.image_id IS NULL AND if2.file_exists = 1 AND COALESCE(if2.file_status, '') != 'drive_offline' "
        "AND i.id > ?1 AND lower(COALESCE(if2.file_extension, '')) NOT IN (";
    for (std::size_t i = 0; i < video_extensions().size(); ++i) s += (i ? ", ?" : "?") + std::to_string(i + 2);
    s += ") ORDER BY i.id LIMIT " + std::to_string(kTagSweepPortion);
    return s;
  }();
  auto st = conn.prepare(sql);
  st.bind(1, after);
  int index = 2;
  for (std::string_view ext : video_extensions()) st.bind(index++, ext);
  std::size_t rows = 0;
  while (st.step()) {
    // Counted before any row is dropped, because the caller compares this number with the portion
    // size to tell whether more rows may follow.
    ++rows;
    if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text) continue;
    GuardiansCandidate c{st.get<std::int64_t>(0), st.get<std::string>(1)};
    // Moved forward for videos too; otherwise a full portion consisting only of videos would be
    // read again on the next sweep.
    last_id = c.image_id;
    if (!is_video_file(c.path)) out.push_back(std::move(c));
  }
  return rows;
}

std::uint32_t queue_tag_tasks(const core::AppState& state, const db::LibraryContext& library,
                              const WatchedDirectory& dir, const std::vector<GuardiansCandidate>& candidates) {
  std::uint32_t queued = 0;
  for (const GuardiansCandidate& c : candidates) {
    core::Json payload = core::Json::object();
    payload["directory_id"] = dir.id;
    payload["directory_path"] = dir.path;
    payload["image_id"] = c.image_id;
    payload["image_path"] = c.path;
    payload["library_id"] = library.uuid;
    // A task that cannot be enqueued is logged and skipped, so the rest of the portion still goes
    // in. The cursor has already been updated by then, so after a full portion that image waits
    // until the walk starts over.
    try {
      if (enqueue_task(state, kTaskTag, payload, 0, c.image_id)) ++queued;
    } catch (const core::AppError& e) {
      core::log::warn(kTaskQueueLogTarget, "[TagGuardian] Failed to enqueue tag task for image #{}: {}", c.image_id,
                      e.display());
    }
  }
  return queued;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Reads and writes cursors without a lock, so one map must not be used by two sweeps at once;
// tag_guardian awaits each sweep before starting the next.
std::uint32_t tag_guardian_sweep(const core::AppState& state, TagSweepCursors& cursors, const MountRoots& mounts) {
  std::uint32_t count = 0;
  for (const db::LibraryHandle& library : db::all_libraries(*state.libraries)) {
    for (const WatchedDirectory& dir : enabled_directories(*library)) {
      if (!dir.auto_tag) continue;
      if (!path_or_ancestor_exists(dir.path, mounts)) continue;
      // The optional lets the connection outlive the try block. A directory whose database cannot
      // be opened is skipped, while an error from the query itself ends the sweep.
      std::optional<db::PooledConnection> conn;
      try {
        conn.emplace(db::directory_db_pool(library->directory_dbs, dir.id).get());
      } catch (const core::AppError&) {
        continue;
      }
      const auto key = std::make_pair(library->uuid, dir.id);
      auto cursor = cursors.find(key);
      std::int64_t last_id = cursor == cursors.end() ? 0 : cursor->second;
      std::vector<GuardiansCandidate> candidates;
      // last_id is passed twice, by value as the starting point and by reference as the output, so
      // updating it does not disturb the bound parameter.
      const std::size_t rows = read_candidates(**conn, last_id, candidates, last_id);
      conn.reset();
      // A full 50 rows ending at image 120 stores 120, so the next sweep asks for ids above 120.
      // If that yields 12 rows, the cursor is erased and the sweep after it starts from 0.
      if (rows < static_cast<std::size_t>(kTagSweepPortion))
        cursors.erase(key);
      else
        cursors[key] = last_id;
      count += queue_tag_tasks(state, *library, dir, candidates);
    }
  }
  return count;
}

void age_guardian_sweep(const core::AppState& state) {
  for (const db::LibraryHandle& library : db::all_libraries(*state.libraries)) {
    // The ids are collected first, and the inner block ends the statement and its connection
    // before queue_age_detection_tasks is called for the same library.
    std::vector<std::int64_t> ids;
    {
      auto conn = library->pool.get();
      auto st = conn->prepare("SELECT id FROM watch_directories WHERE enabled = 1 AND auto_age_detect = 1");
      while (st.step())
        if (st.column_type(0) == db::ColumnType::Integer) ids.push_back(st.get<std::int64_t>(0));
    }
    for (std::int64_t id : ids) queue_age_detection_tasks(state, *library, id);
  }
}

asio::awaitable<void> tag_guardian(std::shared_ptr<core::AppState> state, std::shared_ptr<std::atomic<bool>> running,
                                   GuardianTimings timings) {
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Tag guardian started");
  auto cursors = std::make_shared<TagSweepCursors>();
  for (;;) {
    co_await sleep_for(timings.tag_wait);
    // The flag is read only after a wait, so clearing it takes effect up to one tag_wait later,
    // plus the time of a sweep in progress.
    if (!running->load()) {
      core::log::info(kTaskQueueLogTarget, "[TaskQueue] Tag guardian stopped");
      co_return;
    }
    if (!sidecar_addon_status(*state, kAutoTaggerAddonId).running) {
      core::log::debug(kTaskQueueLogTarget, "[TagGuardian] auto-tagger addon not running, skipping sweep");
      continue;
    }
    auto sweep = [state, cursors] { return tag_guardian_sweep(*state, *cursors); };
    std::uint32_t count = 0;
    try {
      count = co_await core::run_blocking(sweep);
    } catch (const core::AppError& e) {
      core::log::error(kTaskQueueLogTarget, "[TaskQueue] Tag guardian error: {}", e.display());
      continue;
    }
    if (count > 0) {
      core::log::info(kTaskQueueLogTarget, "[TagGuardian] Queued {} tag tasks for untagged images", count);
      state->task_queue->task_wakeup->notify_all();
    }
  }
}

asio::awaitable<void> age_guardian(std::shared_ptr<core::AppState> state, std::shared_ptr<std::atomic<bool>> running,
                                   GuardianTimings timings) {
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Age guardian started");
  co_await sleep_for(timings.age_first_wait);
  for (;;) {
    if (!running->load()) {
      core::log::info(kTaskQueueLogTarget, "[TaskQueue] Age guardian stopped");
      co_return;
    }
    // A stopped add-on skips only the sweep; the wait at the end of the loop still runs, which
    // keeps it from spinning.
    if (sidecar_addon_status(*state, kAgeDetectorAddonId).running) {
      auto sweep = [state] { age_guardian_sweep(*state); };
      try {
        co_await core::run_blocking(sweep);
      } catch (const core::AppError& e) {
        core::log::error(kTaskQueueLogTarget, "[TaskQueue] Age guardian error: {}", e.display());
      }
    }
    co_await sleep_for(timings.age_wait);
  }
}

}  // namespace tessara::services
