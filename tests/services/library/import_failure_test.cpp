#include "services/library/import_failure.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/sqlite.h"
#include "support/no_free_descriptors.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;

// Runs `fail`, which must throw an AppError, and judges what it threw (as thrown: no copy that
// could lose its type).
std::optional<FailureKind> judged(const std::function<void()>& fail) {
  try {
    fail();
  } catch (const core::AppError& e) {
    return failure_kind(e);
  }
  return std::nullopt;
}

db::PoolConfig import_failure_pool(std::size_t size) {
  db::PoolConfig c;
  c.max_size = size;
  c.checkout_timeout = std::chrono::milliseconds(50);
  return c;
}

// Real failures of SQLite, of the pool and of the system, judged by their codes and errno: the
// same texts ("unable to open database file", "timed out waiting for connection: ...") come from
// failures that pass and from failures that stay.
TEST(ImportFailure, RealFailuresAreJudgedByTheirCause) {
  tessara::testing::TempDir dir;
  const fs::path file = dir / "a.db";
  db::Connection holder = db::Connection::open(file);
  holder.exec("CREATE TABLE t (x INTEGER)");
  tessara::testing::write_file(dir / "garbage.db", std::string(4096, 'x'));
  const fs::path missing = dir / "no-such-folder" / "b.db";

  const struct {
    const char* name;
    std::function<void()> fail;
    FailureKind kind;
  } lasting_or_not[] = {
      {"another connection's write lock",
       [&] {
         holder.exec("BEGIN IMMEDIATE");
         db::Connection other = db::Connection::open(file);
         try {
           other.exec("BEGIN IMMEDIATE");
         } catch (...) {
           holder.exec("ROLLBACK");
           throw;
         }
       },
       FailureKind::Busy},
      {"every connection of the pool on loan",
       [&] {
         db::DbPool pool = db::DbPool::open(file, import_failure_pool(1));
         auto held = pool.get();
         (void)pool.get();
       },
       FailureKind::Passing},
      {"a folder that does not exist", [&] { db::Connection::open(missing); }, FailureKind::Lasting},
      {"a pool over a folder that does not exist",
       [&] { (void)db::DbPool::open(missing, import_failure_pool(2)).get(); }, FailureKind::Lasting},
      {"a file that is not a database",
       [&] { db::Connection::open(dir / "garbage.db").exec("SELECT * FROM sqlite_master"); }, FailureKind::Lasting},
      {"a text that only reads like a busy database",
       [] { throw core::AppError::internal("Database error: database is locked"); }, FailureKind::Lasting},
      {"a file that cannot be read",
       [] { throw FileReadError(core::AppError::internal("Hash error: Input/output error (os error 5)"), EIO); },
       FailureKind::Lasting},
  };
  for (const auto& c : lasting_or_not) EXPECT_EQ(judged(c.fail), c.kind) << c.name;

  // With no descriptor left, opening a database fails with the text of a missing folder.
  std::optional<FailureKind> open_judged, pool_judged;
  std::string open_text;
  {
    tessara::testing::NoFreeDescriptors none;
    ASSERT_EQ(none.stopped_by(), EMFILE);
    try {
      db::Connection::open(dir / "c.db");
    } catch (const db::DbError& e) {
      open_text = e.sqlite_message();
      open_judged = failure_kind(e);
    }
    pool_judged = judged([&] { (void)db::DbPool::open(dir / "d.db", import_failure_pool(2)).get(); });
  }
  EXPECT_EQ(open_text, "unable to open database file");
  EXPECT_EQ(open_judged, FailureKind::Passing);
  EXPECT_EQ(pool_judged, FailureKind::Passing);
}

}  // namespace
}  // namespace tessara::services
