#pragma once
// The watched directories as the directory routes show them: the records of the list (stored
// settings and counters, the music track count, shares, whether the folder is reachable) and the
// detail of one directory. Both read library.db only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/library.h"

namespace tessara::services {

enum class DirectoryMediaType { Image, Video, Music };

// Which records a caller keeps; a record is dropped at the first test it fails.
struct DirectoryFilter {
  std::optional<DirectoryMediaType> media_type;  // the show_* flag of that kind must be true
  bool family_locked = false;                    // family_safe must be true
  bool require_lan_visible = false;              // callers on the local network
  bool require_public_access = false;            // callers from anywhere else

  // Reads the record's (or detail's) flags.
  bool keeps(const core::Json& record) const;
};

// Blocking. The records of every open library (primary first) or of the one `library_id` selects
// ("primary", a uuid; not found "Library '{}' not found or not mounted"), in library order and then
// in the order each library returns them. Unreadable rows are skipped and a failure while stepping
// ends a library's rows quietly; a failed check-out or prepare throws ("Connection pool error: {}",
// "Database error: {}").
std::vector<core::Json> query_directories(const db::LibraryRegistry& registry,
                                          const std::optional<std::string>& library_id);

// Blocking. The detail object of one directory. Throws not found "Directory not found", or
// "Database error: {}" when a column cannot be read.
core::Json load_directory_detail(const db::LibraryContext& library, std::int64_t directory_id);

// c of n as a percentage with one decimal (halves away from zero); 0.0 when n is 0 or less.
double share_percent(std::int64_t count, std::int64_t total);

// The name shown for a directory without a stored one: the path's last component, or the whole
// path when it has none (a root, a path ending in "..") or that component is not valid UTF-8.
std::string fallback_directory_name(const std::string& path);

// Whether the file system reports metadata for the path (links followed).
bool path_exists_on_disk(const std::string& path);

}  // namespace tessara::services
