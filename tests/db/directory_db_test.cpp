/*
 * Tests the per-directory databases on real files in a temporary folder: listing them by name,
 * opening and caching their pools, finding an image across them, and deleting or retiring them.
 * Opening goes through directory_db_pool, which creates the file, runs the schema and caches the
 * pool, so many tests check both the cache and the disk. Several hold a pool or connection across
 * a deletion, because a holder elsewhere must not keep the files in place or bring them back.
 */
#include "db/directory_db.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "db_test_util.h"
#include "support/test_env.h"

namespace tessara::db {
namespace {

using namespace std::chrono_literals;
using namespace tessara::db::testing;
using tessara::testing::TempDir;
using tessara::testing::write_file;
namespace fs = std::filesystem;

// Keeps the settings of directory_pool_config() but gives up on a checkout after 50 ms, so tests
// with a file that cannot be opened fail quickly.
PoolConfig quick_directory_config() {
  PoolConfig c = directory_pool_config();
  c.checkout_timeout = 50ms;
  return c;
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DirectoryDbListing, KeepsOnlySigned64BitDecimalNamesWithTheDbExtension) {
  TempDir dir;
  // The stem must be an optional sign and decimal digits that fit 64 bits: +4 gives 4 and 007
  // gives 7, while 9223372036854775808 is one too large. The extension is case-sensitive, so 12.DB
  // is left out.
  for (const char* name : {"3.db", "3.db-wal", "3.db-shm", "12.DB", "x.db", "+4.db", "-2.db", "007.db", ".db",
                           "5.db.bak", "+-1.db", "1a.db", " 8.db", "9 .db", "+.db", "-.db", "1.5.db",
                           "9223372036854775807.db", "9223372036854775808.db", "-9223372036854775808.db"})
    write_file(dir / name, "");
  fs::create_directory(dir / "11.db");  // a folder with the right name is listed too: only names count

  // Folder iteration has no fixed order, so both sides are sorted.
  EXPECT_EQ(sorted(list_directory_db_ids(dir.path())),
            sorted({3, 4, -2, 7, 11, INT64_MAX, INT64_MIN}));
}

TEST(DirectoryDbListing, MissingFolderGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(list_directory_db_ids(dir / "nope").empty());
  write_file(dir / "file", "");
  EXPECT_TRUE(list_directory_db_ids(dir / "file").empty());
}

class DirectoryDbsTest : public ::testing::Test {
 protected:
  // Must stay above dbs, whose initializer uses its path. Members are destroyed in reverse, so the
  // pools held by dbs go before the folder object.
  TempDir root;
  DirectoryDbs dbs = new_directory_dbs(root.path(), quick_directory_config());
  fs::path file(std::int64_t id) const { return root / "directories" / (std::to_string(id) + ".db"); }
};

TEST_F(DirectoryDbsTest, NewDirectoryDbsCreatesItsFolder) {
  EXPECT_TRUE(fs::is_directory(root / "directories"));
  EXPECT_EQ(dbs.directories(), root / "directories");
}

TEST_F(DirectoryDbsTest, PoolsAreOpenedOnceAndCachedPerDirectory) {
  core::log::Capture capture;
  DbPool a = directory_db_pool(dbs, 1);
  const auto after_first = capture.lines().size();
  // Even a new file logs versions 2, 3 and 4 as skipped. These lines also show that the capture
  // sees the schema run, which gives the unchanged line count below its meaning.
  EXPECT_EQ(skipped_versions(capture), std::set<int>({2, 3, 4}));
  DbPool again = directory_db_pool(dbs, 1);
  EXPECT_TRUE(again.same_pool(a));
  EXPECT_EQ(capture.lines().size(), after_first);  // the schema ran once
  DbPool b = directory_db_pool(dbs, 2);
  EXPECT_FALSE(b.same_pool(a));
  EXPECT_TRUE(dbs.is_cached(1));
  EXPECT_TRUE(dbs.is_cached(2));
  EXPECT_TRUE(directory_db_exists(dbs.directories(), 1));
  EXPECT_FALSE(directory_db_exists(dbs.directories(), 3));
  auto conn = a.get();
  EXPECT_EQ(schema_versions(*conn).size(), 6u);
}

TEST_F(DirectoryDbsTest, FailedFirstOpenCachesNothing) {
  // 4096 bytes of 'z' lack the SQLite header, so no connection can be made. The error then joins
  // the checkout timeout with SQLite's own reason.
  write_file(file(8), std::string(4096, 'z'));
  try {
    directory_db_pool(dbs, 8);
    FAIL();
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.message(), "Connection pool error: timed out waiting for connection: file is not a database");
  }
  EXPECT_FALSE(dbs.is_cached(8));
  // With the bad file gone the same id must open normally, which a cached failure would prevent.
  fs::remove(file(8));
  DbPool pool = directory_db_pool(dbs, 8);  // the next call tries again
  EXPECT_TRUE(dbs.is_cached(8));
}

TEST_F(DirectoryDbsTest, FindImageDirectoryTakesTheFirstInListingOrder) {
  for (std::int64_t id : {5, 6, 7}) {
    auto conn = directory_db_pool(dbs, id).get();
    // Image 1 goes into directories 5 and 6, image 99 only into 7.
    conn->execute("INSERT INTO images (id, filename, file_hash) VALUES (?1, 'f', ?2)", id == 7 ? 99 : 1,
                  "hash" + std::to_string(id));
  }
  write_file(file(4), std::string(4096, 'z'));  // unreadable: passed over

  // Listing order depends on the file system, so the expected winner between 5 and 6 is read from
  // the same listing instead of being fixed here.
  std::int64_t first_with_image = 0;
  for (std::int64_t id : list_directory_db_ids(dbs.directories()))
    if (id == 5 || id == 6) {
      first_with_image = id;
      break;
    }
  EXPECT_EQ(find_image_directory(dbs, 1), first_with_image);
  EXPECT_EQ(find_image_directory(dbs, 99), 7);
  // An id that no directory has forces a look at every database, the unreadable one included, and
  // still ends in nullopt without an error.
  EXPECT_EQ(find_image_directory(dbs, 2), std::nullopt);
}

TEST_F(DirectoryDbsTest, DeleteRemovesTheCachedPoolAndAllThreeFiles) {
  // A holder elsewhere keeps the pool, and with it the -wal and -shm files, open.
  std::optional<DbPool> elsewhere = directory_db_pool(dbs, 9);
  // SQLite removes the -wal and -shm files when the last connection closes, so one stays checked
  // out to have all three on disk.
  auto conn = std::make_optional(elsewhere->get());
  (*conn)->exec("INSERT INTO images (filename, file_hash) VALUES ('f', 'h')");
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(fs::exists(file(9).string() + suffix)) << suffix;

  core::log::Capture capture;
  delete_directory_db(dbs, 9);
  EXPECT_FALSE(dbs.is_cached(9));
  // Unlinking removes the names at once although the connection above still has the files open.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(file(9).string() + suffix)) << suffix;
  EXPECT_EQ(log_lines(capture),
            std::vector<std::string>({"[tessara_lib::db::directory_db][INFO] [DirectoryDB] Deleted database for directory 9"}));
  EXPECT_FALSE(directory_db_exists(dbs.directories(), 9));
  // The connection goes back before the last outside handle to its pool is dropped.
  conn.reset();
  elsewhere.reset();

  // Opening it again makes a new, empty database.
  DbPool pool = directory_db_pool(dbs, 9);
  EXPECT_TRUE(directory_db_exists(dbs.directories(), 9));
  EXPECT_EQ(pool.get()->query_one<std::int64_t>("SELECT COUNT(*) FROM images"), 0);
}

TEST_F(DirectoryDbsTest, ARetiredDirectoryIsNeverCreatedAgain) {
  // A scan holds the pool while the directory's registration is removed.
  std::optional<DbPool> scan = directory_db_pool(dbs, 7);
  (void)directory_db_pool(dbs, 8);
  // Unlike delete_directory_db, after which the id can be opened again, this also bars the id from
  // later opens.
  retire_directory_db(dbs, 7);
  EXPECT_FALSE(directory_db_exists(dbs.directories(), 7));

  // Its next open (the scan's next batch) fails instead of making an empty database.
  try {
    (void)directory_db_pool(dbs, 7);
    FAIL();
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.message(), "Connection pool error: directory 7 was removed");
  }
  EXPECT_FALSE(directory_db_exists(dbs.directories(), 7));
  EXPECT_FALSE(dbs.is_cached(7));
  // The held pool still answers (into the removed file) and other directories are untouched.
  EXPECT_NO_THROW(scan->get()->exec("INSERT INTO images (filename, file_hash) VALUES ('late', 'h')"));
  // Letting go of the last holder must not bring the file back either.
  scan.reset();
  EXPECT_FALSE(directory_db_exists(dbs.directories(), 7));
  EXPECT_TRUE(dbs.is_cached(8));
  EXPECT_NO_THROW((void)directory_db_pool(dbs, 9));
}

TEST_F(DirectoryDbsTest, DeletingADirectoryWithoutFilesSucceedsQuietly) {
  core::log::Capture capture;
  EXPECT_NO_THROW(delete_directory_db(dbs, 42));
  // Missing files are no error, and the deletion line is left out when there was nothing to
  // delete.
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DirectoryDbsTest, FailedUnlinkIsReportedAfterTheCacheEntryWasRemoved) {
  PoolConfig closing = quick_directory_config();
  // A zero idle time lets run_maintenance() close the returned connection at once instead of
  // keeping it.
  closing.idle_timeout = 0ms;
  // A second DirectoryDbs over the same folder, with its own settings and its own cache; file()
  // still gives the right paths.
  DirectoryDbs lib = new_directory_dbs(root.path(), closing);
  {
    DbPool pool = directory_db_pool(lib, 10);
    pool.run_maintenance();  // no connection stays open on the files replaced below
    ASSERT_EQ(pool.state().connections, 0u);
  }
  // The database file is replaced by a folder of the same name, which unlink refuses.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file(10).string() + suffix);
  fs::create_directory(file(10));
  // Shows where the deletion stops: the main file is tried first, and its failure must leave the
  // -wal file alone.
  write_file(file(10).string() + "-wal", "later files stay");

  core::log::Capture capture;
  try {
    delete_directory_db(lib, 10);
    FAIL();
  } catch (const core::AppError& e) {
    // 21 is EISDIR, the error Linux gives for unlink on a folder.
    EXPECT_EQ(e.message(), "IO error: Is a directory (os error 21)");
  }
  EXPECT_FALSE(lib.is_cached(10));
  EXPECT_TRUE(fs::exists(file(10).string() + "-wal"));
  // The success line must not appear after a failed deletion.
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tessara::db
