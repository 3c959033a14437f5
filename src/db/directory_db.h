#pragma once
// The per-library cache of directory database pools and the operations on directory database
// files (<library>/directories/<id>.db, with SQLite's -wal and -shm beside it).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <vector>

#include "db/pool.h"

namespace tessara::db {

// The directory pools of one library, opened on first use and kept until deleted or until the
// library closes. Shared by every holder of the library; internally synchronised.
class DirectoryDbs {
 public:
  DirectoryDbs(std::filesystem::path directories, PoolConfig config);
  DirectoryDbs(DirectoryDbs&&) noexcept = default;
  DirectoryDbs& operator=(DirectoryDbs&&) noexcept = default;

  // The library's `directories` folder.
  const std::filesystem::path& directories() const { return directories_; }
  // Whether the pool of that directory is cached now.
  bool is_cached(std::int64_t directory_id) const;
  // Whether that directory's registration was removed (retire_directory_db) while this library
  // was open: work still running for it stops instead of failing at every step.
  bool is_retired(std::int64_t directory_id) const;

 private:
  friend DbPool directory_db_pool(const DirectoryDbs& dbs, std::int64_t directory_id);
// The pool of a directory's database when it is open already, else nothing; never opens one and
// never waits for an open under way.
std::optional<DbPool> cached_directory_db_pool(const DirectoryDbs& dbs, std::int64_t directory_id);
  friend std::optional<DbPool> cached_directory_db_pool(const DirectoryDbs& dbs, std::int64_t directory_id);
  friend void delete_directory_db(const DirectoryDbs& dbs, std::int64_t directory_id);
  friend void retire_directory_db(const DirectoryDbs& dbs, std::int64_t directory_id);

  struct Cache {
    // Held while a directory database is opened for the first time and while a pool is dropped,
    // so a removal never races an open of the same database.
    std::mutex open_mu;
    // Guards the map and the set below; held only to read or change them, never during an open,
    // so requests for databases already open do not wait behind one being opened.
    std::shared_mutex mu;
    std::unordered_map<std::int64_t, DbPool> pools;
    // Directories whose registration went: their ids are never handed out again (AUTOINCREMENT),
    // so a late writer (a scan still running) must not create their database anew.
    std::unordered_set<std::int64_t> retired;
  };
  std::unique_ptr<Cache> cache_;
  std::filesystem::path directories_;
  PoolConfig config_;
};

// A DirectoryDbs for <root>/directories, creating the folder (a failure to create is ignored:
// opening a directory database then fails instead). `config` is injectable for tests.
DirectoryDbs new_directory_dbs(const std::filesystem::path& library_root,
                               const PoolConfig& config = directory_pool_config());

// <directories>/<id>.db
std::filesystem::path directory_db_path(const std::filesystem::path& directories, std::int64_t directory_id);

// The pool of a directory's database: on first use opened, initialised (schema, migrations and the
// list's sort indexes) and cached; later a copy of the cached handle. Throws pool_error or DbError;
// a failed first open caches nothing (a file that cannot be opened fails at once, see DbPool).
// A retired directory throws pool_error("directory <id> was removed") and no file is made.
DbPool directory_db_pool(const DirectoryDbs& dbs, std::int64_t directory_id);
// The pool of a directory's database when it is open already, else nothing; never opens one and
// never waits for an open under way.
std::optional<DbPool> cached_directory_db_pool(const DirectoryDbs& dbs, std::int64_t directory_id);

// Whether <directories>/<id>.db exists.
bool directory_db_exists(const std::filesystem::path& directories, std::int64_t directory_id);

// Ids of the files "<signed 64-bit decimal>.db" in the folder, in listing order (unsorted);
// a missing or unreadable folder gives none.
std::vector<std::int64_t> list_directory_db_ids(const std::filesystem::path& directories);

// The first directory (in listing order) whose database holds an images row with that id.
// Databases that cannot be opened or queried are passed over, as are directories `accept` refuses
// (when given).
std::optional<std::int64_t> find_image_directory(const DirectoryDbs& dbs, std::int64_t image_id,
                                                 const std::function<bool(std::int64_t)>& accept = {});

// Drops the cached pool, then removes <id>.db, <id>.db-wal and <id>.db-shm where present.
// Throws app_error_from_io ("IO error: ...") for the first removal that fails; the cache entry is
// gone by then and later files stay.
void delete_directory_db(const DirectoryDbs& dbs, std::int64_t directory_id);

// delete_directory_db for a directory whose registration is being removed: from now on this
// library never opens or creates that directory's database again (see directory_db_pool).
void retire_directory_db(const DirectoryDbs& dbs, std::int64_t directory_id);

}  // namespace tessara::db
