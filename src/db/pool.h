#pragma once
// DbPool: a shared handle to a bounded pool of connections over one SQLite file. Every new
// connection runs the PRAGMA batch below before first use; check-outs wait at most the
// check-out time-out and then fail with pool_error("timed out waiting for connection[: last error]").
// Only a busy or locked database and the pool's own size limit are waited out: an open that fails
// for any other reason (not a database, damaged, unreadable, missing folder) fails the check-out
// at once with that error as its last error.
// A checked-out connection goes back to the pool when its PooledConnection is destroyed.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "db/sqlite.h"

namespace tessara::db {

// Executed on every newly opened connection, as one batch.
inline constexpr const char* kConnectionPragmas =
    "PRAGMA busy_timeout = 60000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA cache_size = -64000;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA foreign_keys = ON;";

// Runs the PRAGMA batch on a fresh connection.
void customize_connection(Connection& conn);

// While alive, statements on `conn` fail at once with SQLITE_BUSY instead of waiting out another
// holder's lock (for callers that must not block and have somewhere else to go); the batch's
// busy time-out of 60 s is back afterwards.
class NoBusyWait {
 public:
  explicit NoBusyWait(Connection& conn);
  ~NoBusyWait();
  NoBusyWait(const NoBusyWait&) = delete;
  NoBusyWait& operator=(const NoBusyWait&) = delete;

 private:
  Connection& conn_;
};

// A failed check-out; its text is "Connection pool error: timed out waiting for connection[: last
// error]" either way. It either waited out the check-out time-out (every connection on loan, or
// opens that kept meeting a busy or locked database), or an open failed at once for another reason:
// then open_code() and open_os_error() are that failure's SQLite code and errno (see DbError).
class PoolError : public core::AppError {
 public:
  PoolError(std::optional<std::string> last_error, bool timed_out, int open_code = 0, int open_os_error = 0);
  bool timed_out() const { return timed_out_; }
  int open_code() const { return open_code_; }
  int open_os_error() const { return open_os_error_; }

 private:
  bool timed_out_;
  int open_code_;
  int open_os_error_;
};

struct PoolConfig {
  std::size_t max_size = 10;
  std::size_t min_idle = 0;  // connections kept open while idle
  std::chrono::milliseconds checkout_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
};

// The settings of the two kinds of pool.
PoolConfig library_pool_config();    // 10 connections, 1 kept idle
PoolConfig directory_pool_config();  // 5 connections, none kept idle

namespace detail {
struct PoolState;
}

// A connection on loan from a pool.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection& get() const { return *conn_; }

 private:
  friend class DbPool;
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point born);
  void give_back() noexcept;

  std::shared_ptr<detail::PoolState> pool_;  // kept alive while the connection is out
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point born_;
};

class DbPool {
 public:
  struct State {
    std::size_t connections = 0;  // open, idle or checked out
    std::size_t idle = 0;
  };

  // A pool over `file` (created on first connection). With min_idle > 0 this waits (at most the
  // check-out time-out) until that many connections are open, else fails like a check-out.
  static DbPool open(const std::filesystem::path& file, const PoolConfig& config);

  // A connection, or pool_error after the check-out time-out (at once when opening cannot succeed).
  PooledConnection get() const;
  // An idle connection at once, or nothing: never waits and never opens one. For callers that must
  // not block and can fall back to get() elsewhere.
  std::optional<PooledConnection> try_get() const;

  // Closes connections idle longer than the idle time-out (down to min_idle) and those older than
  // the lifetime, then opens connections up to min_idle. A process-wide thread runs it on every
  // pool each 30 s; tests call it directly.
  void run_maintenance() const;

  State state() const;
  const std::filesystem::path& path() const;
  const PoolConfig& config() const;
  // True when both handles share one pool.
  bool same_pool(const DbPool& other) const { return impl_ == other.impl_; }
  // Number of handles sharing this pool (its connections on loan hold one each, too).
  long use_count() const { return impl_.use_count(); }

 private:
  explicit DbPool(std::shared_ptr<detail::PoolState> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::PoolState> impl_;
};

}  // namespace tessara::db
