#pragma once
// Pointing a watched directory at the folder it was moved to: the stored file paths of its own
// database and its row are rewritten from the old folder to the new one, and its watch follows.
// Nothing is imported again: items are keyed by ids and hashes.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "db/library.h"
#include "services/library/item_locator.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// Blocking. The checks of a new folder: its canonical form's stored text. Throws BadRequest "New
// path does not exist: {}" or "New path is not a directory: {}" (the path as sent).
std::string canonical_new_path(const std::string& new_path);

// Blocking. In one transaction of the directory database, every original_path that begins with
// `old_path` + "/" gets `new_path` + "/" in place of that prefix (a trailing "/" is not doubled).
// The prefix is compared literally, byte for byte: no wildcard, no case folding. Returns the number
// of rows rewritten; throws the DbError of a failing statement, with nothing changed.
std::int64_t rewrite_file_prefixes(db::Connection& dir_conn, const std::string& old_path,
                                   const std::string& new_path);

// Blocking. Moves the directory to `new_path_text` (a stored path text) and answers
// {"directory_id","files_updated","message","new_path","old_path"}. The file paths are rewritten
// before the row, so a move that failed in either step is finished by sending it again. Throws
// NotFound "Directory not found", BadRequest "Another directory already uses this path",
// the overlap refusal of directory_overlap_error (one `visible` refuses is not named),
// "Connection pool error: {}", "Database error: {}", or the directory database's open failure.
core::Json move_directory_path(const db::LibraryHandle& library, const core::AppState& state,
                               std::int64_t directory_id, const std::string& new_path_text,
                               const DirectoryVisible& visible = {});

}  // namespace tessara::services
