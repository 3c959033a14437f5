/*
 * Turns a sparse set of changes into one UPDATE of the directory's row, then starts the follow-up
 * work. set_list decides which columns appear, and the order of its values has to match the
 * placeholders, with the id bound last. The connection is held only inside the inner block, so
 * track removal and task queuing begin after it has been given back. By then the new settings are
 * already stored.
 */
#include "services/library/directory_update.h"

#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "services/library/directory_removal.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"
#include "services/library/watch_directories.h"

namespace tessara::services {

namespace {

// The SET fragments in the fields' declaration order, with their values.
struct SetList {
  std::string fragments;
  std::vector<db::SqlValue> values;

  void add(std::string_view column, db::SqlValue value) {
    if (!fragments.empty()) fragments += ", ";
    fragments.append(column);
    fragments += " = ?";
    values.push_back(std::move(value));
  }
  // An absent flag adds nothing, while a present false is a change like any other. With enabled
  // false and show_music true, the fragments become "enabled = ?, show_music = ?" and the values 0
  // and 1.
  void add(std::string_view column, const std::optional<bool>& flag) {
    if (flag) add(column, db::SqlValue(static_cast<std::int64_t>(*flag ? 1 : 0)));
  }
};

SetList set_list(const DirectoryChanges& c) {
  SetList s;
  if (c.name) s.add("name", db::SqlValue(*c.name));
  s.add("enabled", c.enabled);
  s.add("recursive", c.recursive);
  s.add("auto_tag", c.auto_tag);
  s.add("auto_age_detect", c.auto_age_detect);
  s.add("public_access", c.public_access);
  s.add("show_images", c.show_images);
  s.add("show_videos", c.show_videos);
  s.add("show_music", c.show_music);
  s.add("family_safe", c.family_safe);
  s.add("lan_visible", c.lan_visible);
  return s;
}

bool given_true(const std::optional<bool>& v) { return v && *v; }

}  // namespace

core::Json apply_directory_update(const core::AppState& state, const db::LibraryContext& library,
                                  std::int64_t directory_id, const DirectoryChanges& changes,
                                  const DirectoryVisible& visible) {
  const bool shows_more =
      given_true(changes.show_images) || given_true(changes.show_videos) || given_true(changes.show_music);
  std::optional<std::pair<std::string, bool>> scan_target;
  // A folder that starts taking its subfolders must not take another watched folder's files. The
  // lock comes before a connection is held: whoever holds it may need one.
  std::unique_lock<std::mutex> changing;
  if (given_true(changes.recursive)) changing = lock_watched_folder_changes();
  {
    auto conn = library.pool.get();
    SetList set = set_list(changes);
    if (set.values.empty()) throw core::AppError::bad_request("No fields to update");
    // Appended only after the emptiness test, which the id would otherwise always pass. It fills
    // the last placeholder, the one in the WHERE clause.
    set.values.emplace_back(directory_id);

    if (changing) {
      auto row = conn->prepare_cached("SELECT path, recursive FROM watch_directories WHERE id = ?1");
      row.bind(1, directory_id);
      // A folder that is already recursive covers no new ground, so only a flat one is checked. An
      // unknown id falls through to the UPDATE, which changes no row and reports not found.
      if (row.step() && row.column_type(0) == db::ColumnType::Text && !row.get<bool>(1)) {
        const std::string path = row.get<std::string>(0);
        row.reset();
        if (auto overlapped = overlapping_watched_directory(library, path, true, directory_id, visible))
          throw directory_overlap_error(*overlapped);
      }
    }

    auto st = conn->prepare("UPDATE watch_directories SET " + set.fragments + " WHERE id = ?");
    st.bind_values(set.values);
    if (st.run() == 0) throw core::AppError::not_found("Directory not found");
    // Held across both the overlap check and the write, so that no other holder of the lock can
    // change the watched folders in between.
    if (changing) changing.unlock();

    if (shows_more) {
      // Read after the UPDATE, so the scan gets the recursive flag as this request left it.
      auto row = conn->prepare_cached("SELECT path, recursive FROM watch_directories WHERE id = ?1");
      row.bind(1, directory_id);
      if (!row.step()) throw db::Connection::no_rows_error();
      scan_target.emplace(row.get<std::string>(0), row.get<bool>(1));
    }
  }

  // An error here also keeps the scan below from being queued.
  if (changes.show_music && !*changes.show_music) remove_directory_data(library, directory_id);

  if (scan_target) {
    enqueue_task(state, kTaskScanDirectory,
                 directory_scan_payload(directory_id, scan_target->first, library.uuid, scan_target->second),
                 kDirectoryScanPriority, std::nullopt);
  }

  core::Json answer = core::Json::object();
  answer["id"] = directory_id;
  answer["updated"] = true;
  return answer;
}

}  // namespace tessara::services
