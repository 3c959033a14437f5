/*
 * Runs the SQLite wrapper against real databases. Statements, typed reads, errors, cached
 * statements and transactions use an in-memory database that starts with two empty tables. Open
 * modes, file permissions and remembered values use files in a temporary directory, because they
 * depend on what is on disk or on a second connection to the same data. Errors are compared by
 * exact text or by SQLite result code, so rewording a message breaks a test here.
 */
#include "db/sqlite.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/test_env.h"

namespace tessara::db {
namespace {

// GoogleTest builds a new fixture object for each test, so rows left by one test are never seen by
// the next.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both statements go through one exec call; execute refuses a text with more than one
    // statement.
    conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB);"
              "CREATE TABLE u (name TEXT NOT NULL UNIQUE);");
  }
  Connection conn = Connection::open_in_memory();
};

TEST_F(SqliteTest, ValuesRoundTripThroughBindAndTypedReads) {
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would be empty.
  const std::string bytes("\x00\x01\xff", 3);
  std::optional<std::int64_t> none;
  conn.execute("INSERT INTO t (id, i, r, s, b) VALUES (?1, ?2, ?3, ?4, ?5)", 1, std::int64_t{1} << 40, 2.5,
               std::string("héllo"), BlobView{bytes});
  // An empty optional and nullptr both bind as NULL.
  conn.execute("INSERT INTO t (id, i, r, s, b) VALUES (?1, ?2, ?3, ?4, ?5)", 2, none, nullptr, "x", nullptr);
  EXPECT_EQ(conn.last_insert_rowid(), 2);

  auto st = conn.prepare("SELECT i, r, s, b FROM t ORDER BY id");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::int64_t>(0), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(st.get<double>(1), 2.5);
  EXPECT_EQ(st.get<std::string>(2), "héllo");
  EXPECT_EQ(st.get<Blob>(3), Blob({0x00, 0x01, 0xff}));
  // SqlValue takes its type from the stored value, so the integer column arrives as a 64-bit
  // integer.
  EXPECT_EQ(st.get<SqlValue>(0), SqlValue(std::int64_t{1} << 40));
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::optional<std::int64_t>>(0), std::nullopt);
  EXPECT_EQ(st.get<std::optional<double>>(1), std::nullopt);
  EXPECT_EQ(st.get<std::optional<std::string>>(2), "x");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(st.get<SqlValue>(3)));
  EXPECT_FALSE(st.step());

  // An integer column reads as a real, as SQLite's own affinity rules allow.
  EXPECT_DOUBLE_EQ(conn.query_one<double>("SELECT 3"), 3.0);
  // A nonzero integer reads as true; the value need not be 1.
  EXPECT_TRUE(conn.query_one<bool>("SELECT 7"));
}

TEST_F(SqliteTest, MismatchedReadsAndMissingRowsGiveDatabaseErrors) {
  conn.execute("INSERT INTO t (id, s) VALUES (1, 'text')");
  auto st = conn.prepare("SELECT i AS num, s AS word FROM t");
  ASSERT_TRUE(st.step());
  // FAIL returns from the test when nothing is thrown, so each of these blocks passes only through
  // its catch.
  try {
    (void)st.get<std::string>(0);
    FAIL();
  } catch (const DbError& e) {
    // The index counts from 0, and the name is the alias given in the query, not the table's
    // column.
    EXPECT_EQ(e.message(), "Database error: Invalid column type Null at index: 0, name: num");
  }
  try {
    (void)st.get<std::int64_t>(1);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.message(), "Database error: Invalid column type Text at index: 1, name: word");
  }
  // 4294967296 is 2^32, too large for a 32-bit int. The read reports it instead of cutting it down
  // to 0.
  try {
    (void)conn.query_one<int>("SELECT 4294967296");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.message(), "Database error: Integer 4294967296 out of range at index 0");
  }
  try {
    (void)conn.query_one<std::int64_t>("SELECT id FROM t WHERE id = ?1", 99);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.message(), "Database error: Query returned no rows");
  }
  // The same empty result is an error for query_one but an empty optional here.
  EXPECT_EQ(conn.query_optional<std::int64_t>("SELECT id FROM t WHERE id = ?1", 99), std::nullopt);
}

TEST_F(SqliteTest, SqliteFailuresCarryTheirTextAndCode) {
  try {
    conn.exec("SELEC 1");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.sqlite_message(), "near \"SELEC\": syntax error");
    EXPECT_EQ(e.message(), "Database error: near \"SELEC\": syntax error");
    EXPECT_EQ(e.primary_code(), SQLITE_ERROR);
  }
  conn.execute("INSERT INTO u (name) VALUES (?1)", "a");
  try {
    conn.execute("INSERT INTO u (name) VALUES (?1)", "a");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.sqlite_message(), "UNIQUE constraint failed: u.name");
    EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
    // The extended code keeps the primary one in its low byte: 2067 is 8 * 256 + 19, and 19 is
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  // A second statement in one prepared text would be silently dropped by SQLite.
  EXPECT_THROW(conn.execute("INSERT INTO u (name) VALUES ('b'); DELETE FROM u"), DbError);
  // Still just the first row: had the insert of 'b' run alone the count would be 2, and with the
  // DELETE as well it would be 0.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM u"), 1);
  // 2^63 is one more than the largest signed 64-bit integer, the widest SQLite stores.
  EXPECT_THROW(conn.prepare("SELECT 1").bind(1, std::uint64_t{1} << 63), DbError);
}

TEST_F(SqliteTest, CachedStatementsComeBackResetAndUnbound) {
  for (int i = 1; i <= 3; ++i) conn.execute("INSERT INTO t (id, i) VALUES (?1, ?2)", i, i * 10);
  // query_one leaves the statement mid-way through its rows; the next use starts afresh.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT i FROM t WHERE id >= ?1 ORDER BY id", 1), 10);
  // SQLite refuses to bind to a statement that is part-way through its rows, so the reset has to
  // come before the new value is bound.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT i FROM t WHERE id >= ?1 ORDER BY id", 2), 20);
  {
    // The inner scope ends this use of the statement before the same text is asked for again.
    auto st = conn.prepare_cached("SELECT COUNT(*) FROM t WHERE i = ?1");
    st.bind(1, 30);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get<std::int64_t>(0), 1);
  }
  auto again = conn.prepare_cached("SELECT COUNT(*) FROM t WHERE i = ?1");
  ASSERT_TRUE(again.step());  // the old binding is gone: i = NULL matches nothing
  EXPECT_EQ(again.get<std::int64_t>(0), 0);
  // execute returns the number of changed rows, here ids 2 and 3.
  EXPECT_EQ(conn.execute("UPDATE t SET i = i + 1 WHERE id > ?1", 1), 2);
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  {
    Transaction tx(conn);
    conn.execute("INSERT INTO u (name) VALUES ('kept')");
    tx.commit();
  }
  try {
    // The failing insert throws past commit, so tx is destroyed with its work uncommitted. SQLite
    // by itself undoes only the failing statement, which would leave 'dropped' pending in an open
    // transaction.
    Transaction tx(conn);
    conn.execute("INSERT INTO u (name) VALUES ('dropped')");
    conn.execute("INSERT INTO u (name) VALUES ('kept')");  // fails: the whole transaction goes
    tx.commit();
  } catch (const DbError&) {
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM u"), 1);
  {
    Transaction tx(conn, Transaction::Mode::Immediate);
    conn.execute("DELETE FROM u");
    tx.rollback();
  }
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM u"), 1);
}

TEST(SqliteOpen, ReadOnlyNeverCreatesAndRefusesWrites) {
  tessara::testing::TempDir dir;
  EXPECT_THROW(Connection::open(dir / "missing.db", OpenMode::ReadOnly), DbError);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  {
    // The default mode creates the file. The scope closes this connection before the read-only one
    // opens.
    auto rw = Connection::open(dir / "a.db");
    rw.exec("CREATE TABLE x (v)");
  }
  auto ro = Connection::open(dir / "a.db", OpenMode::ReadOnly);
  try {
    // Opening read-only succeeds on an existing file; the error comes with the first write.
    ro.exec("INSERT INTO x VALUES (1)");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_READONLY);
  }
}

TEST(SqliteOpen, ANewDatabaseAndItsLogFilesAreOwnerOnly) {
  tessara::testing::TempDir dir;
  const auto file = dir / "new.db";
  auto rw = Connection::open(file);
  // WAL mode makes the -wal and -shm files. SQLite removes them when the last connection closes,
  // so rw has to stay open while they are examined.
  rw.exec("PRAGMA journal_mode = WAL; CREATE TABLE x (v); INSERT INTO x VALUES (1)");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((file.string() + suffix).c_str(), &st), 0) << suffix;
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

// What a connection remembers must never outlive a change of the database, whichever connection
// (or process) makes it.
TEST(SqliteRemember, ValuesHoldUntilTheDatabaseChanges) {
  tessara::testing::TempDir dir;
  auto a = Connection::open(dir / "m.db");
  auto b = Connection::open(dir / "m.db");
  a.exec("CREATE TABLE x (v)");

  EXPECT_EQ(a.recall("n"), nullptr);
  // The value is filed under the state seen by the recall just before, so a remember belongs after
  // a recall of the same name.
  a.remember("n", {3, 1});
  ASSERT_NE(a.recall("n"), nullptr);
  EXPECT_EQ(*a.recall("n"), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(a.recall("other"), nullptr);

  // A commit by another connection.
  b.execute("INSERT INTO x VALUES (1)");
  EXPECT_EQ(a.recall("n"), nullptr);

  // A change through the connection itself (PRAGMA data_version does not show these).
  a.remember("n", {4});
  // Proves the value was held before the update; otherwise the null below would show nothing.
  ASSERT_NE(a.recall("n"), nullptr);
  a.execute("UPDATE x SET v = 2");
  EXPECT_EQ(a.recall("n"), nullptr);

  // A change landing between the recall and the remember: the value is filed under the state
  // the recall saw, so the next recall does not hand it out.
  EXPECT_EQ(a.recall("n"), nullptr);
  b.execute("DELETE FROM x");
  a.remember("n", {5});
  EXPECT_EQ(a.recall("n"), nullptr);

  // Reads alone keep what is remembered.
  a.remember("n", {6});
  EXPECT_EQ(b.query_one<std::int64_t>("SELECT COUNT(*) FROM x"), 0);
  EXPECT_EQ(a.query_one<std::int64_t>("SELECT COUNT(*) FROM x"), 0);
  ASSERT_NE(a.recall("n"), nullptr);
  EXPECT_EQ(a.recall("n")->front(), 6);
}

// Each letter of the first argument is the rule for the value at the same position. The two
// queries differ only in the fourth value: the lowest signed 32-bit integer passes, and
// 2147483648, one past the highest, turns the result to 0. More letters than values, the letter q
// and a rule that is not text all raise errors.
TEST(SqliteFunctions, ColumnsTypedChecksEachValueAgainstItsRuleLetter) {
  auto conn = Connection::open_in_memory();
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT columns_typed('ItrnT', 1, NULL, 2.5, -2147483648, 'x')"), 1);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT columns_typed('ItrnT', 1, NULL, 2.5, 2147483648, 'x')"), 0);
  // Rules that do not fit the values are errors, not a quiet 0.
  for (const char* sql : {"SELECT columns_typed('T')", "SELECT columns_typed('TT', 'a')",
                          "SELECT columns_typed('q', 1)", "SELECT columns_typed(1, 1)"})
    EXPECT_THROW(conn.query_one<std::int64_t>(sql), DbError) << sql;
}

}  // namespace
}  // namespace tessara::db
