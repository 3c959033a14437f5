/*
 * Opens library folders and keeps the registry that finds them by id. Opening checks the folder,
 * prepares library.db and settles the uuid, then returns a context that the caller makes the
 * registry's primary or registers as a mounted library. Handles are shared, so a library removed
 * or replaced while in use lives until its last holder lets go. The mounted map is read under a
 * shared lock and changed under an exclusive one, while the primary is fixed at construction and
 * read without a lock. The auto-mount helpers at the end turn query rows into uuid, name and path.
 */
#include "db/library.h"

#include <mutex>
#include <utility>
#include <system_error>

#include <fmt/core.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "core/text.h"
#include "db/schema.h"

namespace tessara::db {

// ---- registry ------------------------------------------------------------------------------------

LibraryRegistry::LibraryRegistry(LibraryContext primary)
    : primary_(std::make_shared<const LibraryContext>(std::move(primary))) {}

LibraryRegistry::LibraryRegistry(LibraryHandle primary) : primary_(std::move(primary)) {}

std::optional<LibraryHandle> library_context(const LibraryRegistry& registry, std::string_view library_id) {
  // primary_ does not change after construction, so this test needs no lock.
  if (registry.is_primary_id(library_id)) return registry.primary_;
  std::shared_lock lk(registry.mu_);
  auto it = registry.mounted_.find(std::string(library_id));
  if (it == registry.mounted_.end()) return std::nullopt;
  return it->second;
}

std::vector<LibraryHandle> all_libraries(const LibraryRegistry& registry) {
  std::vector<LibraryHandle> out;
  // The result is a snapshot: its handles keep each library open after the lock is dropped, even
  // if one is unregistered meanwhile.
  std::shared_lock lk(registry.mu_);
  out.reserve(registry.mounted_.size() + 1);
  out.push_back(registry.primary_);
  for (const auto& [uuid, ctx] : registry.mounted_) out.push_back(ctx);
  return out;
}

bool is_known_library(const LibraryRegistry& registry, std::string_view library_id) {
  if (registry.is_primary_id(library_id)) return true;
  std::shared_lock lk(registry.mu_);
  return registry.mounted_.count(std::string(library_id)) != 0;
}

std::string register_library(LibraryRegistry& registry, LibraryContext context) {
  // Copied before the context is moved from, because it is both the map key and the return value.
  std::string uuid = context.uuid;
  // A copy of the data directory carries the primary's uuid; stored beside it, it would shadow
  // nothing and be reachable by nobody, so it is refused outright.
  if (registry.is_primary_id(uuid))
    throw core::AppError::bad_request("Cannot register the primary library as an auxiliary library");
  auto handle = std::make_shared<const LibraryContext>(std::move(context));
  LibraryHandle replaced;  // released after the lock, so a closing pool never runs under it
  {
    std::unique_lock lk(registry.mu_);
    auto& slot = registry.mounted_[uuid];
    // For a new uuid the slot is null, and so replaced stays null; otherwise the old handle moves
    // out here.
    replaced = std::exchange(slot, std::move(handle));
  }
  return uuid;
}

bool unregister_library(LibraryRegistry& registry, std::string_view library_id) {
  if (registry.is_primary_id(library_id)) return false;
  LibraryHandle removed;
  {
    std::unique_lock lk(registry.mu_);
    auto it = registry.mounted_.find(std::string(library_id));
    if (it == registry.mounted_.end()) return false;
    // Moved out before the erase, which would otherwise destroy the handle, and perhaps close its
    // pool, under the lock.
    removed = std::move(it->second);
    registry.mounted_.erase(it);
  }
  return true;
}

std::string normalize_library_id(const LibraryRegistry& registry, std::optional<std::string_view> library_id) {
  if (!library_id || *library_id == kPrimaryLibraryId) return registry.primary()->uuid;
  // Not checked against the mounted libraries: an unknown id comes back unchanged.
  return std::string(*library_id);
}

core::AppError library_not_found(std::string_view library_id) {
  return core::AppError::not_found(fmt::format("Library '{}' not found or not mounted", library_id));
}

LibraryHandle require_library(const LibraryRegistry& registry, std::string_view library_id) {
  if (auto ctx = library_context(registry, library_id)) return std::move(*ctx);
  throw library_not_found(library_id);
}

// ---- opening a library ---------------------------------------------------------------------------

DbPool library_db_pool(const std::filesystem::path& root, const PoolConfig& config) {
  return DbPool::open(root / "library.db", config);
}

namespace {

void create_folder(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  // A folder that already exists sets no error, so reopening a library passes.
  if (ec) throw core::app_error_from_io(ec);
}

}  // namespace

LibraryContext open_library(const std::filesystem::path& root, std::string name) {
  return open_library(root, std::move(name), OpenLibraryOptions{});
}

LibraryContext open_library(const std::filesystem::path& root, std::string name, const OpenLibraryOptions& options) {
  struct stat st {};
  // Has to precede create_folder, since create_directories would quietly create a missing root.
  // Any stat failure, such as a denied parent folder, gives this same message.
  if (::stat(root.c_str(), &st) != 0)
    throw core::AppError::internal(fmt::format("Library path does not exist: {}", root.string()));
  create_folder(root / "thumbnails");
  create_folder(root / "directories");

  DbPool pool = library_db_pool(root, options.library_pool);
  {
    auto conn = pool.get();
    init_library_schema(*conn);
    ensure_task_queue_read_indexes(*conn);
  }
  DirectoryDbs dbs = new_directory_dbs(root, options.directory_pool);
  std::string uuid = ensure_library_uuid(root);  // on failure the pools above close as they go
  return LibraryContext{std::move(uuid), std::move(name), root, std::move(pool), std::move(dbs)};
}

std::string new_library_uuid() { return core::uuid_v4(); }

std::string ensure_library_uuid(const std::filesystem::path& root) {
  // Set by the callback on both of its successful paths, so the update runs even when the uuid
  // already exists.
  std::string uuid;
  auto change = [&](core::Json& settings) {
    if (!settings.is_object()) throw core::AppError::internal("settings.json is not a JSON object");
    auto it = settings.find("library_uuid");
    if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      uuid = it->get<std::string>();
      return false;  // already there: the file is not rewritten
    }
    uuid = new_library_uuid();
    settings["library_uuid"] = uuid;
    return true;
  };
  try {
    core::update_settings_file(root, change);
  } catch (const std::system_error& e) {
    throw core::app_error_from_io(e.code());
  }
  return uuid;
}

// ---- auto-mount rows -----------------------------------------------------------------------------

std::optional<AutoMountRow> map_auto_mount_row(const Statement& row) {
  if (row.column_count() < 3) return std::nullopt;
  // A NULL has its own column type, so a row such as ('a1', 'Films', NULL) is rejected whole.
  // Columns after the third are ignored.
  for (int i = 0; i < 3; ++i)
    if (row.column_type(i) != ColumnType::Text) return std::nullopt;
  return AutoMountRow{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)};
}

std::vector<AutoMountRow> read_auto_mount_rows(Statement& statement) {
  std::vector<AutoMountRow> rows;
  try {
    // A rejected row is skipped without ending the loop.
    while (statement.step())
      if (auto r = map_auto_mount_row(statement)) rows.push_back(std::move(*r));
  } catch (const DbError&) {
    // the rows read so far stand
  }
  return rows;
}

}  // namespace tessara::db
