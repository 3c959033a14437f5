#include "services/watcher/watch_events.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "core/app_state.h"
#include "services/library/directory_stats.h"
#include "services/library/import_failure.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"
#include "services/watcher/directory_watcher.h"
#include "services/watcher/watched_file_tasks.h"

namespace tessara::services {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::WatchEventKind;
using platform::WatchModifyKind;
using platform::WatchRenameMode;

namespace {

constexpr auto kWatchEventsTarget = kWatcherLogTarget;

enum class Case { Created, RenameTo, RenameFrom, Renamed, Modified, Removed, Other };

Case classify(const platform::WatchEvent& e) {
  switch (e.kind) {
    case WatchEventKind::Create: return Case::Created;
    case WatchEventKind::Remove: return Case::Removed;
    case WatchEventKind::Modify:
      if (e.modify != WatchModifyKind::Name) return Case::Modified;
      if (e.rename == WatchRenameMode::To) return Case::RenameTo;
      if (e.rename == WatchRenameMode::From) return Case::RenameFrom;
      // Both names in one event: the watch pairs them only inside one directory's tree.
      if (e.rename == WatchRenameMode::Both && e.paths.size() == 2) return Case::Renamed;
      return Case::Modified;
    default: return Case::Other;
  }
}

// Our own work files beside media (".tessara-adjust-…", ".tessara-backup-…", ".tessara-move-…").
bool is_work_file(const fs::path& path) { return path.filename().string().rfind(".tessara-", 0) == 0; }

// A regular media file whose kind the directory shows. The metadata read follows links, and the
// path itself must not be a link.
bool passes_media_test(const fs::path& path, const DirectoryMediaFlags& flags) {
  struct stat lst {}, st {};
  if (::lstat(path.c_str(), &lst) != 0 || ::stat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(lst.st_mode) || !S_ISREG(st.st_mode)) return false;
  if (!is_supported_media_file(path)) return false;
  return is_video_file(path) ? flags.show_videos : flags.show_images;
}

std::string watch_events_path_text(const fs::path& p) { return from_utf8_lossy(p.native()); }

template <class Task>
void start(const WatchContext& context, Task task) {
  asio::co_spawn(context.executor, std::move(task), asio::detached);
}

}  // namespace

void watch_event_handler(const WatchContext& context, const platform::WatchReport& report) {
  auto state = context.state.lock();
  if (!state) return;
  const std::int64_t id = context.directory_id;

  if (const auto* error = std::get_if<platform::WatchError>(&report)) {
    core::log::error(kWatchEventsTarget, "[Watcher] Error in directory {}: {}", id, error->message);
    // Events were lost: a scan of the whole directory finds what they would have told.
    if (error->overflow)
      queue_reconciliation_scan(*state, WatchTarget{id, context.path, context.recursive, context.library}, false);
    return;
  }
  const auto& event = std::get<platform::WatchEvent>(report);

  // The program's own data folder (thumbnails, databases) is never taken in.
  std::vector<fs::path> paths;
  for (const auto& p : event.paths)
    if (!is_library_root_path(*state, context.path, p)) paths.push_back(p);
  if (paths.size() != event.paths.size() && paths.empty()) return;

  DirectoryMediaFlags flags;
  try {
    flags = directory_media_flags(*context.library, id);
  } catch (const core::AppError& e) {
    if (!is_passing_failure(e)) {
      core::log::warn(kWatchEventsTarget, "[Watcher] Cannot read directory media settings: {}", e.message());
      return;
    }
    // Dropping the event would lose its files for good (nothing looks at them again before the
    // next scan). Every kind passes here: each task reads the flags again, and an import whose
    // read keeps failing is retried until it passes.
    core::log::warn(kWatchEventsTarget,
                    "[Watcher] Cannot read directory media settings yet, the event's tasks read them: {}", e.message());
    flags = DirectoryMediaFlags{true, true, true};
  }

  Case c = classify(event);
  if (c == Case::Renamed && paths.size() != 2) c = Case::Modified;

  if (flags.show_music) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto& p = paths[i];
      if (!is_music_file(p) || in_dumpster(p)) continue;
      // Of a rename's two names, the old one went away.
      const bool removed = c == Case::Removed || c == Case::RenameFrom || (c == Case::Renamed && i == 0);
      start(context, schedule_music_index(p, context.library, id, removed, context.options));
    }
  }

  switch (c) {
    case Case::Created:
    case Case::RenameTo:
    case Case::Modified:
      for (const auto& p : paths) {
        if (in_dumpster(p) || !passes_media_test(p, flags)) continue;
        if (c == Case::Modified)
          start(context, import_if_untracked(watch_events_path_text(p), context.library, state, id, context.options));
        else
          start(context, import_watched_file(watch_events_path_text(p), state, context.library, id, context.options));
      }
      break;
    case Case::RenameFrom:
      for (const auto& p : paths) start(context, handle_moved_away_path(watch_events_path_text(p), context.library, id));
      break;
    case Case::Removed:
      for (const auto& p : paths) start(context, handle_removed_path(watch_events_path_text(p), context.library, id));
      break;
    case Case::Renamed: {
      const fs::path& from = paths[0];
      const fs::path& to = paths[1];
      // Replacing a file in place (the adjust job's exchange) swaps the live name with a work
      // name: the item keeps its row, and the job that owns the work file updates it.
      if (is_work_file(to)) break;
      if (is_work_file(from)) {
        if (!in_dumpster(to) && passes_media_test(to, flags))
          start(context, import_if_untracked(watch_events_path_text(to), context.library, state, id, context.options));
        break;
      }
      if (!in_dumpster(to) && passes_media_test(to, flags))
        start(context, handle_renamed_path(watch_events_path_text(from), watch_events_path_text(to), state, context.library, id,
                                           context.options));
      else
        start(context, handle_moved_away_path(watch_events_path_text(from), context.library, id));
      break;
    }
    case Case::Other: break;
  }
}

}  // namespace tessara::services
