#pragma once
// The two database kinds: a library's library.db and one database per watched directory.
// Each has a script of CREATE ... IF NOT EXISTS statements, run on every open, and its own list of
// numbered migrations.
#include <span>
#include <string>

#include "db/migrations.h"
#include "db/sqlite.h"

namespace tessara::db {

// library.db: the schema script, then the 22 main migrations.
void init_library_schema(Connection& conn);
// A directory database: the schema script, then the 6 directory migrations.
void init_directory_schema(Connection& conn);

// Indexes on the image list's sort expressions (the date of the newest/oldest orders and the
// lower-cased file name), created when missing. They are a reading aid of this program, not part
// of the versioned schema: no schema_version row records them.
void ensure_directory_list_indexes(Connection& conn);

// Indexes for reading the task queue: its list in run order (the expression is the task list's
// ORDER BY rank, word for word), pending counts per type and the newest failures. A reading aid
// like the list indexes above, created when missing on every open of library.db.
void ensure_task_queue_read_indexes(Connection& conn);

const std::string& library_schema_sql();
const std::string& directory_schema_sql();
std::span<const Migration> library_migrations();
std::span<const Migration> directory_migrations();

}  // namespace tessara::db
