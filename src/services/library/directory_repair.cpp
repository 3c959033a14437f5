/*
 * Brings the file rows of one directory back into line with its folder, and clears thumbnails that
 * no image names. run_directory_repair indexes the folder by file name, loads the rows and settles
 * each one once: confirmed, re-pointed or removed, with the image going when its last file row
 * does. sweep_orphan_thumbnails is separate and gathers every known name before it unlinks
 * anything. Both work step by step without a surrounding transaction.
 */
#include "services/library/directory_repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "services/library/directory_maintenance.h"
#include "services/library/directory_stats.h"
#include "services/library/item_locator.h"
#include "services/media/media_kinds.h"
#include "services/media/thumbnails.h"
#include "services/metadata/text_decode.h"
#include "services/tasks/scan_directory.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;

// Asks only whether stat succeeds, so it serves for the folder and for single files; it does not
// look at the type.
bool directory_repair_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The media files under the folder that occur under one name only: name -> path. A name found
// twice is never used, since either file could be the one that moved.
std::unordered_map<std::string, std::string> unique_names_on_disk(const fs::path& root, bool recursive) {
  std::unordered_map<std::string, std::string> unique;
  // Remembers names already struck out. With three files named a.jpg, the first enters unique, the
  // second moves the name here, and the third stops at the check below instead of entering unique
  // again.
  std::unordered_set<std::string> repeated;
  walk_folder(root, recursive, [&](const fs::path& p) {
    // Files in a curation folder are left out, so a missing file's row is never re-pointed at one
    // of them.
    if (in_curation_folder(p) || !is_supported_media_file(p) || !is_regular(p)) return;
    // The lookup in run_directory_repair converts names the same way, so a name with invalid bytes
    // can still be matched. Both conversions have to stay alike.
    std::string name = from_utf8_lossy(p.filename().native());
    if (name.empty()) name = from_utf8_lossy(p.native());
    if (repeated.contains(name)) return;
    if (auto [it, inserted] = unique.try_emplace(std::move(name), from_utf8_lossy(p.native())); !inserted) {
      // The name is copied before the erase, which destroys the key that it->first refers to.
      repeated.insert(it->first);
      unique.erase(it);
    }
  });
  return unique;
}

// An empty result keeps a failed query apart from a real count of 0; the caller decides what it
// means.
std::optional<std::int64_t> try_count(db::Connection& conn, std::string_view sql, const auto&... args) {
  try {
    return conn.query_one<std::int64_t>(sql, args...);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The image row goes, and its thumbnail file unless the caller keeps it; a hash that cannot be
// read names no thumbnail.
void delete_image(db::Connection& conn, const fs::path& library_root, std::int64_t image_id, bool with_thumbnail) {
  // The hash is stored in the row, so the thumbnail has to be handled before the DELETE. A failure
  // here does not stop the row from going.
  if (with_thumbnail) {
    try {
      remove_thumbnail(library_root, image_file_hash(conn, image_id));
    } catch (const std::exception&) {
    }
  }
  conn.execute("DELETE FROM images WHERE id = ?1", image_id);
}

// Adds the thumbnail name of every image hash the database holds.
void add_thumbnail_names(db::Connection& conn, std::unordered_set<std::string>& known) {
  auto st = conn.prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL");
  while (st.step()) {
    if (st.column_type(0) != db::ColumnType::Text) continue;
    // The empty root drops out because only the file name is kept, which is what the sweep
    // compares with the names in the thumbnails folder.
    known.insert(thumbnail_path(fs::path(), st.get<std::string>(0)).filename().string());
  }
}

}  // namespace

std::vector<RepairFileRow> read_repair_file_rows(db::Connection& conn) {
  auto st = conn.prepare("SELECT id, image_id, original_path, curation_discarded_at FROM image_files");
  std::vector<RepairFileRow> rows;
  while (st.step()) {
    // SQLite keeps a type per stored value, not just per column, so every row is checked before it
    // is read.
    if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Integer ||
        st.column_type(2) != db::ColumnType::Text)
      continue;
    const auto discarded_type = st.column_type(3);
    if (discarded_type != db::ColumnType::Null && discarded_type != db::ColumnType::Text) continue;
    RepairFileRow row{st.get<std::int64_t>(0), st.get<std::int64_t>(1), st.get<std::string>(2), std::nullopt};
    if (discarded_type == db::ColumnType::Text) row.curation_discarded_at = st.get<std::string>(3);
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Json run_directory_repair(const db::LibraryContext& library, std::int64_t directory_id) {
  std::string folder;
  bool recursive = true;
  {
    // The block hands the connection back before the folder walk, which can take long.
    auto conn = library.pool.get();
    bool found = false;
    try {
      auto st = conn->prepare("SELECT path, recursive FROM watch_directories WHERE id = ?1");
      st.bind(1, directory_id);
      if (st.step()) {
        folder = st.get<std::string>(0);
        // A null recursive means a flat walk, despite the initial value of true. found is set
        // last, so a column that fails to read ends as "Directory not found".
        recursive = !st.is_null(1) && st.get<std::int64_t>(1) != 0;
        found = true;
      }
    } catch (const std::exception&) {
    }
    if (!found) throw core::AppError::not_found("Directory not found");
  }
  // This has to come before any row is judged: with the folder gone, for instance on an unmounted
  // drive, every file would look missing and its row would be removed.
  if (!directory_repair_readable(folder)) throw core::AppError::bad_request("Directory path does not exist");

  std::int64_t files_on_disk = 0;
  std::int64_t valid = 0;
  std::int64_t repaired = 0;
  std::int64_t removed = 0;
  {
    const auto unique = unique_names_on_disk(fs::path(folder), recursive);
    // Counts the names that occur once, not all files: two files named a.jpg add nothing to it.
    files_on_disk = static_cast<std::int64_t>(unique.size());

    db::DbPool pool = open_directory_pool(library, directory_id);
    auto conn = pool.get();
    for (const RepairFileRow& row : read_repair_file_rows(*conn)) {
      const fs::path original(row.original_path);
      // A row with a discard time skips this branch and is judged by whether its file exists, like
      // any other.
      if (!row.curation_discarded_at && in_curation_folder(original)) {
        // A file the dumpster holds without curation having put it there is no longer tracked.
        conn->execute("DELETE FROM image_files WHERE id = ?1", row.id);
        const auto left = try_count(*conn, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1", row.image_id);
        if (!left || *left == 0) delete_image(*conn, library.root, row.image_id, true);
        ++removed;
        continue;
      }
      if (directory_repair_readable(row.original_path)) {
        conn->execute("UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1", row.id);
        ++valid;
        continue;
      }
      // Only the file name is compared, not the folder or the content. A name that is empty or
      // occurs twice on disk finds no match, and the row is removed further down.
      const std::string name = from_utf8_lossy(original.filename().native());
      const auto match = name.empty() ? unique.end() : unique.find(name);
      if (match != unique.end()) {
        // Asked afresh for each row, so it sees re-pointings made earlier in this loop. If rows 4
        // and 9 both lost a file named a.jpg and one a.jpg remains on disk, row 4 is re-pointed to
        // it and row 9 then finds the path taken.
        const auto taken = try_count(*conn, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1 AND id != ?2",
                                     match->second, row.id);
        if (taken && *taken > 0) {
          // Another row already points at that file: this one is its duplicate. The thumbnail
          // stays, as the content is still shown by the other row's image.
          conn->execute("DELETE FROM image_files WHERE id = ?1", row.id);
          const auto left = try_count(*conn, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1", row.image_id);
          if (!left || *left == 0) delete_image(*conn, library.root, row.image_id, false);
          ++removed;
        } else {
          conn->execute(
              "UPDATE image_files SET original_path = ?1, file_exists = 1, file_status = 'available' WHERE id = ?2",
              match->second, row.id);
          ++repaired;
        }
        continue;
      }
      // Counted while the row still exists, hence the id exclusion; the branches above count after
      // their DELETE and need none.
      const auto others =
          try_count(*conn, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2", row.image_id, row.id);
      conn->execute("DELETE FROM image_files WHERE id = ?1", row.id);
      if (!others || *others == 0) delete_image(*conn, library.root, row.image_id, true);
      ++removed;
    }
  }

  core::Json out = core::Json::object();
  out["directory_id"] = directory_id;
  out["files_on_disk"] = files_on_disk;
  out["removed"] = removed;
  out["repaired"] = repaired;
  out["valid"] = valid;
  return out;
}

std::int64_t sweep_orphan_thumbnails(const db::LibraryContext& library) {
  const fs::path folder = thumbnails_dir(library.root);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;

  // Has to be complete before the first unlink, as a name missing from it marks a file as
  // orphaned.
  std::unordered_set<std::string> known;
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories())) {
    try {
      db::DbPool pool = db::directory_db_pool(library.directory_dbs, id);
      auto conn = pool.get();
      add_thumbnail_names(*conn, known);
    } catch (const std::exception& e) {
      // Without every database's names any file could be in use: removing nothing is the safe answer.
      core::log::warn(kDirectoriesLogTarget, "[Repair] Skipping orphan thumbnail sweep: directory #{} could not be read: {}",
                      id, e.what());
      return 0;
    }
  }
  try {
    auto conn = library.pool.get();
    add_thumbnail_names(*conn, known);
  } catch (const std::exception& e) {
    core::log::warn(kDirectoriesLogTarget, "[Repair] Skipping orphan thumbnail sweep: library database could not be read: {}",
                    e.what());
    return 0;
  }

  std::int64_t removed = 0;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = from_utf8_lossy(it->path().filename().native());
    // Files without the exact lower-case ending ".webp" are left alone, whoever put them there.
    if (!name.ends_with(".webp") || known.contains(name)) continue;
    // A file that cannot be unlinked is passed over and not counted, and the sweep goes on.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0)
    core::log::info(kDirectoriesLogTarget, "[Repair] Cleaned {} orphan thumbnails ({} known)", removed, known.size());
  return removed;
}

}  // namespace tessara::services
