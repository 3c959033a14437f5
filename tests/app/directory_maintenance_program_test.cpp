// Directory maintenance in the real program: de-duplication against a library mounted at start,
// and prune, repair and de-duplication killed part-way and run again after a restart, which must
// end as an uninterrupted run would, with every database sound and every file in one piece.
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "support/catalogue_fixture.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::eventually;
using tessara::testing::free_port;
using tessara::testing::Program;
using tessara::testing::program_path;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// A POST, PATCH or GET with a JSON body when one is given; `read_limit` bounds the wait for the answer.
tessara::testing::PlainReply maintenance_http(std::uint16_t port, const std::string& method,
                                              const std::string& target, const std::string& body = "",
                                              std::chrono::seconds read_limit = std::chrono::seconds(60)) {
  // The content type is JSON only when there is a body; the bodiless dedup and repair requests
  // pass an empty type.
  return tessara::testing::plain_http(port, method, target, body.empty() ? "" : "application/json", body, read_limit);
}

// Pads n to sixteen lowercase hex digits, so 10 gives 000000000000000a. The bulk fixtures pass k +
// 1, which gives each item its own non-zero hash.
std::string hash(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

// A read connection beside the running program.
db::Connection reader(const fs::path& file) {
  auto c = db::Connection::open(file, db::OpenMode::ReadOnly);
  // The program may hold a lock on the same database while a test polls it; SQLite then retries
  // for up to 10000 ms before it reports the database as busy.
  c.exec("PRAGMA busy_timeout = 10000");
  return c;
}

// Gives -1 when the open or the query fails, so a poll simply tries again. Waits for "== 0" or ">
// 100" are not met by -1, but a "less than" wait must rule it out itself, as the dedup test does
// with b_rows() >= 0.
std::int64_t maintenance_query_int(const fs::path& file, const std::string& sql) {
  try {
    return reader(file).query_one<std::int64_t>(sql);
  } catch (const std::exception&) {
    return -1;
  }
}

// Returns the first column of each row in byte order, where f10.png comes before f2.png. Expected
// lists with several entries must be sorted the same way before they are compared.
std::vector<std::string> texts(const fs::path& file, const std::string& sql) {
  auto c = reader(file);
  auto st = c.prepare(sql);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.get<std::string>(0));
  std::sort(out.begin(), out.end());
  return out;
}

void expect_sound_databases(const fs::path& data) {
  std::vector<fs::path> files{data / "library.db"};
  // Journal side files such as 1.db-wal have the extension .db-wal and are passed over; SQLite
  // reads them itself when it opens the database they belong to.
  for (const auto& e : fs::directory_iterator(data / "directories"))
    if (e.path().extension() == ".db") files.push_back(e.path());
  for (const fs::path& f : files) {
    // The default mode is writable (the tests insert through it), so SQLite can recover a journal
    // left by the killed program before the check reads the pages.
    auto c = db::Connection::open(f);
    EXPECT_EQ(c.query_one<std::string>("PRAGMA integrity_check"), "ok") << f;
  }
}

// Counts regular files at any depth. A folder that does not exist yet sets the error code and
// gives 0, so this can be polled before the program has made the dumpster.
std::size_t files_below(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n += it->is_regular_file();
  return n;
}

// A fresh data folder with one watched folder added through the API and then disabled, so no
// scan or watch touches the fixture that the test writes afterwards. Returns the directory id.
std::int64_t prepare_library(const fs::path& data, const fs::path& folder, bool disable = true) {
  fs::create_directories(folder);
  // Lives only as long as this function: callers go on to write the databases directly and to
  // start the program again on the same folder.
  Program p(data, free_port());
  EXPECT_TRUE(p.ready()) << p.output();
  auto added = maintenance_http(p.port(), "POST", "/api/directories", Json{{"path", folder.string()}}.dump());
  EXPECT_EQ(added.status, 200) << added.body;
  const std::int64_t id = Json::parse(added.body)["id"].get<std::int64_t>();
  // Adding a folder queues work. Waiting for an empty queue before the disable and the return
  // leaves no task pending or half done for the next start to pick up.
  EXPECT_TRUE(eventually([&] {
    return maintenance_query_int(data / "library.db",
                     "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0;
  }));
  // Stays enabled only for lib-b in the mounted library test, which expects dedup to drop a live
  // watch on that folder.
  if (disable) {
    auto off = maintenance_http(p.port(), "PATCH", "/api/directories/" + std::to_string(id), R"({"enabled":false})");
    EXPECT_EQ(off.status, 200) << off.body;
  }
  return id;
}

// Sends the request on a thread; the answer (if any) arrives in the future.
std::future<tessara::testing::PlainReply> send_async(std::uint16_t port, std::string target, std::string body) {
  // Target and body are moved into the task, so they outlive the caller's strings. Callers use
  // wait() and not get(): an exception from a connection cut by the kill would be rethrown by
  // get().
  return std::async(std::launch::async, [port, target = std::move(target), body = std::move(body)] {
    return maintenance_http(port, "POST", target, body, std::chrono::seconds(300));
  });
}

// Both libraries register the shared folder, and lib-b also has a folder of its own. Dedup must
// keep the primary library's registration, drop the one in lib-b and leave lib-b's other folder
// alone.
TEST(DirectoryMaintenanceProgram, DedupRemovesTheRegistrationOfALibraryMountedAtStart) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path shared = tmp / "shared";
  const fs::path other = tmp / "other";
  const fs::path lib_b = tmp / "lib-b";
  const fs::path data = tmp / "data";
  // The first folder added to a new library, so its id there is 1: the id in the log lines and in
  // the 1.db checked below.
  prepare_library(lib_b, shared, false);
  fs::create_directories(other);
  {
    Program p(lib_b, free_port());
    ASSERT_TRUE(p.ready());
    ASSERT_EQ(maintenance_http(p.port(), "POST", "/api/directories", Json{{"path", other.string()}}.dump()).status, 200);
  }
  const std::int64_t primary_id = prepare_library(data, shared);
  const std::string uuid_b = db::ensure_library_uuid(lib_b);
  {
    // Written before the program starts on this data folder, because auto_mount is acted on at
    // start.
    auto c = db::Connection::open(data / "library.db");
    c.execute("INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) VALUES (?1, 'B', ?2, 1, 0)",
              uuid_b, lib_b.string());
  }

  Program p(data, free_port());
  ASSERT_TRUE(p.ready()) << p.output();
  // The watches must exist before the dedup request, or the refresh would find no stale watch for
  // directory 1 to remove.
  ASSERT_TRUE(eventually([&] { return p.count("[Watcher] Starting watches for") > 0; })) << p.output();
  // The mounted library's two folders get startup reconciliation scans; one still running when the
  // registration goes would write the folder's database again.
  ASSERT_TRUE(eventually([&] {
    // Two messages are due, one for each enabled folder of lib-b; the primary's folder is
    // disabled. The log is checked as well as the queue because the queue is also empty before the
    // scans are put in it.
    return p.count("[Watcher] Queued startup reconciliation for directory") >= 2 &&
           maintenance_query_int(data / "library.db", "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0;
  })) << p.output();
  auto r = maintenance_http(p.port(), "POST", "/api/directories/dedup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Removed 1 duplicate directories","removed":1})");
  const std::string canonical = fs::canonical(shared).string();
  EXPECT_EQ(p.count("[Dedup] Removed cross-library duplicate: " + canonical + " (id 1 from lib " + uuid_b + ")"), 1u)
      << p.output();
  EXPECT_EQ(texts(lib_b / "library.db", "SELECT path FROM watch_directories"),
            std::vector<std::string>{fs::canonical(other).string()});
  EXPECT_EQ(texts(data / "library.db", "SELECT path FROM watch_directories"), std::vector<std::string>{canonical});
  // The folder's own database goes with its registration, while the primary library's database for
  // the same folder stays.
  EXPECT_FALSE(fs::exists(lib_b / "directories" / "1.db"));
  EXPECT_TRUE(fs::exists(data / "directories" / (std::to_string(primary_id) + ".db")));
  // Watches are refreshed once, and only when something went.
  EXPECT_EQ(p.count("[Watcher] refresh: watches synced"), 1u) << p.output();
  EXPECT_EQ(p.count("[Watcher] refresh: removed stale watch for directory 1"), 1u) << p.output();
  EXPECT_EQ(maintenance_http(p.port(), "POST", "/api/directories/dedup").body,
            R"({"message":"Removed 0 duplicate directories","removed":0})");
  EXPECT_EQ(p.count("[Watcher] refresh: watches synced"), 1u);
}

// Every tenth of the 3000 files is a favourite and must stay; the other 2700 move to the dumpster
// under their relative paths. The program is killed after at least 300 moves, then a second prune
// has to finish the work without losing or doubling a file.
TEST(DirectoryMaintenanceProgram, AnInterruptedPruneEndsAsAnUninterruptedOne) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path folder = tmp / "photos";
  const std::int64_t id = prepare_library(data, folder);
  const fs::path root = fs::canonical(folder);
  constexpr int kFiles = 3000;
  std::map<int, fs::path> places;
  {
    const db::LibraryContext lib = db::open_library(data, "Local Library");
    for (int k = 0; k < kFiles; ++k) {
      // For k = 11 this is s4/f11.png, which prune should move to dumpster/s4/f11.png. The text
      // written to each file holds its number, so a mixed-up or cut-off file shows when it is read
      // back.
      const fs::path p = root / fmt::format("s{}", k % 7) / fmt::format("f{}.png", k);
      fs::create_directories(p.parent_path());
      write_file(p, "file-" + std::to_string(k));
      places[k] = p;
      tessara::testing::add_catalogue_item(lib, id, {hash(k + 1), {{p.string()}}, k % 10 == 0});
    }
  }
  const fs::path dumpster = root / "dumpster";
  const std::string target = "/api/directories/" + std::to_string(id) + "/prune";
  {
    Program p(data, free_port());
    ASSERT_TRUE(p.ready()) << p.output();
    auto answer = send_async(p.port(), target, "{}");
    ASSERT_TRUE(eventually([&] { return files_below(dumpster) >= kFiles / 10; }, std::chrono::seconds(120)));
    p.stop(SIGKILL);
    answer.wait();
  }
  const fs::path db_file = data / "directories" / (std::to_string(id) + ".db");
  expect_sound_databases(data);
  // All 2700 moved would mean the kill came too late and the rest of the test showed nothing about
  // an interruption.
  const std::size_t moved_before_restart = files_below(dumpster);
  EXPECT_LT(moved_before_restart, static_cast<std::size_t>(kFiles - kFiles / 10)) << "the prune ended before the kill";
  for (const auto& [k, p] : places) {
    const fs::path in_dumpster = dumpster / p.lexically_relative(root);
    const bool here = fs::exists(p);
    // Exactly one of the two places may hold the file: both would be a leftover copy, neither a
    // lost file.
    EXPECT_NE(here, fs::exists(in_dumpster)) << p;
    EXPECT_EQ(read_file(here ? p : in_dumpster), "file-" + std::to_string(k));
  }

  Program p(data, free_port());
  ASSERT_TRUE(p.ready()) << p.output();
  auto again = maintenance_http(p.port(), "POST", target, "{}", std::chrono::seconds(300));
  ASSERT_EQ(again.status, 200) << again.body;
  // Files that the killed run had already moved must not count as failures in the second run.
  EXPECT_EQ(Json::parse(again.body)["failed"], 0);
  std::vector<std::string> favourites;
  for (const auto& [k, path] : places) {
    const fs::path in_dumpster = dumpster / path.lexically_relative(root);
    if (k % 10 == 0) {
      favourites.push_back(path.string());
      EXPECT_TRUE(fs::exists(path));
    } else {
      EXPECT_EQ(read_file(in_dumpster), "file-" + std::to_string(k));
    }
  }
  std::sort(favourites.begin(), favourites.end());
  EXPECT_EQ(files_below(dumpster), static_cast<std::size_t>(kFiles - kFiles / 10));  // each once, no "_1" copies
  EXPECT_EQ(texts(db_file, "SELECT original_path FROM image_files"), favourites);
  EXPECT_EQ(maintenance_query_int(db_file, "SELECT COUNT(*) FROM images"), kFiles / 10);
}

// Each row names root/fN.png while the file lies in root/sub/fN.png, so repair has to find 12000
// moved files and rewrite their paths. The second run must finish what the killed one left.
TEST(DirectoryMaintenanceProgram, AnInterruptedRepairEndsAsAnUninterruptedOne) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path folder = tmp / "photos";
  const std::int64_t id = prepare_library(data, folder);
  const fs::path root = fs::canonical(folder);
  constexpr int kFiles = 12000;
  std::vector<std::string> moved_to;
  {
    const db::LibraryContext lib = db::open_library(data, "Local Library");
    db::DbPool pool = db::directory_db_pool(lib.directory_dbs, id);
    auto conn = pool.get();
    // One transaction for all 24000 inserts; without it SQLite would commit each of them
    // separately.
    db::Transaction tx(*conn);
    for (int k = 0; k < kFiles; ++k) {
      const std::string name = fmt::format("f{}.png", k);
      const fs::path now = root / "sub" / name;
      fs::create_directories(now.parent_path());
      write_file(now, "file-" + std::to_string(k));
      moved_to.push_back(now.string());
      conn->execute("INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", name, hash(k + 1));
      // The id is that of the image inserted just above, so no other insert on this connection may
      // come between the two statements.
      conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", conn->last_insert_rowid(),
                    (root / name).string());
    }
    tx.commit();
  }
  std::sort(moved_to.begin(), moved_to.end());
  const fs::path db_file = data / "directories" / (std::to_string(id) + ".db");
  const std::string target = "/api/directories/" + std::to_string(id) + "/repair";
  {
    Program p(data, free_port());
    ASSERT_TRUE(p.ready()) << p.output();
    auto answer = send_async(p.port(), target, "");
    // This reader sees committed rows only, so the wait depends on repair committing in steps.
    // Before it starts, the rows hold the old paths without the sub folder.
    ASSERT_TRUE(eventually(
        [&] { return maintenance_query_int(db_file, "SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%/sub/%'") > 100; },
        std::chrono::seconds(120)));
    p.stop(SIGKILL);
    answer.wait();
  }
  expect_sound_databases(data);
  EXPECT_LT(maintenance_query_int(db_file, "SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%/sub/%'"), kFiles)
      << "the repair ended before the kill";

  Program p(data, free_port());
  ASSERT_TRUE(p.ready()) << p.output();
  auto again = maintenance_http(p.port(), "POST", target, "", std::chrono::seconds(300));
  ASSERT_EQ(again.status, 200) << again.body;
  // Every missing file can be found in its new place, so no row may be dropped as lost.
  EXPECT_EQ(Json::parse(again.body)["removed"], 0);
  EXPECT_EQ(texts(db_file, "SELECT original_path FROM image_files"), moved_to);
  EXPECT_EQ(maintenance_query_int(db_file, "SELECT COUNT(*) FROM images"), kFiles);
  // Repair changes rows and not files: the count on disk stays at 12000.
  EXPECT_EQ(files_below(root), static_cast<std::size_t>(kFiles));
}

// Both libraries hold the same 3000 paths plus one folder of their own, 3001 rows each. Dedup must
// take the 3000 shared ones from lib-b and none from the primary library, even when it is killed
// between removals.
TEST(DirectoryMaintenanceProgram, AnInterruptedDedupEndsAsAnUninterruptedOne) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path lib_b = tmp / "lib-b";
  const std::int64_t kept = prepare_library(data, tmp / "kept");
  prepare_library(lib_b, tmp / "b-only");
  constexpr int kPaths = 3000;
  const std::string uuid_b = db::ensure_library_uuid(lib_b);
  // The rows are put straight into both tables as disabled folders, and the test never creates
  // those folders on disk.
  for (const fs::path& root : {data, lib_b}) {
    auto c = db::Connection::open(root / "library.db");
    db::Transaction tx(c);
    for (int k = 0; k < kPaths; ++k)
      c.execute("INSERT INTO watch_directories (path, name, enabled) VALUES (?1, 'd', 0)",
                (tmp / "dups" / std::to_string(k)).string());
    tx.commit();
  }
  {
    const db::LibraryContext lib = db::open_library(data, "Local Library");
    // A favourite in the primary library, looked up at the end to show that neither the kill nor
    // the second dedup cost it its catalogue entry.
    tessara::testing::add_catalogue_item(lib, kept, {hash(1), {{(tmp / "kept/a.png").string()}}, true});
    auto c = db::Connection::open(data / "library.db");
    c.execute("INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) VALUES (?1, 'B', ?2, 1, 0)",
              uuid_b, lib_b.string());
  }
  const auto b_rows = [&] { return maintenance_query_int(lib_b / "library.db", "SELECT COUNT(*) FROM watch_directories"); };
  {
    Program p(data, free_port());
    ASSERT_TRUE(p.ready()) << p.output();
    auto answer = send_async(p.port(), "/api/directories/dedup", "");
    // Starting from 3001 rows, fewer than 2990 means at least 12 registrations are gone. The first
    // condition keeps a failed query's -1 from ending the wait.
    ASSERT_TRUE(eventually([&] { return b_rows() >= 0 && b_rows() < kPaths - 10; }, std::chrono::seconds(120)));
    p.stop(SIGKILL);
    answer.wait();
  }
  expect_sound_databases(data);
  expect_sound_databases(lib_b);
  // One remaining row would be lib-b's own folder alone, which means the dedup had already
  // finished.
  EXPECT_GT(b_rows(), 1) << "the dedup ended before the kill";

  // The mount row is still in the primary library, so this start mounts lib-b again and the second
  // dedup covers it.
  Program p(data, free_port());
  ASSERT_TRUE(p.ready()) << p.output();
  auto again = maintenance_http(p.port(), "POST", "/api/directories/dedup", "", std::chrono::seconds(300));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(b_rows(), 1);  // only its own folder is left
  EXPECT_EQ(maintenance_query_int(data / "library.db", "SELECT COUNT(*) FROM watch_directories"), kPaths + 1);
  // Equal to the plain row count, so no path is registered twice in the primary library.
  EXPECT_EQ(maintenance_query_int(data / "library.db", "SELECT COUNT(DISTINCT path) FROM watch_directories"), kPaths + 1);
  const fs::path kept_db = data / "directories" / (std::to_string(kept) + ".db");
  EXPECT_EQ(maintenance_query_int(kept_db, "SELECT COUNT(*) FROM images WHERE is_favorite = 1"), 1);
  EXPECT_EQ(texts(kept_db, "SELECT original_path FROM image_files"),
            std::vector<std::string>{(tmp / "kept/a.png").string()});
}

}  // namespace
}  // namespace tessara::app
