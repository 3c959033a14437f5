/*
 * Manages auxiliary libraries in two places that must be kept apart: the mounted_libraries table
 * in the primary database, which remembers them, and the LibraryRegistry, which holds those open
 * now. Adding writes the table and then the registry, mounting opens a remembered library,
 * unmounting touches only the registry, and removing clears both. The primary library has no need
 * of a table row: its entry is built from its context, and requests that would unmount, remove or
 * change it are refused.
 */
#include "services/library/mounted_libraries.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/settings.h"
#include "db/sqlite.h"

namespace tessara::services {
namespace fs = std::filesystem;

namespace {

// Shared by the path test, the uuid test before opening and the uuid test after it, so all three
// refusals read the same.
constexpr const char* kPrimaryRefused = "Cannot register the primary library as an auxiliary library";

// A failing count shows as 0, so one unreadable table does not spoil a whole listing.
std::int64_t mounted_libraries_count_or_zero(db::Connection& conn, std::string_view sql) {
  try {
    return conn.query_one<std::int64_t>(sql);
  } catch (const core::AppError&) {
    return 0;
  }
}

// The error_code overload keeps a lookup failure from throwing. Links are followed, so a dangling
// one does not exist.
bool mounted_libraries_path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The absolute form with links in the existing part resolved and "." / ".." folded, for a folder
// that may not exist yet.
fs::path canonical_form(const std::string& text) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(text), ec);
  // If the path cannot be made absolute or resolved, it is only tidied as text, so the caller
  // always gets a path to compare and store.
  if (ec) return fs::path(text).lexically_normal();
  // With /data present and /data/lib missing, "/data/lib/../photos/" becomes "/data/photos/" here
  // and "/data/photos" after the separator is dropped below.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator of a missing tail; compare and store without it.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
    resolved = resolved.parent_path();
  return resolved;
}

// The uuid a folder's settings.json already carries, read without creating anything.
std::optional<std::string> stored_library_uuid(const fs::path& root) {
  try {
    const core::Json settings = core::read_settings_or_empty(root);
    // Settings that are not an object, lack the key or hold a uuid that is not text give nullopt,
    // and refuse_primary_folder then has only the path to go by.
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find("library_uuid");
    if (it != settings.end() && it->is_string()) return it->get<std::string>();
  } catch (...) {
    // An unreadable file holds no uuid we could compare.
  }
  return std::nullopt;
}

// The data directory in any spelling, or a copy of it carrying the primary's uuid.
void refuse_primary_folder(const db::LibraryRegistry& registry, const fs::path& canonical) {
  const db::LibraryContext& primary = *registry.primary();
  std::error_code ec;
  // The primary root is resolved like the candidate; otherwise a link or a different spelling of
  // the same folder would compare as different.
  fs::path primary_root = fs::weakly_canonical(fs::absolute(primary.root), ec);
  if (ec) primary_root = primary.root.lexically_normal();
  if (canonical == primary_root) throw core::AppError::bad_request(kPrimaryRefused);
  // The uuid is what the registry and the table identify a library by, so a copied data directory
  // would clash with the primary even at another path.
  if (auto uuid = stored_library_uuid(canonical); uuid && *uuid == primary.uuid)
    throw core::AppError::bad_request(kPrimaryRefused);
}

// The fixed flags hold because the primary is open for as long as it can answer. It has no row, so
// created_at and last_mounted_at are left out.
core::Json primary_entry(const db::LibraryContext& primary) {
  return core::Json{{"accessible", true},
                    {"auto_mount", true},
                    {"is_primary", true},
                    {"mounted", true},
                    {"name", primary.name},
                    {"path", primary.root.string()},
                    {"stats", library_summary_counts(primary)},
                    {"uuid", primary.uuid}};
}

// One row of mounted_libraries, without mount_order, which matters only for sorting in SQL.
struct LibraryRow {
  std::string uuid;
  std::string name;
  std::string path;
  bool auto_mount = true;
  std::optional<std::string> last_mounted_at;
  std::string created_at;
};

// mounted_libraries_read_row picks columns by position, so a change in this order must be repeated
// there. Position 4, mount_order, is selected but not read. Callers append their own WHERE or
// ORDER BY.
constexpr const char* kRowColumns =
    "SELECT uuid, name, path, auto_mount, mount_order, last_mounted_at, created_at FROM mounted_libraries";

std::optional<LibraryRow> mounted_libraries_read_row(const db::Statement& st) {
  using db::ColumnType;
  // A row without text for uuid, name and path cannot be described. It is left out of
  // list_libraries and reads as not found in get_library.
  if (st.column_type(0) != ColumnType::Text || st.column_type(1) != ColumnType::Text ||
      st.column_type(2) != ColumnType::Text)
    return std::nullopt;
  LibraryRow row;
  row.uuid = st.get<std::string>(0);
  row.name = st.get<std::string>(1);
  row.path = st.get<std::string>(2);
  // NULL counts as off and any number other than 0 as on.
  row.auto_mount = !st.is_null(3) && st.get<std::int64_t>(3) != 0;
  if (!st.is_null(5)) row.last_mounted_at = st.get<std::string>(5);
  if (!st.is_null(6)) row.created_at = st.get<std::string>(6);
  return row;
}

core::Json row_entry(const db::LibraryRegistry& registry, const LibraryRow& row) {
  // "mounted" comes from the registry and "accessible" from the disk, so a library can be either
  // without the other, such as a known folder that has not been mounted.
  const bool mounted = db::is_known_library(registry, row.uuid);
  // Stays null for a library that is not mounted, is no longer in the registry at the second
  // lookup, or cannot be counted; the entry itself is still returned.
  core::Json stats = nullptr;
  if (mounted) {
    if (auto library = db::library_context(registry, row.uuid)) {
      try {
        stats = library_summary_counts(**library);
      } catch (const core::AppError&) {
        stats = nullptr;
      }
    }
  }
  return core::Json{{"accessible", mounted_libraries_path_exists(row.path)},
                    {"auto_mount", row.auto_mount},
                    {"created_at", row.created_at},
                    {"is_primary", false},
                    {"last_mounted_at", row.last_mounted_at ? core::Json(*row.last_mounted_at) : core::Json(nullptr)},
                    {"mounted", mounted},
                    {"name", row.name},
                    {"path", row.path},
                    {"stats", std::move(stats)},
                    {"uuid", row.uuid}};
}

db::LibraryContext create_library(const fs::path& root, const std::string& name) {
  try {
    std::error_code ec;
    // An existing folder is not an error for create_directories, so a library can also be created
    // in a folder that is already there.
    fs::create_directories(root, ec);
    if (ec) throw core::app_error_from_io(ec);
    return db::open_library(root, name);
  } catch (const core::AppError& e) {
    // Folder and database failures both arrive as AppError and leave with the same prefix.
    throw core::AppError::internal(fmt::format("Failed to create library: {}", e.message()));
  }
}

db::LibraryContext open_existing_library(const fs::path& root, const std::string& requested, const std::string& name) {
  std::error_code ec;
  // Both checks come before open_library, which create_library also uses to make new libraries:
  // without them a mistyped path could be opened as a new one. The messages quote the path as the
  // caller wrote it, not its resolved form.
  if (!fs::exists(fs::status(root, ec)))
    throw core::AppError::bad_request(fmt::format("Path does not exist: {}", requested));
  if (!fs::exists(fs::symlink_status(root / "library.db", ec)))
    throw core::AppError::bad_request(fmt::format("No library.db found at: {}", requested));
  try {
    return db::open_library(root, name);
  } catch (const core::AppError& e) {
    throw core::AppError::internal(fmt::format("Failed to open library: {}", e.message()));
  }
}

}  // namespace

// total_images adds up the image_count stored with each watched directory instead of counting
// image rows; COALESCE turns the NULL sum of an empty table into 0.
core::Json library_summary_counts(const db::LibraryContext& library) {
  auto conn = library.pool.get();
  return core::Json{
      {"directories", mounted_libraries_count_or_zero(*conn, "SELECT COUNT(*) FROM watch_directories")},
      {"tags", mounted_libraries_count_or_zero(*conn, "SELECT COUNT(*) FROM tags")},
      {"total_images", mounted_libraries_count_or_zero(*conn, "SELECT COALESCE(SUM(image_count), 0) FROM watch_directories")}};
}

// The primary answers to two names, the fixed id and its own uuid, and both must be caught
// wherever it gets special treatment.
bool names_primary_library(const db::LibraryRegistry& registry, std::string_view uuid) {
  return uuid == db::kPrimaryLibraryId || uuid == registry.primary()->uuid;
}

core::Json list_libraries(const db::LibraryRegistry& registry) {
  const db::LibraryContext& primary = *registry.primary();
  core::Json entries = core::Json::array();
  // Rows are held in memory because row_entry may open other libraries' connections, which should
  // not happen while the statement is still running.
  std::vector<LibraryRow> rows;
  {
    auto conn = primary.pool.get();
    entries.push_back(primary_entry(primary));
    auto st = conn->prepare(std::string(kRowColumns) + " ORDER BY mount_order, created_at");
    try {
      while (st.step())
        if (auto row = mounted_libraries_read_row(st)) rows.push_back(std::move(*row));
    } catch (const db::DbError&) {
      // Rows read before a failing step are still listed.
    }
  }  // the connection goes back before the mounted libraries' own pools are used
  for (const auto& row : rows) entries.push_back(row_entry(registry, row));
  return core::Json{{"libraries", std::move(entries)}};
}

core::Json get_library(const db::LibraryRegistry& registry, std::string_view uuid) {
  // Answered before the table is read, since the primary would not be found there.
  if (names_primary_library(registry, uuid)) return primary_entry(*registry.primary());
  std::optional<LibraryRow> row;
  {
    auto conn = registry.primary()->pool.get();
    auto st = conn->prepare(std::string(kRowColumns) + " WHERE uuid = ?1");
    st.bind(1, uuid);
    // A row that cannot be read leaves the optional empty, just like no row at all.
    if (st.step()) row = mounted_libraries_read_row(st);
  }
  if (!row) throw core::AppError::not_found(fmt::format("Library '{}' not found", uuid));
  return row_entry(registry, *row);
}

core::Json add_library(db::LibraryRegistry& registry, const AddLibraryRequest& request) {
  // Everything after this uses the resolved path, which is also the one stored, so a relative path
  // does not depend on the working directory later.
  const fs::path root = canonical_form(request.path);
  // Must come before the library is opened or created, so that a refused request leaves the
  // primary's folder untouched.
  refuse_primary_folder(registry, root);

  // Opened ahead of the duplicate check because the library's uuid is known only from its context.
  db::LibraryContext library = request.create_new ? create_library(root, request.name)
                                                  : open_existing_library(root, request.path, request.name);
  const db::LibraryContext& primary = *registry.primary();
  {
    auto conn = primary.pool.get();
    std::int64_t existing = 0;
    try {
      existing = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1", library.uuid);
    } catch (const core::AppError&) {
      existing = 0;
    }
    if (existing > 0)
      throw core::AppError::bad_request(fmt::format("Library with UUID '{}' is already registered", library.uuid));
    // Opening may have found the primary's uuid in a folder we could not read before.
    if (library.uuid == primary.uuid) throw core::AppError::bad_request(kPrimaryRefused);
  }
  {
    auto conn = primary.pool.get();
    // Places the new library last: an empty table gives 1, and orders 1, 2 and 5 give 6.
    const std::int64_t order = mounted_libraries_count_or_zero(*conn, "SELECT COALESCE(MAX(mount_order), 0) + 1 FROM mounted_libraries");
    // The row is written before the library is registered, so a failing INSERT does not leave a
    // mounted library that the table does not know.
    conn->execute(
        "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order, last_mounted_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
        library.uuid, request.name, root.string(), request.auto_mount, order);
  }
  // The context is moved into the registry and must not be read afterwards; the reply uses the
  // uuid handed back.
  const std::string uuid = db::register_library(registry, std::move(library));
  return core::Json{
      {"message", request.create_new ? "Library created and mounted" : "Library registered and mounted"},
      {"mounted", true},
      {"name", request.name},
      {"path", root.string()},
      {"uuid", uuid}};
}

core::Json mount_library(db::LibraryRegistry& registry, std::string_view uuid) {
  // Mounting twice is a success without effect, and leaves last_mounted_at as it was.
  if (db::is_known_library(registry, uuid)) return core::Json{{"message", "Library is already mounted"}, {"mounted", true}};
  std::optional<std::pair<std::string, std::string>> row;  // name, path
  {
    auto conn = registry.primary()->pool.get();
    try {
      auto st = conn->prepare("SELECT name, path FROM mounted_libraries WHERE uuid = ?1");
      st.bind(1, uuid);
      // A row whose name or path is not text is treated as not registered.
      if (st.step() && st.column_type(0) == db::ColumnType::Text && st.column_type(1) == db::ColumnType::Text)
        row.emplace(st.get<std::string>(0), st.get<std::string>(1));
    } catch (const db::DbError&) {
      row.reset();
    }
  }
  if (!row) throw core::AppError::not_found(fmt::format("Library '{}' not registered", uuid));
  const auto& [name, path] = *row;
  std::error_code ec;
  // symlink_status looks at the entry itself, so library.db has to be a regular file and not a
  // link. A folder on a drive that is away is refused here, before open_library could start a new
  // library in its place.
  if (!fs::is_regular_file(fs::symlink_status(fs::path(path) / "library.db", ec)))
    throw core::AppError::bad_request(fmt::format("Library database is unavailable at: {}", path));
  // The lambda lets the context be initialised straight from a call that may throw, with the error
  // reworded on the way.
  db::LibraryContext library = [&] {
    try {
      return db::open_library(path, name);
    } catch (const core::AppError& e) {
      throw core::AppError::internal(fmt::format("Failed to open library: {}", e.message()));
    }
  }();
  db::register_library(registry, std::move(library));
  try {
    auto conn = registry.primary()->pool.get();
    conn->execute("UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1", uuid);
  } catch (const core::AppError&) {
    // The mount stands; only its timestamp is missing.
  }
  return core::Json{{"message", fmt::format("Library '{}' mounted", name)}, {"mounted", true}};
}

core::Json unmount_library(db::LibraryRegistry& registry, std::string_view uuid) {
  if (names_primary_library(registry, uuid)) throw core::AppError::bad_request("Cannot unmount the primary library");
  // Only the registry changes. The table row stays, so the library is still listed and can be
  // mounted again, and unmounting one that is not mounted is a normal reply.
  const bool was_mounted = db::unregister_library(registry, uuid);
  return core::Json{{"message", was_mounted ? "Library unmounted" : "Library was not mounted"},
                    {"mounted", false},
                    {"was_mounted", was_mounted}};
}

core::Json remove_library(db::LibraryRegistry& registry, std::string_view uuid) {
  if (names_primary_library(registry, uuid)) throw core::AppError::bad_request("Cannot remove the primary library");
  // The result is ignored because a registered library need not be mounted. This precedes the
  // DELETE, so an unknown uuid is reported only afterwards. The library's files on disk are not
  // touched.
  db::unregister_library(registry, uuid);
  auto conn = registry.primary()->pool.get();
  if (conn->execute("DELETE FROM mounted_libraries WHERE uuid = ?1", uuid) == 0)
    throw core::AppError::not_found(fmt::format("Library '{}' not found", uuid));
  return core::Json{{"message", "Library unregistered and unmounted"}, {"removed", true}, {"uuid", uuid}};
}

core::Json update_library(const db::LibraryRegistry& registry, std::string_view uuid,
                          const UpdateLibraryRequest& request) {
  if (names_primary_library(registry, uuid))
    throw core::AppError::bad_request("Cannot modify the primary library via this endpoint");
  auto conn = registry.primary()->pool.get();
  std::int64_t rows = 0;
  try {
    // Checked apart from the updates, so an unknown uuid is reported even when the request carries
    // no field to change. A failing count also ends as not found.
    rows = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1", uuid);
  } catch (const core::AppError&) {
    rows = 0;
  }
  if (rows == 0) throw core::AppError::not_found(fmt::format("Library '{}' not found", uuid));
  // A field the request leaves out keeps its value. Only the row is written, not the context of a
  // mounted library; the listing takes the name from the row and so shows the new one at once.
  if (request.name) conn->execute("UPDATE mounted_libraries SET name = ?1 WHERE uuid = ?2", *request.name, uuid);
  if (request.auto_mount)
    conn->execute("UPDATE mounted_libraries SET auto_mount = ?1 WHERE uuid = ?2", *request.auto_mount, uuid);
  return core::Json{{"updated", true}, {"uuid", uuid}};
}

}  // namespace tessara::services
