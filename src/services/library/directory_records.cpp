/*
 * Turns watch_directories rows into JSON and decides which of the resulting objects a caller
 * keeps. query_directories runs one statement per library and hands each row to
 * directory_record_from_row, while load_directory_detail fills a smaller object from its own
 * statement. Columns are read by position, so a SELECT list and its reader have to change
 * together. DirectoryFilter::keeps works on the finished JSON of either kind and so depends on the
 * key names written here.
 */
#include "services/library/directory_records.h"

#include <sys/stat.h>

#include <cmath>

#include "core/app_error.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"
#include "services/library/watch_directories.h"

namespace tessara::services {

namespace {

// The position of a column here is the index directory_record_from_row reads, from id at 0 to the
// music count at 20. A column added in the middle shifts every later index, so new ones are
// easiest to add at the end.
constexpr std::string_view kListSql =
    "SELECT id, path, name, enabled, recursive, auto_tag, auto_age_detect,\n"
    "                        last_scanned_at, created_at, public_access, show_images, show_videos,\n"
    "                        parent_path, metadata_format, family_safe, lan_visible,\n"
    "                        image_count, tagged_count, favorited_count, show_music,\n"
    "                        (SELECT COUNT(*) FROM music_tracks\n"
    "                         WHERE directory_id = watch_directories.id AND is_available = 1)\n"
    "                 FROM watch_directories";

// Without parent_path and the counters, the positions part from those of kListSql at index 12:
// metadata_format is column 12 here and 13 there.
constexpr std::string_view kDetailSql =
    "SELECT id, path, name, enabled, recursive, auto_tag, auto_age_detect,\n"
    "                    last_scanned_at, created_at, public_access, show_images, show_videos,\n"
    "                    metadata_format, family_safe, lan_visible, show_music\n"
    "             FROM watch_directories WHERE id = ?1";

// Only a null takes the default; a stored false stays false even when when_null is true.
bool flag_or(const db::Statement& st, int col, bool when_null) {
  auto v = st.get<std::optional<bool>>(col);
  return v.value_or(when_null);
}

std::int64_t directory_records_count_or_zero(const db::Statement& st, int col) {
  return st.get<std::optional<std::int64_t>>(col).value_or(0);
}

core::Json optional_text(const db::Statement& st, int col) {
  auto v = st.get<std::optional<std::string>>(col);
  return v ? core::Json(*v) : core::Json(nullptr);
}

// One list row; throws DbError when a column does not read as its type.
core::Json directory_record_from_row(const db::Statement& st, const std::string& library_uuid) {
  core::Json r = core::Json::object();
  const auto path = st.get<std::string>(1);
  const auto name = st.get<std::optional<std::string>>(2);
  r["id"] = st.get<std::int64_t>(0);
  r["enabled"] = st.get<bool>(3);
  r["recursive"] = st.get<bool>(4);
  r["auto_tag"] = st.get<bool>(5);
  r["auto_age_detect"] = st.get<bool>(6);
  r["last_scanned_at"] = optional_text(st, 7);
  r["created_at"] = optional_text(st, 8);
  // A null public_access counts as closed, whereas a null show_*, family_safe or lan_visible
  // counts as set. The detail uses the same defaults, so keeps judges both objects alike.
  r["public_access"] = flag_or(st, 9, false);
  r["show_images"] = flag_or(st, 10, true);
  r["show_videos"] = flag_or(st, 11, true);
  (void)st.get<std::optional<std::string>>(12);  // parent_path: selected, not shown
  r["metadata_format"] = st.get<std::optional<std::string>>(13).value_or("auto");
  r["family_safe"] = flag_or(st, 14, true);
  r["lan_visible"] = flag_or(st, 15, true);
  const std::int64_t images = directory_records_count_or_zero(st, 16);
  const std::int64_t tagged = directory_records_count_or_zero(st, 17);
  const std::int64_t favorited = directory_records_count_or_zero(st, 18);
  r["show_music"] = flag_or(st, 19, true);
  // COUNT(*) gives 0 rather than null when no track matches, so this column needs no fallback.
  r["music_count"] = st.get<std::int64_t>(20);
  r["image_count"] = images;
  r["tagged_count"] = tagged;
  r["favorited_count"] = favorited;
  r["tagged_pct"] = share_percent(tagged, images);
  r["favorited_pct"] = share_percent(favorited, images);
  // The fallback applies to a null name only; a stored empty name is shown as it is.
  r["name"] = name ? *name : fallback_directory_name(path);
  r["path_exists"] = path_exists_on_disk(path);
  r["path"] = path;
  r["library_id"] = library_uuid;
  r["uses_per_directory_db"] = true;
  return r;
}

// A missing key or a value that is not a boolean reads as false, so a filter that needs the flag
// drops such a record.
bool json_flag(const core::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The tests add up: with media_type Image and family_locked set, a record needs both show_images
// and family_safe. A default filter keeps everything.
bool DirectoryFilter::keeps(const core::Json& record) const {
  if (media_type) {
    const char* key = *media_type == DirectoryMediaType::Image   ? "show_images"
                      : *media_type == DirectoryMediaType::Video ? "show_videos"
                                                                 : "show_music";
    if (!json_flag(record, key)) return false;
  }
  if (family_locked && !json_flag(record, "family_safe")) return false;
  if (require_lan_visible && !json_flag(record, "lan_visible")) return false;
  if (require_public_access && !json_flag(record, "public_access")) return false;
  return true;
}

std::vector<core::Json> query_directories(const db::LibraryRegistry& registry,
                                          const std::optional<std::string>& library_id) {
  std::vector<db::LibraryHandle> libraries;
  if (library_id) {
    libraries.push_back(select_library(registry, library_id));
  } else {
    libraries = db::all_libraries(registry);
  }

  std::vector<core::Json> records;
  for (const auto& library : libraries) {
    auto conn = library->pool.get();
    // The prepare stands outside the try, so its failure leaves the function and the records
    // gathered from earlier libraries are not returned.
    auto st = conn->prepare(kListSql);
    try {
      while (st.step()) {
        // The record is complete before push_back runs, so a row that fails halfway through its
        // columns adds nothing, and stepping goes on with the next row.
        try {
          records.push_back(directory_record_from_row(st, library->uuid));
        } catch (const db::DbError&) {
          // A row that does not read as the expected types is left out.
        }
      }
    } catch (const db::DbError&) {
      // A failure while stepping (a database that stays busy) ends this library's rows.
    }
  }
  return records;
}

core::Json load_directory_detail(const db::LibraryContext& library, std::int64_t directory_id) {
  auto conn = library.pool.get();
  auto st = conn->prepare(kDetailSql);
  st.bind(1, directory_id);
  if (!st.step()) throw core::AppError::not_found("Directory not found");

  core::Json d = core::Json::object();
  const auto path = st.get<std::string>(1);
  d["id"] = st.get<std::int64_t>(0);
  d["path"] = path;
  // A missing name stays null in the detail; the list puts fallback_directory_name in its place.
  d["name"] = optional_text(st, 2);
  d["enabled"] = st.get<bool>(3);
  d["recursive"] = st.get<bool>(4);
  d["auto_tag"] = st.get<bool>(5);
  d["auto_age_detect"] = st.get<bool>(6);
  d["last_scanned_at"] = optional_text(st, 7);
  d["created_at"] = optional_text(st, 8);
  d["public_access"] = flag_or(st, 9, false);
  d["show_images"] = flag_or(st, 10, true);
  d["show_videos"] = flag_or(st, 11, true);
  d["metadata_format"] = st.get<std::optional<std::string>>(12).value_or("auto");
  d["family_safe"] = flag_or(st, 13, true);
  d["lan_visible"] = flag_or(st, 14, true);
  d["show_music"] = flag_or(st, 15, true);
  d["path_exists"] = path_exists_on_disk(path);
  return d;
}

// For 1 of 3, pct is 33.33..., times 10 rounds to 333, and dividing by 10 gives 33.3. The early
// return also keeps an empty directory from dividing by zero.
double share_percent(std::int64_t count, std::int64_t total) {
  if (total <= 0) return 0.0;
  const double pct = static_cast<double>(count) / static_cast<double>(total) * 100.0;
  return std::round(pct * 10.0) / 10.0;
}

std::string fallback_directory_name(const std::string& path) {
  auto last = path_file_name(path);
  if (last && is_valid_utf8(*last)) return std::string(*last);
  return path;
}

// Any failure of stat gives false, so a dangling link or a parent folder that may not be searched
// looks the same as a missing path.
bool path_exists_on_disk(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tessara::services
