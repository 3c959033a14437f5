/*
 * Two SQL texts that differ in how they bear being run again. The table script can run on every
 * open, because its statements skip whatever exists. The migration cannot: on a table that already
 * has the column, ALTER TABLE fails with "duplicate column name", which run_migrations rolls back
 * and records as applied. Its UPDATE lower-cases the path before matching, so Photo.JPG gives
 * 'jpg', while an ending not listed leaves NULL.
 */
#pragma once
// SQL shared by the two schemas: the images table of both kinds, and the file_extension
// migration both kinds carry.
#include <string_view>

namespace tessara::db::schema_sql {

// An existing images table is left as it is, so a column added here reaches older databases only
// through a migration. An index on such a column fails on a table still lacking it, since IF NOT
// EXISTS looks only at the index name. UNIQUE on file_hash refuses a second row with the same
// hash. rating needs NOT NULL beside its CHECK, because a CHECK lets NULL pass. AUTOINCREMENT
// keeps ids of deleted rows from being reused. created_at defaults to UTC text in whole seconds,
// while updated_at stays NULL until written.
inline constexpr std::string_view kImagesTable = R"sql(
CREATE TABLE IF NOT EXISTS images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT NOT NULL,
    original_filename TEXT,
    file_hash TEXT NOT NULL UNIQUE,
    perceptual_hash TEXT,
    width INTEGER,
    height INTEGER,
    file_size INTEGER,
    duration REAL,
    rating TEXT NOT NULL DEFAULT 'pg' CHECK (rating IN ('pg', 'pg13', 'r', 'x', 'xxx')),
    prompt TEXT,
    negative_prompt TEXT,
    model_name TEXT,
    sampler TEXT,
    seed TEXT,
    steps INTEGER,
    cfg_scale REAL,
    source_url TEXT,
    num_faces INTEGER,
    min_detected_age INTEGER,
    max_detected_age INTEGER,
    detected_ages TEXT,
    age_detection_data TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    import_source TEXT,
    view_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    file_created_at TEXT,
    file_modified_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_images_file_hash ON images(file_hash);
CREATE INDEX IF NOT EXISTS idx_images_perceptual_hash ON images(perceptual_hash);
CREATE INDEX IF NOT EXISTS idx_images_rating ON images(rating);
CREATE INDEX IF NOT EXISTS idx_images_is_favorite ON images(is_favorite);
CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);
CREATE INDEX IF NOT EXISTS idx_images_min_detected_age ON images(min_detected_age);
CREATE INDEX IF NOT EXISTS idx_images_max_detected_age ON images(max_detected_age);
CREATE INDEX IF NOT EXISTS idx_images_file_created_at ON images(file_created_at);
CREATE INDEX IF NOT EXISTS idx_images_file_modified_at ON images(file_modified_at);
)sql";

// Adds image_files.file_extension with its index and fills it from the path's ending.
inline constexpr std::string_view kFileExtensionMigration = R"sql(
ALTER TABLE image_files ADD COLUMN file_extension TEXT;
CREATE INDEX IF NOT EXISTS idx_image_files_file_extension ON image_files(file_extension);
UPDATE image_files SET file_extension = CASE
    WHEN lower(original_path) LIKE '%.png' THEN 'png'
    WHEN lower(original_path) LIKE '%.jpg' THEN 'jpg'
    WHEN lower(original_path) LIKE '%.jpeg' THEN 'jpeg'
    WHEN lower(original_path) LIKE '%.gif' THEN 'gif'
    WHEN lower(original_path) LIKE '%.webp' THEN 'webp'
    WHEN lower(original_path) LIKE '%.bmp' THEN 'bmp'
    WHEN lower(original_path) LIKE '%.tiff' THEN 'tiff'
    WHEN lower(original_path) LIKE '%.tif' THEN 'tif'
    WHEN lower(original_path) LIKE '%.webm' THEN 'webm'
    WHEN lower(original_path) LIKE '%.mp4' THEN 'mp4'
    WHEN lower(original_path) LIKE '%.mov' THEN 'mov'
    WHEN lower(original_path) LIKE '%.avi' THEN 'avi'
    WHEN lower(original_path) LIKE '%.mkv' THEN 'mkv'
    ELSE NULL
END
WHERE file_extension IS NULL;)sql";

}  // namespace tessara::db::schema_sql
