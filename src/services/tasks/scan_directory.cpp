/*
 * Walks a watched folder and feeds each file to the music index or the importer, then tidies the
 * catalogue and stores its counters. run_directory_scan drives it: walk_folder calls back for each
 * file, and the callback filters, imports and counts. One shared check for a removed directory
 * stops the walk and turns failures caused by the removal into a normal end. The path predicates
 * answer without a walk whether a scan would take a file, and share walk_enters_folder with the
 * walker so that both agree.
 */
#include "services/tasks/scan_directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core/app_error.h"
#include "core/log.h"
#include "core/time.h"
#include "db/directory_db.h"
#include "platform/system_folders.h"
#include "core/app_state.h"
#include "services/library/directory_stats.h"
#include "services/media/media_kinds.h"
#include "services/library/missing_files.h"
#include "services/music/music_artwork.h"
#include "services/music/music_index.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace fs = std::filesystem;
using core::AppError;

namespace {

constexpr std::string_view kFileTrackerTarget = "tessara_lib::services::file_tracker";

using FolderId = std::pair<dev_t, ino_t>;

// State of one walk_folder call. It holds references to the caller's arguments, so it must not
// outlive that call; `entered` is shared by all levels of the recursion.
struct ScanDirectoryWalker {
  bool recursive;
  const std::function<void(const fs::path&)>& visit;
  const LibraryRoots& library_roots;
  const std::function<bool()>& stop;
  std::set<FolderId> entered;

  void walk(const fs::path& folder) {
    // The listing is read in full before anything is visited, which allows sorting and closes the
    // folder before the walk goes deeper. A read error ends the list and keeps the entries already
    // collected.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      // The return leaves just this level. The levels above ask again before their next entry, so
      // `stop` has to keep answering true once it has.
      if (stop && stop()) return;
      struct stat st {};
      // stat, not lstat: links are followed; a dangling one fails here and is passed over.
      if (::stat(entry.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        visit(entry);
        continue;
      }
      if (!recursive) continue;
      if (!walk_enters_folder(st.st_dev, st.st_ino, library_roots)) continue;
      // insert reports false for a folder met before. With a link a/up that points at the root,
      // the root's pair is already in the set, so the link is skipped.
      if (!entered.insert({st.st_dev, st.st_ino}).second) continue;
      walk(entry);
    }
  }
};

db::DbPool scan_directory_open_directory_pool(const db::LibraryContext& library, std::int64_t directory_id) {
  try {
    return db::directory_db_pool(library.directory_dbs, directory_id);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(e.what());
  }
}

// Re-reads the tracks whose artwork lies outside the managed folder, then writes the marker.
void refresh_music_artwork(const db::LibraryContext& library, std::int64_t directory_id) {
  // The list is copied out so that this connection is back in the pool before the tracks are read
  // again.
  std::vector<std::pair<std::string, std::string>> tracks;
  {
    auto conn = library.pool.get();
    tracks = tracks_with_artwork(*conn, directory_id);
  }
  for (const auto& [path, artwork] : tracks) {
    if (music::is_managed_artwork_path(library.root, artwork)) continue;
    music::index_music_track(library, directory_id, path, false);
  }
  // Written last: if a track throws, the marker stays absent and the next scan refreshes again.
  music::write_artwork_version_marker(music::artwork_version_marker_path(library.root, directory_id));
}

// The counts come from the directory's own database, while the row they go into lives in the
// library's; the first connection is released before the second is taken.
void store_counters(const db::LibraryContext& library, std::int64_t directory_id) {
  db::DbPool pool = scan_directory_open_directory_pool(library, directory_id);
  std::int64_t images = 0, tagged = 0, favorites = 0;
  {
    auto conn = pool.get();
    images = count_images(*conn);
    tagged = count_tagged_images(*conn);
    favorites = count_favorite_images(*conn);
  }
  auto conn = library.pool.get();
  conn->execute(
      "UPDATE watch_directories SET last_scanned_at = ?1, image_count = ?2, tagged_count = ?3, "
      "favorited_count = ?4 WHERE id = ?5",
      core::rfc3339_now(), images, tagged, favorites, directory_id);
}

}  // namespace

void walk_folder(const fs::path& root, bool recursive, const std::function<void(const fs::path&)>& visit,
                 const LibraryRoots& library_roots, const std::function<bool()>& stop) {
  ScanDirectoryWalker walker{recursive, visit, library_roots, stop, {}};
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The root is recorded before the walk, so a link back to it is not entered. It is not put
  // through walk_enters_folder.
  walker.entered.insert({st.st_dev, st.st_ino});
  walker.walk(root);
}

// Compares whole components: /photos/dumpster/a.jpg matches, /photos/dumpster2/a.jpg does not.
// Components above the watched folder count too.
bool in_curation_folder(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == kCurationFolderName; });
}

bool walk_enters_folder(dev_t device, ino_t inode, const LibraryRoots& library_roots) {
  return !library_roots.contains(device, inode) && !platform::is_system_folder(device, inode);
}

bool within_walk_depth(const fs::path& folder, bool recursive, const fs::path& path) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    // A trailing separator of the folder ends its components.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  const auto below = std::count_if(p, path.end(), [](const fs::path& part) { return !part.empty(); });
  return below >= 1 && (recursive || below == 1);
}

bool walk_reaches_path(const fs::path& folder, bool recursive, const fs::path& path, const LibraryRoots& library_roots) {
  if (!within_walk_depth(folder, recursive, path)) return false;
  // The folders the walk would pass through on its way down, each as it would meet them.
  fs::path current = folder;
  const fs::path below = path.lexically_relative(folder);
  // The last component is the file and is not checked: for c/d.jpg below /a/b only /a/b/c is
  // looked at. The text check above has already made sure that `path` lies inside `folder`.
  for (auto part = below.begin(); part != below.end() && std::next(part) != below.end(); ++part) {
    current /= *part;
    // The first missing folder settles the answer as true without looking deeper. Any other stat
    // failure, such as denied access, answers false.
    struct stat st {};
    // A folder not made yet would be entered like any other once it is.
    if (::stat(current.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || !walk_enters_folder(st.st_dev, st.st_ino, library_roots)) return false;
  }
  return true;
}

bool scan_takes_path(const fs::path& folder, bool recursive, const fs::path& path, const LibraryRoots& library_roots) {
  return !in_curation_folder(path) && walk_reaches_path(folder, recursive, path, library_roots);
}

ScanCounts run_directory_scan(const core::AppState& state, const db::LibraryContext& library,
                              std::string_view directory_path, std::int64_t directory_id, bool recursive,
                              bool clean_deleted, bool fast_import, const ScanOptions& options) {
  // A directory removed while its scan runs (or waits) is no error: the scan ends at its next
  // file with one line, instead of failing every remaining file and then the task.
  bool removed = false;
  // Once true it stays true, so the info line is written a single time and the walk unwinds
  // through every level.
  auto directory_removed = [&] {
    if (!removed && library.directory_dbs.is_retired(directory_id)) {
      removed = true;
      core::log::info(kTaskQueueLogTarget, "[TaskQueue] Directory #{} was removed; its scan stops here", directory_id);
    }
    return removed;
  };
  // The std::function holds a copy of the lambda, but the copy refers to the same `removed`, so
  // the walk and the checks here share one answer.
  const std::function<bool()> stop_walk = directory_removed;
  if (directory_removed()) return {};
  const fs::path root{std::string(directory_path)};
  {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw AppError::bad_request(fmt::format("Directory does not exist: {}", directory_path));
  }
  DirectoryMediaFlags flags;
  try {
    flags = directory_media_flags(library, directory_id);
  } catch (const std::exception&) {
    // The failure may itself come from the removal, so that is asked before the error is passed
    // on. The later handlers follow the same pattern.
    if (directory_removed()) return {};
    throw;
  }
  bool refresh_artwork = false;
  if (flags.show_music) {
    std::error_code ec;
    // A missing marker means the artwork has not been refreshed yet. With the error code a failing
    // check does not throw and counts as missing.
    refresh_artwork = !fs::is_regular_file(music::artwork_version_marker_path(library.root, directory_id), ec);
  }

  ScanCounts counts;
  std::uint64_t music_failures = 0;
  const LibraryRoots library_roots = state.libraries ? LibraryRoots::of(*state.libraries) : LibraryRoots{};
  auto visit = [&](const fs::path& path) {
    // The walk does enter curation folders; their files are dropped here, before any counter
    // moves.
    if (in_curation_folder(path)) return;
    if (is_music_file(path)) {
      // Kinds the directory does not show are left before `found` is raised, so they appear in no
      // counter.
      if (!flags.show_music) return;
      ++counts.found;
      try {
        music::index_music_track(library, directory_id, path, refresh_artwork);
        ++counts.imported;
      } catch (const std::exception& e) {
        if (directory_removed()) return;
        core::log::warn(kFileTrackerTarget, "Music import error for {}: {}", path.string(), e.what());
        ++counts.errors;
        ++music_failures;
      }
      return;
    }
    if (!is_supported_media_file(path)) return;
    // Videos follow show_videos; every other supported file follows show_images.
    if (is_video_file(path) ? !flags.show_videos : !flags.show_images) return;
    ++counts.found;
    try {
      const ImportOutcome outcome =
          import_file(state, library, path.string(), directory_id, fast_import, options.import);
      switch (outcome.status) {
        case ImportStatus::Imported: ++counts.imported; break;
        case ImportStatus::Duplicate: ++counts.duplicates; break;
        case ImportStatus::Error: ++counts.errors; break;  // not a file (any more)
      }
    } catch (const std::exception& e) {
      // One bad file does not end the scan: it is logged and counted. A failure after the removal
      // is neither, so `found` can exceed the sum of the other counters.
      if (directory_removed()) return;
      core::log::warn(kFileTrackerTarget, "Import error for {}: {}", path.string(), e.what());
      ++counts.errors;
    }
  };
  walk_folder(root, recursive, visit, library_roots, stop_walk);
  if (directory_removed()) return counts;

  try {
    // A single failed track holds back the refresh and with it the marker, so the next scan tries
    // all the artwork again.
    if (refresh_artwork && music_failures == 0) refresh_music_artwork(library, directory_id);
    if (clean_deleted) {
      clean_missing_files(library, directory_id, options.mounts);
      mark_missing_music_tracks(library, directory_id);
    }
    // Runs after the clean-up so that the stored counts reflect the rows it took out.
    store_counters(library, directory_id);
  } catch (const std::exception&) {
    if (directory_removed()) return counts;
    throw;
  }

  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Scan complete{}: {} found, {} imported, {} duplicates, {} errors",
                  fast_import ? " (fast)" : "", counts.found, counts.imported, counts.duplicates, counts.errors);
  return counts;
}

void scan_directory_task_body(const AppStatePtr& state, const db::LibraryHandle& library,
                              const std::string& directory_path, std::int64_t directory_id, bool recursive,
                              bool clean_deleted, bool fast_import) {
  run_directory_scan(*state, *library, directory_path, directory_id, recursive, clean_deleted, fast_import);
}

}  // namespace tessara::services
