#pragma once
// Libraries: open library folders (LibraryContext), the registry of the primary and the mounted
// libraries, and the identity of a library (its uuid in <root>/settings.json).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "db/pool.h"

namespace tessara::db {

// The word that names the primary library wherever a library id is accepted (exact, case-sensitive).
inline constexpr std::string_view kPrimaryLibraryId = "primary";
inline constexpr std::string_view kPrimaryLibraryName = "Local Library";

// One open library. Immutable once built; its pools close when the last handle goes.
struct LibraryContext {
  std::string uuid;
  std::string name;
  std::filesystem::path root;
  DbPool pool;                // <root>/library.db
  DirectoryDbs directory_dbs;  // <root>/directories/<id>.db
};
using LibraryHandle = std::shared_ptr<const LibraryContext>;

// The primary library and the mounted ones. The map's lock is held only for lookups and changes.
class LibraryRegistry {
 public:
  explicit LibraryRegistry(LibraryContext primary);
  explicit LibraryRegistry(LibraryHandle primary);

  const LibraryHandle& primary() const { return primary_; }

 private:
  friend std::optional<LibraryHandle> library_context(const LibraryRegistry&, std::string_view);
  friend std::vector<LibraryHandle> all_libraries(const LibraryRegistry&);
  friend bool is_known_library(const LibraryRegistry&, std::string_view);
  friend std::string register_library(LibraryRegistry&, LibraryContext);
  friend bool unregister_library(LibraryRegistry&, std::string_view);

  bool is_primary_id(std::string_view id) const { return id == kPrimaryLibraryId || id == primary_->uuid; }

  LibraryHandle primary_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, LibraryHandle> mounted_;
};

// "primary" or the primary's uuid: the primary library; otherwise the mounted library stored
// under that uuid, or nothing.
std::optional<LibraryHandle> library_context(const LibraryRegistry& registry, std::string_view library_id);
// The primary first, then the mounted libraries (in no particular order).
std::vector<LibraryHandle> all_libraries(const LibraryRegistry& registry);
bool is_known_library(const LibraryRegistry& registry, std::string_view library_id);
// Stores the context under its uuid (replacing any library stored there); returns the uuid.
// Throws AppError::bad_request for the primary's own uuid.
std::string register_library(LibraryRegistry& registry, LibraryContext context);
// True when a mounted library was removed; the primary cannot be.
bool unregister_library(LibraryRegistry& registry, std::string_view library_id);

// An absent id and "primary" mean the primary library: its uuid. Any other id is returned as it
// is. Library ids are normalised this way before they are compared, stored or sent.
std::string normalize_library_id(const LibraryRegistry& registry, std::optional<std::string_view> library_id);
// library_context, or AppError::not_found("Library '{id}' not found or not mounted").
LibraryHandle require_library(const LibraryRegistry& registry, std::string_view library_id);
core::AppError library_not_found(std::string_view library_id);

// The pool of <root>/library.db: up to 10 connections, one kept open. `config` is injectable.
DbPool library_db_pool(const std::filesystem::path& root, const PoolConfig& config = library_pool_config());

// Opens a library folder: checks the root exists, creates `thumbnails` and `directories`, opens
// library.db and brings its schema up to date, reads or creates the uuid. Does not register it.
// Throws AppError; its message() is the text callers embed ("Library path does not exist: {}",
// "settings.json is not a JSON object", "Database error: ...", "IO error: ...").
LibraryContext open_library(const std::filesystem::path& root, std::string name);

struct OpenLibraryOptions {
  PoolConfig library_pool = library_pool_config();
  PoolConfig directory_pool = directory_pool_config();
};
LibraryContext open_library(const std::filesystem::path& root, std::string name, const OpenLibraryOptions& options);

// The library's uuid from <root>/settings.json; a missing, empty or non-text library_uuid is
// replaced by a new one (other keys kept), written under the settings lock. An unparsable file
// is set aside first. Throws AppError("settings.json is not a JSON object") for other JSON kinds.
std::string ensure_library_uuid(const std::filesystem::path& root);

// A random version-4 uuid, lower-case and hyphenated.
std::string new_library_uuid();

// One row of the auto-mount query (uuid, name, path).
struct AutoMountRow {
  std::string uuid;
  std::string name;
  std::string path;
};
// The current row read as three texts, or nothing when any of them is not text.
std::optional<AutoMountRow> map_auto_mount_row(const Statement& row);
// Steps the statement to the end: every row that reads as three texts. A database error while
// stepping ends the listing quietly with the rows read so far.
std::vector<AutoMountRow> read_auto_mount_rows(Statement& statement);

}  // namespace tessara::db
