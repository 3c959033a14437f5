/*
 * Checks how online.db is created, opened and shared. open_online_db makes the tables on a
 * folder's first use and later lends kept connections again; a loan ends when the returned object
 * is destroyed, which is why several tests use inner blocks. The cases cover the table layout and
 * constraints, what goes when a source is deleted, when a connection may be reused, the error for
 * an unusable folder, and first opens that race. Many inserts are positional, so a changed column
 * order affects them.
 */
#include "online/online_db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tessara::online {
namespace {

std::vector<std::string> columns(db::Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  while (st.step()) out.push_back(st.get<std::string>(0));
  return out;
}

// The table name is joined into the SQL because a parameter cannot stand for an identifier;
// callers here pass literals.
std::int64_t count(db::Connection& conn, const std::string& table) {
  return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM " + table);
}

// Only the id and URL vary. The URL must differ between sources, since a second row with the same
// one is refused.
void insert_source(db::Connection& conn, const std::string& id, const std::string& url) {
  conn.execute("INSERT INTO remote_sources VALUES(?1,?2,?3,?4,?5,1,?6,?7,NULL,?8)", id, "danbooru", "Label", url,
               "unrestricted", 0, "{}", "2026-01-01T00:00:00+00:00");
}

TEST(OnlineDb, FreshFolderGetsTheSevenTablesInWalWithTheirColumnOrder) {
  testing::TempDir dir;
  auto conn = open_online_db(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / "online.db"));
  // The WAL mode is recorded in the database file, while foreign_keys and busy_timeout belong to
  // each connection and have to be set whenever one is opened. The timeout is in milliseconds.
  EXPECT_EQ(conn.query_one<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(conn.query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(conn.query_one<std::int64_t>("PRAGMA busy_timeout"), 5000);

  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"remote_sources",
       {"source_id", "provider_family", "display_name", "normalized_base_url", "policy_profile", "enabled",
        "allow_local_network", "capabilities_json", "last_probe_at", "created_at"}},
      {"remote_connections",
       {"connection_id", "source_id", "account_display_name", "credential_ref", "trust_state", "last_probe_at"}},
      {"remote_cache", {"cache_key", "source_id", "payload_json", "etag", "fetched_at", "expires_at"}},
      {"remote_item_cache", {"source_id", "remote_post_id", "item_json", "fetched_at"}},
      {"import_provenance",
       {"source_id", "remote_post_id", "library_id", "directory_id", "image_id", "content_sha256", "canonical_url",
        "imported_at"}},
      {"publication_intents", {"publication_id", "snapshot_json", "created_at"}},
      {"publication_targets",
       {"target_id", "publication_id", "connection_id", "idempotency_key", "state", "attempt_count", "remote_post_id",
        "remote_url", "receipt_json", "error_json", "updated_at"}},
  };
  for (const auto& [table, cols] : tables) EXPECT_EQ(columns(conn, table), cols) << table;
  // Catches an extra table, which the comparison by name above would not notice.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_schema WHERE type='table'"), 7);
  // Besides the indexes the keys imply, only the two the publication list walks.
  std::vector<std::string> indexes;
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have a NULL sql column, so this
  // keeps only those created by a statement.
  auto listed = conn.prepare("SELECT name FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL ORDER BY name");
  while (listed.step()) indexes.push_back(listed.get<std::string>(0));
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_publication_intents_created", "idx_publication_targets_publication"}));

  // A positional ten-value insert fills the columns in table order.
  conn.execute("INSERT INTO remote_sources VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)", "s1", "danbooru", "Name",
               "https://a.example", "safe", 0, 1, "{}", "2026-02-02T00:00:00+00:00", "2026-01-01T00:00:00+00:00");
  // Reads by name what was written by position. The flags 0 and 1 and the two dates differ, so
  // swapped columns would show.
  auto st = conn.prepare(
      "SELECT provider_family,display_name,normalized_base_url,policy_profile,enabled,allow_local_network,"
      "last_probe_at,created_at FROM remote_sources");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::string>(0), "danbooru");
  EXPECT_EQ(st.get<std::string>(1), "Name");
  EXPECT_EQ(st.get<std::string>(2), "https://a.example");
  EXPECT_EQ(st.get<std::string>(3), "safe");
  EXPECT_EQ(st.get<std::int64_t>(4), 0);
  EXPECT_EQ(st.get<std::int64_t>(5), 1);
  EXPECT_EQ(st.get<std::string>(6), "2026-02-02T00:00:00+00:00");
  EXPECT_EQ(st.get<std::string>(7), "2026-01-01T00:00:00+00:00");
}

TEST(OnlineDb, ReopeningKeepsRowsAndTheConstraintsHold) {
  testing::TempDir dir;
  {
    // The block ends this loan before the folder is opened again below, so the later counts come
    // from a new call.
    auto conn = open_online_db(dir.path());
    insert_source(conn, "s1", "https://a.example");
    // One source per base URL.
    try {
      insert_source(conn, "s2", "https://a.example");
      FAIL() << "a second source with the same base URL was stored";
    } catch (const db::DbError& e) {
      // The extended code tells a broken UNIQUE rule from other constraint failures, such as a
      // repeated primary key; the ids s1 and s2 differ, so the URL is what collides.
      EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
    }
    const char* provenance = "INSERT OR IGNORE INTO import_provenance VALUES(?1,?2,?3,?4,?5,?6,?7,?8)";
    // execute returns the number of rows changed, so an ignored insert shows as 0. The second row
    // differs only in image_id (12 for 11) and time and is dropped; the third also changes the
    // digest from ab to cd and is kept. That leaves the two rows counted after reopening.
    EXPECT_EQ(conn.execute(provenance, "s1", "7", "lib", 3, 11, "ab", "https://a.example/p/7", "t1"), 1);
    EXPECT_EQ(conn.execute(provenance, "s1", "7", "lib", 3, 12, "ab", "https://a.example/p/7", "t2"), 0);
    EXPECT_EQ(conn.execute(provenance, "s1", "7", "lib", 3, 12, "cd", "https://a.example/p/7", "t2"), 1);
  }
  auto conn = open_online_db(dir.path());
  EXPECT_EQ(count(conn, "remote_sources"), 1);
  EXPECT_EQ(count(conn, "import_provenance"), 2);
  EXPECT_EQ(conn.query_one<std::string>("PRAGMA journal_mode"), "wal");
}

TEST(OnlineDb, DeletingASourceRemovesConnectionsAndPagesOnly) {
  testing::TempDir dir;
  auto conn = open_online_db(dir.path());
  insert_source(conn, "s1", "https://a.example");
  insert_source(conn, "s2", "https://b.example");
  conn.execute(
      "INSERT INTO remote_connections(connection_id,source_id,account_display_name,credential_ref,trust_state,"
      "last_probe_at) VALUES(?1,?2,?3,?4,'unverified',NULL)",
      "c1", "s1", "me", "x.json");
  conn.execute("INSERT OR REPLACE INTO remote_cache VALUES(?1,?2,?3,?4,?5,?6)", "k1", "s1", "{}", nullptr, "t", "t");
  conn.execute("INSERT OR REPLACE INTO remote_cache VALUES(?1,?2,?3,?4,?5,?6)", "k2", "s2", "{}", nullptr, "t", "t");
  conn.execute("INSERT OR REPLACE INTO remote_item_cache VALUES(?1,?2,?3,?4)", "s1", "7", "{}", "t");
  conn.execute("INSERT OR IGNORE INTO import_provenance VALUES(?1,?2,?3,?4,?5,?6,?7,?8)", "s1", "7", "lib", 3,
               nullptr, "ab", "u", "t");
  conn.execute("INSERT INTO publication_intents VALUES(?1,?2,?3)", "p1", "{}", "t");
  // The connection_id given here, s1, matches no connection row, yet the insert succeeds with
  // foreign keys on: a target is not bound to an existing connection.
  conn.execute("INSERT INTO publication_targets VALUES(?1,?2,?3,?4,'queued',0,NULL,NULL,NULL,NULL,?5)", "t1", "p1",
               "s1", "idem-1", "t");

  // SQLite's change count leaves out rows removed by a cascade, so the result is 1 although rows
  // in other tables go too.
  EXPECT_EQ(conn.execute("DELETE FROM remote_sources WHERE source_id=?1", "s1"), 1);
  EXPECT_EQ(count(conn, "remote_connections"), 0);
  // k1 belonged to s1 and went with it; k2 belongs to s2 and stays.
  EXPECT_EQ(conn.query_one<std::string>("SELECT cache_key FROM remote_cache"), "k2");
  // This row and the provenance row name s1 as well but outlive it, so the record of past imports
  // survives the removal of a source.
  EXPECT_EQ(count(conn, "remote_item_cache"), 1);
  EXPECT_EQ(count(conn, "import_provenance"), 1);
  EXPECT_EQ(count(conn, "publication_targets"), 1);
}

// Connections are lent again after use, but never one left inside a transaction, and never one on
// a file that has been removed or replaced since (it would write into the old file).
TEST(OnlineDb, KeptConnectionsAreLentAgainOnlyWhileSoundAndOnTheSameFile) {
  testing::TempDir dir;
  sqlite3* first = nullptr;
  {
    auto conn = open_online_db(dir.path());
    // The raw handle identifies the underlying connection. After the block it is only compared,
    // never used, since the connection may have been closed.
    first = conn.handle();
    insert_source(conn, "s1", "https://a.example");
  }
  {
    auto again = open_online_db(dir.path());
    EXPECT_EQ(again.handle(), first);
    // A second loan at the same time gets its own connection.
    auto other = open_online_db(dir.path());
    EXPECT_NE(other.handle(), first);
    // The second connection sees s1 because that insert was committed on its own, outside a
    // transaction.
    EXPECT_EQ(count(other, "remote_sources"), 1);
    // Takes the write lock at once and is never followed by a COMMIT, so the loan ends with the
    // insert of s2 pending.
    again.exec("BEGIN IMMEDIATE");
    insert_source(again, "s2", "https://b.example");
  }  // `again` ends mid-transaction: closed, so its insert is rolled back
  {
    auto conn = open_online_db(dir.path());
    // Had the connection been lent again as it was, its open transaction would still show s2 and
    // the count would be 2.
    EXPECT_EQ(count(conn, "remote_sources"), 1);
    EXPECT_EQ(conn.query_optional<std::string>("SELECT source_id FROM remote_sources WHERE source_id='s2'"),
              std::nullopt);
  }

  // online.db removed underneath: the next loan opens the new file and makes the tables again.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir / (std::string("online.db") + suffix));
  {
    auto conn = open_online_db(dir.path());
    EXPECT_TRUE(std::filesystem::exists(dir / "online.db"));
    // Zero rows shows that this is the new file; a connection kept on the removed one would still
    // find s1.
    EXPECT_EQ(count(conn, "remote_sources"), 0);
    insert_source(conn, "s3", "https://c.example");
  }
  // Opened without open_online_db, so it reads whatever file now stands at that path. Had s3 gone
  // into the removed file, it would be missing here.
  db::Connection direct = db::Connection::open(dir / "online.db");
  EXPECT_EQ(count(direct, "remote_sources"), 1);
}

TEST(OnlineDb, UnwritableDataFolderIsADatabaseError) {
  testing::TempDir dir;
  // Mode 0500 lets the owner list and enter the folder but not create online.db in it.
  const auto locked = dir / "locked";
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0500);
  // Root passes over permissions: a data folder that is a regular file fails for everyone.
  const auto not_a_folder = dir / "file";
  testing::write_file(not_a_folder, "x");
  for (const auto& path : {locked, not_a_folder}) {
    // Skips only the permission case; the regular file is still tried as root.
    if (path == locked && ::geteuid() == 0) continue;
    try {
      open_online_db(path);
      FAIL() << path;
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.message().rfind("Database error: ", 0), 0u) << e.message();
      EXPECT_EQ(e.status(), 500);
    }
  }
  ::chmod(locked.c_str(), 0700);
}

TEST(OnlineDb, FirstOpensAtTheSameTimeAllSucceed) {
  // The view's first reads open the file from several threads at once; none may meet a lock.
  for (int round = 0; round < 40; ++round) {
    // A new folder for each round, so the tables have to be made anew while six threads compete.
    tessara::testing::TempDir dir;
    std::vector<std::thread> threads;
    // One slot for each thread. The vector is not resized while they run, so writing to separate
    // elements needs no lock.
    std::vector<std::string> failures(6);
    for (std::size_t i = 0; i < failures.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          auto conn = open_online_db(dir.path());
          conn.exec("SELECT count(*) FROM remote_sources");
        } catch (const std::exception& e) {
          // An exception leaving a thread function would end the whole process, so its text is
          // carried back and checked after the joins.
          failures[i] = e.what();
        }
      });
    // All threads must finish before the slots are read and before dir is destroyed.
    for (auto& t : threads) t.join();
    for (const auto& f : failures) ASSERT_EQ(f, "") << "round " << round;
  }
}

}  // namespace
}  // namespace tessara::online
