// A watched directory's own database: its images, their files and their tags. The database is
// the directory, so image_files has no directory column; tag ids name rows of library.db's tags.
#include <array>
#include <string>

#include "db/schema.h"
#include "db/schema_shared.h"

namespace tessara::db {
namespace {

// Heads the images table, which directory_schema_sql() splices in directly after this line.
constexpr std::string_view kHeader = "-- Images in this directory\n";

// Follows the images table in the joined script; both tables here reference images(id), and their
// rows go with the image where foreign keys are enforced. IF NOT EXISTS leaves an existing table
// alone, so a column or CHECK edited here reaches new databases only, and older files need a
// matching migration.
constexpr std::string_view kFilesAndTags = R"sql(
CREATE TABLE IF NOT EXISTS image_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL UNIQUE,
    file_extension TEXT,
    file_exists INTEGER NOT NULL DEFAULT 1,
    file_status TEXT NOT NULL DEFAULT 'available' CHECK (file_status IN ('available', 'missing', 'drive_offline', 'unknown')),
    curation_original_path TEXT,
    curation_discarded_at TEXT,
    last_verified_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_image_files_image_id ON image_files(image_id);
CREATE INDEX IF NOT EXISTS idx_image_files_original_path ON image_files(original_path);

-- Tags of the images (tag_id names a tags row of library.db: no foreign key across databases)
CREATE TABLE IF NOT EXISTS image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_image_tags_tag_id ON image_tags(tag_id);
)sql";

// The size must match the entries: one too high, say 7, still compiles and leaves a blank
// migration at the end. Order matters as well, because the index on curation_discarded_at needs
// the column added by the step before it.
constexpr std::array<Migration, 6> kDirectoryMigrations{{
    {"Add index on image_files.file_status for directory DB",
     "CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);"},
    {"Add file_extension column and index to image_files", schema_sql::kFileExtensionMigration},
    {"Add curation original path to image_files", "ALTER TABLE image_files ADD COLUMN curation_original_path TEXT;"},
    {"Add curation discarded timestamp to image_files", "ALTER TABLE image_files ADD COLUMN curation_discarded_at TEXT;"},
    {"Index curation discard state",
     "CREATE INDEX IF NOT EXISTS idx_image_files_curation_discarded_at ON image_files(curation_discarded_at);"},
    {"Index import_source for grouped folder queries",
     "CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);"},
}};

// The expressions match the list's ORDER BY clauses exactly, which is what lets SQLite walk them.
constexpr std::string_view kListIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_list_date ON images(COALESCE(file_modified_at, created_at));
CREATE INDEX IF NOT EXISTS idx_images_list_filename ON images(LOWER(original_filename));
)sql";

}  // namespace

// Not part of init_directory_schema(), so the caller runs it separately, once the images table
// exists. A row without file_modified_at is indexed by its created_at.
void ensure_directory_list_indexes(Connection& conn) { conn.exec(kListIndexes); }

const std::string& directory_schema_sql() {
  // Joined on the first call only; C++ makes other threads wait for that initialisation.
  static const std::string sql =
      std::string(kHeader) + std::string(schema_sql::kImagesTable) + std::string(kFilesAndTags);
  return sql;
}

std::span<const Migration> directory_migrations() { return kDirectoryMigrations; }

void init_directory_schema(Connection& conn) {
  // The script comes first so that the migrations find their tables: on a new file, ALTER TABLE
  // image_files would otherwise fail.
  conn.exec(directory_schema_sql());
  run_migrations(conn, directory_migrations());
}

}  // namespace tessara::db
