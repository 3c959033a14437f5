/*
 * Checks the connection pool against real SQLite files in a temporary directory: how connections
 * are set up, counted, handed out, waited for, returned, retired and kept alive. The tests start
 * from one of two preset configurations, change a limit where the preset would be too slow or too
 * roomy, and read the pool's connection and idle counters between steps. A checked-out connection
 * goes back when its variable is destroyed, so the inner braces mark the moment of release and the
 * checks after them depend on it.
 */
#include "db/pool.h"

#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/test_env.h"

namespace tessara::db {
namespace {

using namespace std::chrono_literals;
using tessara::testing::TempDir;

// Takes the preset by value, so the caller's copy keeps its own time-out. The 50 ms default suits
// tests that expect the wait to run out; tests that expect it to succeed pass a long one instead.
PoolConfig quick(PoolConfig c, std::chrono::milliseconds timeout = 50ms) {
  c.checkout_timeout = timeout;
  return c;
}

// Turns the outcome of a check-out into text that can be compared directly. A connection that is
// obtained goes back at the end of the try block, so a successful call leaves nothing checked out;
// exceptions other than AppError pass through to the test.
std::string checkout_error(const DbPool& pool) {
  try {
    auto c = pool.get();
  } catch (const core::AppError& e) {
    return e.message();
  }
  return "no error";
}

TEST(DbPool, EveryConnectionRunsThePragmaBatch) {
  TempDir dir;
  auto pool = DbPool::open(dir / "7.db", directory_pool_config());
  auto conn = pool.get();
  EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA busy_timeout"), 60000);
  EXPECT_EQ(conn->query_one<std::string>("PRAGMA journal_mode"), "wal");
  // A negative cache_size is an amount in KiB rather than a number of pages, so this is 64000 KiB
  // whatever the page size.
  EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA cache_size"), -64000);
  EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA mmap_size"), 0);
  EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "7.db"));
}

TEST(DbPool, PoolSettingsOfTheTwoKinds) {
  auto lib = library_pool_config();
  auto dir = directory_pool_config();
  EXPECT_EQ(lib.max_size, 10u);
  EXPECT_EQ(lib.min_idle, 1u);
  EXPECT_EQ(dir.max_size, 5u);
  EXPECT_EQ(dir.min_idle, 0u);
  for (const auto& c : {lib, dir}) {
    EXPECT_EQ(c.checkout_timeout, 30s);
    EXPECT_EQ(c.idle_timeout, 600s);
    EXPECT_EQ(c.max_lifetime, 1800s);
  }
}

// The difference comes from min_idle: 1 makes the library pool connect while it is being opened, 0
// leaves the directory pool without a connection, and so without a file on disk.
TEST(DbPool, LibraryPoolOpensItsIdleConnectionAtOnceDirectoryPoolOnFirstUse) {
  TempDir dir;
  auto lib = DbPool::open(dir / "library.db", library_pool_config());
  EXPECT_EQ(lib.state().connections, 1u);
  EXPECT_EQ(lib.state().idle, 1u);
  auto d = DbPool::open(dir / "1.db", directory_pool_config());
  EXPECT_EQ(d.state().connections, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "1.db"));
}

TEST(DbPool, ReleasedConnectionsAreReusedAndTheLimitHolds) {
  TempDir dir;
  PoolConfig c = quick(directory_pool_config());
  c.max_size = 2;
  auto pool = DbPool::open(dir / "1.db", c);
  sqlite3* first_handle = nullptr;
  {
    auto a = pool.get();
    auto b = pool.get();
    first_handle = a->handle();
    // Both permitted connections are held here, so the third request waits the full 50 ms and
    // fails. The text ends without an SQLite reason because no open failed.
    EXPECT_EQ(checkout_error(pool), "Connection pool error: timed out waiting for connection");
  }
  EXPECT_EQ(pool.state().connections, 2u);
  EXPECT_EQ(pool.state().idle, 2u);
  auto again = pool.get();
  auto other = pool.get();
  // Which of the two idle connections comes out first is left open, so either may carry the
  // remembered handle.
  EXPECT_TRUE(again->handle() == first_handle || other->handle() == first_handle);
  EXPECT_EQ(pool.state().connections, 2u);
}

TEST(DbPool, AWaitingCheckOutIsServedByARelease) {
  TempDir dir;
  // 20 s is far above the releaser's 20 ms pause, so a slow machine does not turn the wait into a
  // time-out. With max_size at 1, only the release can satisfy the second check-out.
  PoolConfig c = quick(directory_pool_config(), 20s);
  c.max_size = 1;
  auto pool = DbPool::open(dir / "1.db", c);
  auto held = std::make_unique<PooledConnection>(pool.get());
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  auto conn = pool.get();  // blocks until the other thread gives its connection back
  releaser.join();
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT 1"), 1);
}

// try_get hands out only an idle connection, never opening one or waiting for one; NoBusyWait turns
// another holder's lock into an immediate SQLITE_BUSY, and afterwards the connection waits again.
TEST(DbPool, TryGetTakesOnlyIdleConnectionsAndNoBusyWaitFailsAtOnce) {
  TempDir dir;
  PoolConfig c = quick(directory_pool_config(), 20s);
  c.max_size = 2;
  auto pool = DbPool::open(dir / "1.db", c);
  EXPECT_FALSE(pool.try_get());
  EXPECT_EQ(pool.state().connections, 0u);
  { auto first = pool.get(); }
  auto idle = pool.try_get();
  ASSERT_TRUE(idle);
  // The limit of 2 would still allow another connection, so the refusal and the unchanged count of
  // 1 show that try_get does not open one.
  EXPECT_FALSE(pool.try_get());
  EXPECT_EQ(pool.state().connections, 1u);

  auto locker = std::make_unique<Connection>(Connection::open(dir / "1.db"));
  // In exclusive locking mode SQLite keeps its file locks after COMMIT, so this connection shuts
  // others out until it is closed. It is opened outside the pool and does not count there.
  locker->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE t (x); COMMIT;");
  {
    // The inner scope limits the no-wait behaviour to this one query; it must end before the query
    // below that relies on waiting.
    NoBusyWait no_wait(**idle);
    try {
      (*idle)->query_one<std::int64_t>("SELECT count(*) FROM sqlite_master");
      ADD_FAILURE() << "read through another holder's exclusive lock";
    } catch (const DbError& e) {
      EXPECT_EQ(e.primary_code(), SQLITE_BUSY) << e.message();
    }
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    locker.reset();
  });
  EXPECT_EQ((*idle)->query_one<std::int64_t>("SELECT count(*) FROM t"), 0);  // waits for the release
  releaser.join();
}

// An open that cannot succeed by waiting fails the check-out at once with the open's error; the
// pools here keep the full 30 s check-out time-out, so retrying such a file would stall the test.
TEST(DbPool, UnopenableFilesFailTheCheckOutAtOnceWithTheirError) {
  TempDir dir;
  tessara::testing::write_file(dir / "garbage.db", std::string(4096, 'x'));
  // The 16-byte magic string is correct here, terminating zero included, and the remaining 4080
  // bytes are 0xff. This reaches the checks behind the magic, whereas garbage.db already fails on
  // the magic itself.
  std::string damaged = std::string("SQLite format 3") + '\0';
  damaged += std::string(4096 - damaged.size(), '\xff');
  tessara::testing::write_file(dir / "damaged.db", damaged);
  std::filesystem::create_directories(dir / "folder.db");
  struct Case {
    std::filesystem::path file;
    std::string message;
  };
  for (const Case& c : {
           Case{dir / "garbage.db",
                "Connection pool error: timed out waiting for connection: file is not a database"},
           Case{dir / "damaged.db",
                "Connection pool error: timed out waiting for connection: file is not a database"},
           Case{dir / "missing" / "1.db",
                "Connection pool error: timed out waiting for connection: unable to open database file"},
           Case{dir / "folder.db",
                "Connection pool error: timed out waiting for connection: unable to open database file"},
       }) {
    auto pool = DbPool::open(c.file, directory_pool_config());
    EXPECT_EQ(checkout_error(pool), c.message) << c.file;
    // The repeat shows that a failed open uses up no place in the pool and that the reason is
    // reported again.
    EXPECT_EQ(checkout_error(pool), c.message) << "second check-out of " << c.file;
    EXPECT_EQ(pool.state().connections, 0u);
    // A library pool fails at creation already, with the same text.
    try {
      DbPool::open(c.file, library_pool_config());
      ADD_FAILURE() << "library pool opened on " << c.file;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// The table is created in autocommit mode and survives; the insert sits in an open transaction and
// is lost when the connection closes. Hence the final count is 0 rather than an error about a
// missing table.
TEST(DbPool, ConnectionLeftInATransactionIsClosedNotReused) {
  TempDir dir;
  auto pool = DbPool::open(dir / "1.db", directory_pool_config());
  {
    auto conn = pool.get();
    conn->exec("CREATE TABLE t (v)");
    conn->exec("BEGIN; INSERT INTO t VALUES (1);");
  }
  EXPECT_EQ(pool.state().connections, 0u);
  auto conn = pool.get();
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
}

TEST(DbPool, MaintenanceClosesIdleAndRetiredConnectionsKeepingTheMinimum) {
  TempDir dir;
  PoolConfig dc = directory_pool_config();
  // With a limit of zero, a connection counts as idle for too long as soon as it is returned, so
  // no sleep is needed.
  dc.idle_timeout = 0ms;
  auto d = DbPool::open(dir / "1.db", dc);
  {
    auto a = d.get();
    auto b = d.get();
  }
  EXPECT_EQ(d.state().idle, 2u);
  d.run_maintenance();
  EXPECT_EQ(d.state().connections, 0u);

  PoolConfig lc = library_pool_config();
  lc.idle_timeout = 0ms;
  auto lib = DbPool::open(dir / "library.db", lc);
  {
    auto a = lib.get();
    auto b = lib.get();
  }
  lib.run_maintenance();
  EXPECT_EQ(lib.state().connections, 1u);  // the one kept open while idle stays

  PoolConfig rc = library_pool_config();
  rc.max_lifetime = 0ms;
  auto retiring = DbPool::open(dir / "r.db", rc);
  // The temporary connection handle is destroyed at the end of this statement, so the connection
  // is idle again when maintenance runs.
  retiring.get()->exec("CREATE TEMP TABLE marker (v)");  // lives only as long as its connection
  retiring.run_maintenance();
  EXPECT_EQ(retiring.state().connections, 1u);  // retired, then replaced
  auto after = retiring.get();
  EXPECT_EQ(after->query_optional<std::string>("SELECT name FROM temp.sqlite_master WHERE name = 'marker'"),
            std::nullopt);
  EXPECT_EQ(after->query_one<std::int64_t>("PRAGMA busy_timeout"), 60000);
}

TEST(DbPool, HandlesShareOnePoolAndCheckedOutConnectionsKeepItAlive) {
  TempDir dir;
  // Declared outside the block so that the loan outlasts both pool handles.
  std::optional<PooledConnection> conn;
  {
    auto pool = DbPool::open(dir / "1.db", directory_pool_config());
    DbPool copy = pool;
    EXPECT_TRUE(copy.same_pool(pool));
    conn.emplace(copy.get());
  }
  // Every handle is gone; the loaned connection still works and is closed when released.
  conn->get().exec("CREATE TABLE t (v)");
  conn.reset();
}

}  // namespace
}  // namespace tessara::db
