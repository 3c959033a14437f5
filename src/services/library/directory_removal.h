#pragma once
// Removing watched directories from a library: their registration, their own database, their
// music's availability and (unless kept) their thumbnails and share of the tag counts; and the
// removal of duplicate registrations of one folder. Media files on disk are never touched.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/library.h"

namespace tessara::services {

// Blocking. In one transaction of library.db: marks the directory's music tracks unavailable (the
// rows stay) and recomputes the artwork of the albums they served. Any failure rolls the whole
// change back and throws AppError ("Connection pool error: {}", "Database error: {}").
void remove_directory_data(const db::LibraryContext& library, std::int64_t directory_id);

// Blocking. {"deleted","image_count","images_removed"}. The callers have checked the ids and
// removed their watches. Per id in order: its database's image count, then (unless keep_images)
// its hashes and its tag use off the tag counts (never below 0), its music retired, its database
// files deleted and its row deleted; the thumbnails of all of them last. A directory without a
// database file is counted 0 and none is made for it. Throws "Connection pool error: {}", the
// music step's error or "Database error: {}"; directories before the failing one stay removed.
core::Json remove_watch_directories(const db::LibraryContext& library, const std::vector<std::int64_t>& directory_ids,
                                    bool keep_images);

// (path, id) of every watch_directories row, in the table's order. Throws "Connection pool error:
// {}", "Database error: {}".
std::vector<std::pair<std::string, std::int64_t>> list_directory_paths(const db::LibraryContext& library);

// Removes one registration (music retired, database files and row deleted; thumbnails and tag
// counts kept). Never throws; true only when the row was really deleted.
bool remove_duplicate_registration(const db::LibraryContext& library, std::int64_t directory_id);

// Removes every registration of a path the library holds more than once, keeping the lowest id;
// returns how many went. Throws "Connection pool error: {}", the music step's error, "Database
// error: {}" (earlier removals stay).
std::int64_t remove_same_library_duplicates(const db::LibraryContext& library);

}  // namespace tessara::services
