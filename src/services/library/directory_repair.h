#pragma once
// Directory repair: re-points the file rows of files moved or renamed inside a watched folder
// behind the program's back, matching by file name, and removes the rows that can be neither
// confirmed nor re-pointed; and the sweep of thumbnail files no catalogued image names any more.
// Blocking; meant for the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/library.h"

namespace tessara::services {

// One image_files row as the repair reads it, all before any change.
struct RepairFileRow {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::string original_path;
  std::optional<std::string> curation_discarded_at;
};

// Every row of image_files in the statement's order; a row whose columns do not read as integer,
// integer, text and optional text is passed over. Throws DbError.
std::vector<RepairFileRow> read_repair_file_rows(db::Connection& conn);

// {"directory_id","files_on_disk","removed","repaired","valid"}. Throws NotFound "Directory not
// found", BadRequest "Directory path does not exist" (both before any change), the directory
// database's open error (Internal, its own text), "Connection pool error: {}", "Database error: {}"
// (earlier changes stay). The folder is walked following links; a link loop is entered once.
core::Json run_directory_repair(const db::LibraryContext& library, std::int64_t directory_id);

// Removes the ".webp" files of the library's thumbnails folder whose names no image of the library
// gives (its directory databases and its own library.db); returns how many went. When any
// directory database cannot be read nothing is removed and the sweep logs why.
std::int64_t sweep_orphan_thumbnails(const db::LibraryContext& library);

}  // namespace tessara::services
