#include "online/online_db.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

namespace tessara::online {

const std::string_view kOnlineSchema =
    "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS remote_sources("
    "source_id TEXT PRIMARY KEY,"
    "provider_family TEXT NOT NULL,"
    "display_name TEXT NOT NULL,"
    "normalized_base_url TEXT NOT NULL UNIQUE,"
    "policy_profile TEXT NOT NULL DEFAULT 'unrestricted',"
    "enabled INTEGER NOT NULL DEFAULT 1,"
    "allow_local_network INTEGER NOT NULL DEFAULT 0,"
    "capabilities_json TEXT NOT NULL,"
    "last_probe_at TEXT,"
    "created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS remote_connections("
    "connection_id TEXT PRIMARY KEY,"
    "source_id TEXT NOT NULL REFERENCES remote_sources(source_id) ON DELETE CASCADE,"
    "account_display_name TEXT,"
    "credential_ref TEXT,"
    "trust_state TEXT NOT NULL DEFAULT 'unverified',"
    "last_probe_at TEXT);"
    "CREATE TABLE IF NOT EXISTS remote_cache("
    "cache_key TEXT PRIMARY KEY,"
    "source_id TEXT NOT NULL REFERENCES remote_sources(source_id) ON DELETE CASCADE,"
    "payload_json TEXT NOT NULL,"
    "etag TEXT,"
    "fetched_at TEXT NOT NULL,"
    "expires_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS remote_item_cache("
    "source_id TEXT NOT NULL,"
    "remote_post_id TEXT NOT NULL,"
    "item_json TEXT NOT NULL,"
    "fetched_at TEXT NOT NULL,"
    "PRIMARY KEY(source_id,remote_post_id));"
    "CREATE TABLE IF NOT EXISTS import_provenance("
    "source_id TEXT NOT NULL,"
    "remote_post_id TEXT NOT NULL,"
    "library_id TEXT NOT NULL,"
    "directory_id INTEGER NOT NULL,"
    "image_id INTEGER,"
    "content_sha256 TEXT NOT NULL,"
    "canonical_url TEXT NOT NULL,"
    "imported_at TEXT NOT NULL,"
    "UNIQUE(source_id,remote_post_id,library_id,directory_id,content_sha256));"
    "CREATE TABLE IF NOT EXISTS publication_intents("
    "publication_id TEXT PRIMARY KEY,"
    "snapshot_json TEXT NOT NULL,"
    "created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS publication_targets("
    "target_id TEXT PRIMARY KEY,"
    "publication_id TEXT NOT NULL REFERENCES publication_intents(publication_id) ON DELETE CASCADE,"
    "connection_id TEXT NOT NULL,"
    "idempotency_key TEXT NOT NULL UNIQUE,"
    "state TEXT NOT NULL,"
    "attempt_count INTEGER NOT NULL DEFAULT 0,"
    "remote_post_id TEXT,"
    "remote_url TEXT,"
    "receipt_json TEXT,"
    "error_json TEXT,"
    "updated_at TEXT NOT NULL);"
    // The list walks publications newest first and each one's targets by id, without sorting the
    // whole table; delivery and the state changes find a publication's targets directly.
    "CREATE INDEX IF NOT EXISTS idx_publication_intents_created ON publication_intents(created_at);"
    "CREATE INDEX IF NOT EXISTS idx_publication_targets_publication ON publication_targets(publication_id,target_id);";

namespace {

using Clock = std::chrono::steady_clock;

// The connections not on loan, per file. A file replaced or removed underneath (another inode)
// drops them: they would write into the old inode.
struct KeptFile {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::pair<db::Connection, Clock::time_point>> idle;
};

// At most this many idle connections per file: parallel operations open more, then close extras.
constexpr std::size_t kMaxIdle = 4;

struct Keeper {
  std::mutex mutex;
  std::map<std::string, KeptFile> files;
};

// Never destroyed: a loan may end on another thread while the process exits.
Keeper& keeper() {
  static Keeper* k = new Keeper;
  return *k;
}

// Moves out what has been idle too long, to be closed outside the lock.
void take_expired(Keeper& k, Clock::time_point now, std::vector<db::Connection>& out) {
  for (auto it = k.files.begin(); it != k.files.end();) {
    auto& idle = it->second.idle;
    for (auto c = idle.begin(); c != idle.end();) {
      if (now - c->second >= kOnlineIdleClose) {
        out.push_back(std::move(c->first));
        c = idle.erase(c);
      } else {
        ++c;
      }
    }
    it = idle.empty() ? k.files.erase(it) : std::next(it);
  }
}

// A connection to a file no longer at its path must not checkpoint when it closes: the last close
// of a log deletes the log and index files by name, which are now the new file's.
void forget_file(db::Connection& conn) {
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Moves out the kept connections of `f` when they are on another file than `dev`/`ino`.
void take_stale(KeptFile& f, dev_t dev, ino_t ino, std::vector<db::Connection>& out) {
  if (f.dev == dev && f.ino == ino) return;
  for (auto& c : f.idle) {
    forget_file(c.first);
    out.push_back(std::move(c.first));
  }
  f.idle.clear();
  f.dev = dev;
  f.ino = ino;
}

}  // namespace

OnlineDb::OnlineDb(db::Connection conn, std::string key, dev_t dev, ino_t ino)
    : db::Connection(std::move(conn)), key_(std::move(key)), dev_(dev), ino_(ino) {}

OnlineDb::OnlineDb(OnlineDb&& o) noexcept
    : db::Connection(std::move(o)), key_(std::exchange(o.key_, std::string())), dev_(o.dev_), ino_(o.ino_) {}

OnlineDb::~OnlineDb() {
  if (key_.empty()) return;
  std::vector<db::Connection> closing;  // closed after the lock is let go
  try {
    // Left mid-transaction, or its file removed or replaced since: closed, not kept.
    if (in_transaction()) return;
    struct stat st {};
    if (::stat(path().c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      forget_file(*this);
      return;
    }
    auto& k = keeper();
    std::lock_guard lock(k.mutex);
    const auto now = Clock::now();
    take_expired(k, now, closing);
    auto& f = k.files[key_];
    take_stale(f, dev_, ino_, closing);
    if (f.idle.size() < kMaxIdle) f.idle.emplace_back(db::Connection(std::move(*this)), now);
  } catch (...) {
  }
}

OnlineDb open_online_db(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kOnlineDbFile;
  std::string key = file.string();
  std::vector<db::Connection> closing;  // closed after the lock is let go
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    auto& k = keeper();
    std::lock_guard lock(k.mutex);
    take_expired(k, Clock::now(), closing);
    auto it = k.files.find(key);
    if (it != k.files.end()) {
      take_stale(it->second, st.st_dev, st.st_ino, closing);
      auto& idle = it->second.idle;
      if (!idle.empty()) {
        db::Connection conn = std::move(idle.back().first);
        idle.pop_back();
        return OnlineDb(std::move(conn), std::move(key), st.st_dev, st.st_ino);
      }
    }
  }
  // A failure after the open drops `conn`, which closes the half-opened handle. New connections set
  // up the schema one at a time: a first open of a fresh file that meets another's set-up can be
  // refused at once ("database is locked") instead of waiting out the busy time.
  static std::mutex schema_setup;
  std::unique_lock setup(schema_setup);
  db::Connection conn = db::Connection::open(file);
  sqlite3_busy_timeout(conn.handle(), kOnlineBusyTimeoutMs);
  conn.exec(kOnlineSchema);
  setup.unlock();
  if (::stat(file.c_str(), &st) != 0) st = {};  // gone already: the loan ends in a close
  return OnlineDb(std::move(conn), std::move(key), st.st_dev, st.st_ino);
}

void close_kept_online_dbs() {
  std::vector<db::Connection> closing;
  {
    auto& k = keeper();
    std::lock_guard lock(k.mutex);
    for (auto& [key, f] : k.files)
      for (auto& c : f.idle) closing.push_back(std::move(c.first));
    k.files.clear();
  }
}

}  // namespace tessara::online
