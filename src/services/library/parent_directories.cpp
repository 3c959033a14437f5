/*
 * Turns the immediate subfolders of a chosen folder into watched directories, and lists or ends
 * such groups. Adding runs as one blocking job: check the folder, list its subfolders, gather what
 * the open libraries already watch, register the new children, then open them to the asset scope
 * and hand them to the watcher. A parent has no row of its own in the queries here; listing and
 * removal find it through the parent_path of its children. Visibility checks run through all of
 * it, so that folders hidden from the caller are not revealed.
 */
#include "services/library/parent_directories.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/app_state.h"
#include "services/desktop/asset_scope.h"
#include "services/library/directory_removal.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::services {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder counts as a folder, while a broken link or an
// unreadable entry makes the call fail and counts as none.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last component as listed, or "Unknown" when it is not valid UTF-8.
std::string child_name(const fs::path& listed) {
  // Callers pass the path as listed, not the resolved one, so a link is named after itself and not
  // after its target.
  auto last = path_file_name(listed.native());
  if (last && is_valid_utf8(*last)) return std::string(*last);
  return "Unknown";
}

ParentFolderEntry parent_entry(const WatchDirectoryFields& f, const db::LibraryHandle& library) {
  return ParentFolderEntry{library, f.recursive, f.auto_tag, f.auto_age_detect, f.show_images, f.show_videos,
                           f.show_music};
}

// The checks come before any child is registered, so a refused request adds no rows. If
// registering throws partway, the later steps are skipped, also for the children already added:
// this call then neither opens them to the asset scope nor watches them.
core::Json add_parent_directory_blocking(core::AppState& state, const WatchDirectoryFields& fields,
                                         const DirectoryVisible& visible) {
  if (!fields.show_images && !fields.show_videos && !fields.show_music)
    throw core::AppError::bad_request("Select at least one media type for this directory");

  std::error_code ec;
  const fs::path canonical = fs::canonical(fields.path, ec);
  // A NUL byte would cut the path short at the system call.
  if (ec || fields.path.empty() || fields.path.find('\0') != std::string::npos)
    throw core::AppError::bad_request("Path does not exist: " + fields.path);
  if (!is_folder(canonical)) throw core::AppError::bad_request("Path is not a directory");

  // Listing the resolved folder keeps the children's paths under the same text that is stored as
  // their parent_path.
  const std::vector<fs::path> subfolders = list_subdirectories(canonical);
  if (subfolders.empty()) throw core::AppError::bad_request("No subdirectories found in the selected folder");

  const db::LibraryHandle library = select_library(*state.libraries, fields.library_id);
  const std::string parent_text = stored_path_text(canonical);
  ChildRegistration children =
      register_child_directories(library, state, subfolders, gather_watched_path_visibility(*state.libraries, visible),
                                 fields, parent_text, visible);

  // Done outside the watcher check, so new children are opened to the asset scope even when no
  // watcher exists.
  for (const auto& added : children.added) allow_asset_directory(state, added["path"].get<std::string>());

  if (auto* watcher = state.directory_watcher.get()) {
    // The library may have been unmounted while the children were made.
    const db::LibraryHandle current = select_library(*state.libraries, fields.library_id);
    for (const auto& added : children.added)
      watch_directory(**watcher, added["id"].get<std::int64_t>(), added["path"].get<std::string>(), fields.recursive,
                      current);
    register_parent_directory(**watcher, parent_text, parent_entry(fields, current));
  }

  core::Json reply = core::Json::object();
  // The counts are read before the two lists are moved into the reply; the order of these
  // statements matters.
  reply["message"] = fmt::format("Added {} directories, skipped {} existing", children.added.size(),
                                 children.skipped.size());
  reply["added"] = std::move(children.added);
  reply["skipped"] = std::move(children.skipped);
  return reply;
}

}  // namespace

std::vector<fs::path> list_subdirectories(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) throw core::AppError::internal("Failed to read directory: " + ec.message());
  std::vector<fs::path> out;
  // A failure partway through ends the listing and keeps the subfolders found so far; only a
  // folder that cannot be opened throws.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path listed = folder / it->path().filename();
    if (is_folder(listed)) out.push_back(std::move(listed));
  }
  // Path order; within one folder that is the byte order of the names.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

std::set<std::string> gather_watched_paths(const db::LibraryRegistry& registry) {
  std::set<std::string> out;
  // The empty check admits every row, and only the paths are taken from the result.
  for (const auto& watched : gather_watched_path_visibility(registry, {})) out.insert(watched.first);
  return out;
}

std::map<std::string, bool> gather_watched_path_visibility(const db::LibraryRegistry& registry,
                                                           const DirectoryVisible& visible) {
  std::map<std::string, bool> out;
  for (const auto& library : db::all_libraries(registry)) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    // An AppError partway also drops the rows already read from this library, because continue
    // skips the loop that adds them.
    try {
      auto conn = library->pool.get();
      auto st = conn->prepare("SELECT id, path FROM watch_directories");
      while (st.step()) {
        if (st.column_type(0) == db::ColumnType::Integer && st.column_type(1) == db::ColumnType::Text)
          rows.emplace_back(st.get<std::int64_t>(0), st.get<std::string>(1));
      }
    } catch (const core::AppError&) {
      continue;  // its folders are then not recognised as watched
    }
    // Asked once the connection is back: the check may read library.db itself.
    for (auto& [id, path] : rows) {
      // Several directories, in one library or in different ones, can share a path text. The flag
      // is true as soon as one of them is visible: a path watched by a hidden directory and a
      // visible one ends up true, whichever comes first. Once true, the check is not asked again
      // for that path.
      bool& seen = out.try_emplace(std::move(path), false).first->second;
      seen = seen || admits(visible, *library, id);
    }
  }
  return out;
}

ChildRegistration register_child_directories(const db::LibraryHandle& library, const core::AppState& state,
                                             const std::vector<fs::path>& subfolders, std::map<std::string, bool> seen,
                                             const WatchDirectoryFields& flags, const std::string& parent_text,
                                             const DirectoryVisible& visible) {
  ChildRegistration out;
  for (const fs::path& listed : subfolders) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(listed, ec);
    // The resolved path is what gets compared and stored; when resolving fails, the path as listed
    // stands in for it.
    const std::string text = stored_path_text(ec ? listed : canonical);
    // The set grows with each child, so a second subfolder resolving to the same folder (a link
    // beside its target) is skipped instead of failing on the unique path. A folder watched only
    // out of the caller's sight is passed over without a word.
    const auto [known, first_time] = seen.try_emplace(text, true);
    if (!first_time) {
      // If "b" is a link to its neighbour "a", "a" is added first and "b" then resolves to the
      // same text, so the path of "a" appears in added and again in skipped.
      if (known->second) out.skipped.push_back(text);
      continue;
    }
    // A child inside, or around, a recursively watched folder of the library would list its
    // files twice.
    std::unique_lock changing = lock_watched_folder_changes();
    // The lock taken above spans this check and the insert below. Without it, another thread
    // taking the same lock could add an overlapping folder between the two.
    if (auto overlap = overlapping_watched_directory(*library, text, flags.recursive, std::nullopt, visible)) {
      // Passed over without a word when it overlaps only folders out of sight: a second link to it
      // is passed over so too.
      if (overlap->path) out.skipped.push_back(text);
      // Corrects the true stored by try_emplace, so that a later link to this folder is reported
      // or passed over just as this one was.
      known->second = overlap->path.has_value();
      continue;
    }
    const std::string name = child_name(listed);
    const std::int64_t id = create_directory_database(library, state, text, name, flags, parent_text);
    // Released as soon as the row exists, so building the answer does not hold up other folder
    // changes. On the continue and throw paths the unique_lock releases itself.
    changing.unlock();
    core::Json added = core::Json::object();
    added["id"] = id;
    added["name"] = name;
    added["path"] = text;
    out.added.push_back(std::move(added));
  }
  return out;
}

boost::asio::awaitable<core::Json> add_parent_directory(std::shared_ptr<core::AppState> state,
                                                        WatchDirectoryFields fields, DirectoryVisible visible) {
  // The job owns the fields and the check and shares ownership of the state, so all three stay
  // alive while the coroutine is suspended.
  auto job = [state, fields = std::move(fields), visible = std::move(visible)] {
    return add_parent_directory_blocking(*state, fields, visible);
  };
  co_return co_await core::run_blocking(std::move(job));
}

// Reads the child rows once and folds them into one group per parent_path. The check is called
// without testing for an empty function, so unlike in remove_parent_directory it must be set.
std::vector<core::Json> query_parent_directories(const db::LibraryContext& library,
                                                 const std::function<bool(std::int64_t)>& visible) {
  struct Group {
    std::int64_t children = 0;
    bool recursive = false, auto_tag = false, auto_age_detect = false;
  };
  std::map<std::string, Group> groups;  // byte order of the parent path
  auto conn = library.pool.get();
  auto st = conn->prepare(
      "SELECT id, parent_path, recursive, auto_tag, auto_age_detect FROM watch_directories "
      "WHERE parent_path IS NOT NULL AND parent_path != ''");
  // Only the stepping is covered: errors from the pool or from prepare reach the caller, while a
  // DbError during the loop still returns the groups built so far.
  try {
    while (st.step()) {
      if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text) continue;
      // Comes before the group is created, so hidden children add nothing to the count or flags,
      // and a parent with hidden children alone gets no entry.
      if (!visible(st.get<std::int64_t>(0))) continue;
      // A flag column that is NULL or not an integer reads as false.
      auto flag = [&](int col) { return st.column_type(col) == db::ColumnType::Integer && st.get<std::int64_t>(col); };
      Group& g = groups[st.get<std::string>(1)];
      ++g.children;
      // Flags are combined with or: two kept children, one recursive and one not, give a
      // child_count of 2 and recursive true.
      g.recursive = g.recursive || flag(2);
      g.auto_tag = g.auto_tag || flag(3);
      g.auto_age_detect = g.auto_age_detect || flag(4);
    }
  } catch (const db::DbError&) {
    // A failure while stepping ends this library's rows.
  }
  std::vector<core::Json> out;
  for (const auto& [path, g] : groups) {
    core::Json parent = core::Json::object();
    parent["auto_age_detect"] = g.auto_age_detect;
    parent["auto_tag"] = g.auto_tag;
    parent["child_count"] = g.children;
    parent["library_id"] = library.uuid;
    parent["library_name"] = library.name;
    parent["path"] = path;
    parent["recursive"] = g.recursive;
    out.push_back(std::move(parent));
  }
  return out;
}

ParentRemoval remove_parent_directory(const core::AppState& state, const db::LibraryHandle& library,
                                      const std::string& path, bool remove_children,
                                      const std::function<bool(std::int64_t)>& visible) {
  ParentRemoval out;
  // Takes the connection as a parameter so that it serves both the visibility check and the
  // removal, which each use their own.
  auto child_ids = [&](db::Connection& conn) {
    std::vector<std::int64_t> ids;
    auto st = conn.prepare("SELECT id FROM watch_directories WHERE parent_path = ?1");
    st.bind(1, path);
    while (st.step()) {
      if (st.column_type(0) == db::ColumnType::Integer) ids.push_back(st.get<std::int64_t>(0));
    }
    return ids;
  };
  // A caller that may not see every child cannot end the watching of their parent.
  if (visible) {
    std::vector<std::int64_t> ids;
    {
      // The inner block returns the connection to the pool before the check runs, in case the
      // check needs one itself.
      auto conn = library->pool.get();
      ids = child_ids(*conn);
    }
    for (std::int64_t id : ids)
      if (!visible(id)) throw core::AppError::not_found("Directory not found");
  }
  auto* watcher = state.directory_watcher.get();
  // First, so the parent poller adds no child behind the removal's back (see parent_poller.cpp).
  if (watcher) unregister_parent_directory(**watcher, path);
  {
    auto conn = library->pool.get();
    if (remove_children) {
      // Read again because the earlier list exists only when a check was given, and the rows may
      // have changed since.
      const std::vector<std::int64_t> ids = child_ids(*conn);
      if (watcher) {
        // Every child's watch is ended before the first child's data is removed, so the two loops
        // should stay separate.
        for (std::int64_t id : ids) unwatch_directory(**watcher, library->uuid, id);
      }
      for (std::int64_t id : ids) {
        remove_directory_data(*library, id);
        // A directory database that cannot be deleted is logged and does not stop the others; its
        // row is still deleted below.
        try {
          db::retire_directory_db(library->directory_dbs, id);
        } catch (const core::AppError& e) {
          core::log::warn(kParentDirLogTarget, "[ParentDir] Failed to delete DB for dir {}: {}", id, e.message());
        }
      }
      // The rows go last. If removing a child's data throws, they are still there and the children
      // can still be found by their parent_path.
      out.removed = conn->execute("DELETE FROM watch_directories WHERE parent_path = ?1", path);
    } else {
      out.cleared = conn->execute("UPDATE watch_directories SET parent_path = NULL WHERE parent_path = ?1", path);
    }
  }
  return out;
}

// remove_children must be the value the removal was called with, since it picks the count the
// message shows. With false and 3 cleared rows the text is "Stopped watching parent directory (3
// directories kept)" and removed is 0.
core::Json parent_removal_reply(const ParentRemoval& result, bool remove_children) {
  core::Json reply = core::Json::object();
  reply["cleared"] = result.cleared;
  reply["message"] = remove_children
                         ? fmt::format("Removed parent directory and {} child directories", result.removed)
                         : fmt::format("Stopped watching parent directory ({} directories kept)", result.cleared);
  reply["removed"] = result.removed;
  return reply;
}

}  // namespace tessara::services
