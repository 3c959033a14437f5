/*
 * Keeps one connection pool per directory database, opening it on first use, and finds, lists and
 * deletes the files behind the pools. Lookups take only the shared lock `mu`; first opens and
 * removals also hold `open_mu`, and always take it before `mu`, an order that new code must keep
 * to avoid deadlock. An opened database enters the map only after its schema and indexes are set
 * up. Retiring marks the id first and deletes afterwards, so a late request cannot bring the file
 * back.
 */
#include "db/directory_db.h"

#include <charconv>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/app_error.h"
#include "core/log.h"
#include "db/schema.h"

namespace tessara::db {
namespace {

constexpr std::string_view kDirectoryDbTarget = "tessara_lib::db::directory_db";

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An optional '+' or '-' followed by one or more ASCII digits and nothing else, within range.
std::optional<std::int64_t> parse_directory_id(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed here; "+-5" must then be
  // refused by hand, or it would pass as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed: ec reports no digits or a value out of range, while ptr shows trailing
  // characters, as in "12a".
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Removes the file when it exists; false when there was none. Throws on a failed removal.
bool remove_if_present(const std::filesystem::path& p) {
  if (!path_exists(p)) return false;
  if (::unlink(p.c_str()) != 0) throw core::app_error_from_io(std::error_code(errno, std::generic_category()));
  return true;
}

}  // namespace

DirectoryDbs::DirectoryDbs(std::filesystem::path directories, PoolConfig config)
    : cache_(std::make_unique<Cache>()), directories_(std::move(directories)), config_(config) {}

bool DirectoryDbs::is_cached(std::int64_t directory_id) const {
  // The answer holds only while the lock does; another thread may open or drop the pool right
  // after the return.
  std::shared_lock lk(cache_->mu);
  return cache_->pools.count(directory_id) != 0;
}

bool DirectoryDbs::is_retired(std::int64_t directory_id) const {
  std::shared_lock lk(cache_->mu);
  return cache_->retired.count(directory_id) != 0;
}

DirectoryDbs new_directory_dbs(const std::filesystem::path& library_root, const PoolConfig& config) {
  auto dir = library_root / "directories";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when a database is opened
  return DirectoryDbs(std::move(dir), config);
}

std::filesystem::path directory_db_path(const std::filesystem::path& directories, std::int64_t directory_id) {
  return directories / (std::to_string(directory_id) + ".db");
}

std::optional<DbPool> cached_directory_db_pool(const DirectoryDbs& dbs, std::int64_t directory_id) {
  // `dbs` is const, yet the cache behind its unique_ptr can still be locked and changed.
  auto& cache = *dbs.cache_;
  std::shared_lock lk(cache.mu);
  if (auto it = cache.pools.find(directory_id); it != cache.pools.end()) return it->second;
  return std::nullopt;
}

DbPool directory_db_pool(const DirectoryDbs& dbs, std::int64_t directory_id) {
  if (auto cached = cached_directory_db_pool(dbs, directory_id)) return std::move(*cached);
  auto& cache = *dbs.cache_;
  // First opens run one at a time, even for different directories. Callers whose pool is cached
  // have already returned and do not wait here.
  std::lock_guard open_lk(cache.open_mu);
  {
    std::shared_lock lk(cache.mu);
    // Looks again, because another thread may have opened this database while we waited for
    // open_mu; without this it would be opened twice.
    if (auto it = cache.pools.find(directory_id); it != cache.pools.end()) return it->second;
    if (cache.retired.count(directory_id) != 0)
      throw core::pool_error("directory " + std::to_string(directory_id) + " was removed");
  }
  DbPool pool = DbPool::open(directory_db_path(dbs.directories_, directory_id), dbs.config_);
  {
    // The inner block lets go of the connection before the pool is shared. If either step throws,
    // the emplace below is not reached.
    auto conn = pool.get();
    init_directory_schema(*conn);
    ensure_directory_list_indexes(*conn);
  }
  std::unique_lock lk(cache.mu);
  // The id cannot be in the map yet: open_mu has been held since the check above, and pools are
  // added only under it.
  cache.pools.emplace(directory_id, pool);
  return pool;
}

bool directory_db_exists(const std::filesystem::path& directories, std::int64_t directory_id) {
  return path_exists(directory_db_path(directories, directory_id));
}

std::vector<std::int64_t> list_directory_db_ids(const std::filesystem::path& directories) {
  std::vector<std::int64_t> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(directories, ec);
  if (ec) return ids;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename();
    // Side files such as "12.db-wal" have the extension ".db-wal" and are passed over here.
    if (name.extension() != ".db") continue;
    if (auto id = parse_directory_id(name.stem().native())) ids.push_back(*id);
  }
  return ids;
}

std::optional<std::int64_t> find_image_directory(const DirectoryDbs& dbs, std::int64_t image_id,
                                                 const std::function<bool(std::int64_t)>& accept) {
  for (std::int64_t dir_id : list_directory_db_ids(dbs.directories())) {
    try {
      // Runs inside the try, so an `accept` that throws skips that directory just as a failed open
      // does.
      if (accept && !accept(dir_id)) continue;
      // The search opens and caches each database it visits, up to the one that holds the image. A
      // retired directory throws here and is skipped.
      DbPool pool = directory_db_pool(dbs, dir_id);
      auto conn = pool.get();
      if (conn->query_optional<std::int64_t>("SELECT id FROM images WHERE id = ?1 LIMIT 1", image_id))
        return dir_id;
    } catch (const std::exception&) {
      // an unreadable database does not hold the image as far as anyone can tell: go on
    }
  }
  return std::nullopt;
}

void delete_directory_db(const DirectoryDbs& dbs, std::int64_t directory_id) {
  // Declared outside the locked block so that the pool is destroyed after both locks are released;
  // closing connections then holds up no other caller.
  std::optional<DbPool> released;
  {
    std::lock_guard open_lk(dbs.cache_->open_mu);
    std::unique_lock lk(dbs.cache_->mu);
    if (auto it = dbs.cache_->pools.find(directory_id); it != dbs.cache_->pools.end()) {
      released = std::move(it->second);
      dbs.cache_->pools.erase(it);
    }
  }
  released.reset();  // our handle goes; its connections close unless someone else still holds it

  auto db = directory_db_path(dbs.directories_, directory_id);
  if (remove_if_present(db)) core::log::info(kDirectoryDbTarget, "[DirectoryDB] Deleted database for directory {}", directory_id);
  for (const char* ext : {".db-wal", ".db-shm"}) {
    auto side = db;
    // Replaces the whole ".db": "12.db" becomes "12.db-wal", then "12.db-shm".
    side.replace_extension(ext);
    remove_if_present(side);
  }
}

void retire_directory_db(const DirectoryDbs& dbs, std::int64_t directory_id) {
  {
    // Waits for an open under way to finish, so its pool is in the map by the time
    // delete_directory_db drops it; opens that start later find the id retired.
    std::lock_guard open_lk(dbs.cache_->open_mu);
    std::unique_lock lk(dbs.cache_->mu);
    dbs.cache_->retired.insert(directory_id);
  }
  delete_directory_db(dbs, directory_id);
}

}  // namespace tessara::db
