/*
 * Drives the PATCH route that moves a directory to a new path, and checks both the reply and what
 * is left in two databases: the library's watch_directories row and the directory's own
 * image_files rows. Most tests make folders on disk, register them with add, insert file rows
 * directly where they need them, and then send the move. The file rows are rewritten before the
 * directory row is updated, so the failure test can stop a move between the two steps and let a
 * retry finish it. The last test leaves HTTP out and kills a second copy of this test binary
 * during the prefix rewrite.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "db/directory_db.h"
#include "db/schema.h"
#include "directory_server.h"
#include "platform/process.h"
#include "services/library/directory_path_move.h"
#include "support/image_fixtures.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;

// Resolves symlinks and dot segments, so the result can be compared with the paths the server
// reports. fs::canonical throws for a path that does not exist, so the folder has to be made
// first.
std::string path_move_canon(const fs::path& p) { return fs::canonical(p).string(); }

// Connects to the database of one directory, which holds its images and image_files; the
// watch_directories rows are in the library database reached through s.primary().
db::PooledConnection dir_conn(DirectoryServer& s, std::int64_t id) {
  return db::directory_db_pool(s.primary().directory_dbs, id).get();
}

// One image row per path, each with one present file row.
void insert_files(db::Connection& conn, const std::vector<std::string>& paths) {
  db::Transaction tx(conn);
  for (const auto& p : paths) {
    // The path doubles as the hash, so different paths give images with different hashes.
    conn.execute("INSERT INTO images (filename, file_hash) VALUES ('f', ?1)", p);
    // The row id is read while the arguments are built, before this insert runs, so it is still
    // the id of the image just added.
    conn.execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", conn.last_insert_rowid(), p);
  }
  tx.commit();
}

// Ordering by id gives the order of insertion, and a rewrite by UPDATE keeps the ids, so tests can
// compare whole vectors before and after a move.
std::vector<std::string> stored_paths(db::Connection& conn) {
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT original_path FROM image_files ORDER BY id");
  while (st.step()) out.push_back(st.get<std::string>(0));
  return out;
}

// Returns the reply unchecked, so that refusals can be examined as well as successes.
Reply move(DirectoryServer& s, std::int64_t id, const std::string& new_path) {
  return s.patch("/api/directories/" + std::to_string(id) + "/path", Json{{"new_path", new_path}}.dump());
}

TEST(PathMoveRoute, RewritesOnlyPathsUnderTheOldFolderLiterally) {
  DirectoryServer s;
  // '_' and '%' in the name would be wildcards to LIKE; the letter case must count too.
  const fs::path old_dir = s.make_folder("Bilder_ü%");
  const fs::path new_dir = s.make_folder("Neu");
  const std::int64_t id = s.add(old_dir);
  const std::string o = path_move_canon(old_dir), n = path_move_canon(new_dir);
  const std::string parent = path_move_canon(old_dir.parent_path());
  // Four near misses. The "2" folder and the ".png" file share the old path as a bare string
  // prefix but have no slash after it; "BilderXüQ" would match the old name as a LIKE pattern,
  // with X for '_' and Q for '%'; "bilder_ü%" differs only in the case of its first letter.
  const std::vector<std::string> untouched = {o + "2/c.png", parent + "/BilderXüQ/d.png", parent + "/bilder_ü%/e.png",
                                              o + ".png"};
  {
    auto conn = dir_conn(s, id);
    std::vector<std::string> all = {o + "/a.png", o + "/sub/b.png"};
    all.insert(all.end(), untouched.begin(), untouched.end());
    insert_files(*conn, all);
  }

  Reply r = move(s, id, new_dir.string());
  ASSERT_EQ(r.status, 200u) << r.body;
  // The body is compared as exact text, so an extra or missing key fails too. Of the six rows
  // inserted, two lie under the old folder, hence the count of 2.
  EXPECT_EQ(r.body, Json({{"directory_id", id},
                          {"files_updated", 2},
                          {"message", "Path updated, 2 file references updated"},
                          {"new_path", n},
                          {"old_path", o}})
                        .dump());
  std::vector<std::string> expected = {n + "/a.png", n + "/sub/b.png"};
  expected.insert(expected.end(), untouched.begin(), untouched.end());
  EXPECT_EQ(stored_paths(*dir_conn(s, id)), expected);
  EXPECT_EQ(s.get("/api/directories/" + std::to_string(id)).json()["path"], n);

  // The same folder written another way changes nothing.
  Reply same = move(s, id, new_dir.string() + "/../Neu/.");
  ASSERT_EQ(same.status, 200u) << same.body;
  // "Neu/../Neu/." resolves to the path already stored, so the request succeeds with a count of
  // zero, and old_path is the folder's current place.
  EXPECT_EQ(same.json()["message"], "Path unchanged");
  EXPECT_EQ(same.json()["files_updated"], 0);
  EXPECT_EQ(same.json()["old_path"], n);
}

TEST(PathMoveRoute, Refusals) {
  DirectoryServer s;
  const fs::path a = s.make_folder("a");
  const fs::path b = s.make_folder("b");
  const std::int64_t id = s.add(a);
  // Registered so that its path is already taken when the first case tries to move the other
  // directory there.
  s.add(b);
  tessara::testing::write_file(s.temp() / "file.txt", "x");
  const std::string missing = (s.temp() / "gone").string();
  const std::string file = (s.temp() / "file.txt").string();
  struct Case {
    std::int64_t id;
    std::string new_path;
    unsigned status;
    std::string detail;
  };
  // Each case breaks one condition only: the last one names a folder that exists, so the unknown
  // id alone accounts for the 404. The details for a missing path and for a file repeat the path
  // as it was sent.
  const std::vector<Case> cases = {
      {id, b.string(), 400, "Another directory already uses this path"},
      {id, missing, 400, "New path does not exist: " + missing},
      {id, file, 400, "New path is not a directory: " + file},
      {999, s.make_folder("c").string(), 404, "Directory not found"},
  };
  for (const auto& c : cases) {
    Reply r = move(s, c.id, c.new_path);
    EXPECT_EQ(r.status, c.status) << c.new_path;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Checked once after the loop, which is enough because no case is meant to move this directory.
  EXPECT_EQ(s.get("/api/directories/" + std::to_string(id)).json()["path"], path_move_canon(a));
}

// Whether two nested folders collide depends on the outer one. If it is recursive it reaches the
// files of the inner one and the move is refused; if it is flat, the two share no files and the
// move goes through.
TEST(PathMoveRoute, ANewPathSharingFilesWithAWatchedFolderIsRefused) {
  DirectoryServer s;
  const fs::path photos = s.make_folder("photos");
  const fs::path flat = s.make_folder("flat");
  const fs::path loose = s.make_folder("loose");
  const fs::path level = s.make_folder("level");
  fs::create_directories(photos / "sub");
  fs::create_directories(flat / "sub");
  fs::create_directories(s.temp() / "around" / "inner");
  s.add(photos);  // recursive
  s.add(flat, {{"recursive", false}});
  const std::int64_t moving = s.add(loose);
  const std::int64_t flat_moving = s.add(level, {{"recursive", false}});
  s.add(s.temp() / "around" / "inner", {{"recursive", false}});
  const std::string p = path_move_canon(photos), inner = path_move_canon(s.temp() / "around" / "inner");
  {
    auto conn = dir_conn(s, moving);
    insert_files(*conn, {path_move_canon(loose) + "/a.png"});
  }
  struct Case {
    std::int64_t id;
    fs::path new_path;
    std::string detail;  // empty: moved
  };
  // The order matters. The recursive move to "around" has to be refused before the flat folder
  // really moves there, since after that the path would be in use. The last case leaves the first
  // directory in flat/sub, where the check after the loop looks for its row.
  const Case cases[] = {
      {moving, photos / "sub", "Directory overlaps a watched directory: " + p},        // inside a recursive one
      {flat_moving, photos / "sub", "Directory overlaps a watched directory: " + p},   // flat, inside it too
      {moving, s.temp() / "around", "Directory overlaps a watched directory: " + inner},  // around a watched one
      {flat_moving, s.temp() / "around", ""},  // a flat folder takes none of its subfolders' files
      {moving, flat / "sub", ""},              // nor does the flat folder around the new place
  };
  for (const auto& c : cases) {
    const std::string before = s.get("/api/directories/" + std::to_string(c.id)).json()["path"];
    Reply r = move(s, c.id, c.new_path.string());
    if (c.detail.empty()) {
      EXPECT_EQ(r.status, 200u) << c.new_path << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400u) << c.new_path << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.new_path;
    EXPECT_EQ(s.get("/api/directories/" + std::to_string(c.id)).json()["path"], before);
  }
  // The refused moves left the files where they were; the last one took them along.
  {
    auto conn = dir_conn(s, moving);
    // No a.png was written to disk at either place: the move rewrites stored paths whether or not
    // the files exist.
    EXPECT_EQ(stored_paths(*conn), std::vector<std::string>{path_move_canon(flat / "sub") + "/a.png"});
  }
  // A folder the caller may not see still refuses the move, without being named.
  s.exec(s.primary(), "UPDATE watch_directories SET lan_visible = 0 WHERE path = '" + p + "'");
  // Later requests come from a LAN caller, for whom photos is now hidden. The refusal is the same
  // as in the first case, but its detail ends before the colon and the path.
  s.set_caller("192.168.1.20");
  Reply hidden = move(s, moving, (photos / "sub").string());
  EXPECT_EQ(hidden.status, 400u) << hidden.body;
  EXPECT_EQ(hidden.detail(), "Directory overlaps a watched directory");
}

TEST(PathMoveRoute, TheWatchFollowsTheMove) {
  DirectoryServer s;
  s.start_watcher();
  const fs::path old_dir = s.make_folder("before");
  const std::int64_t id = s.add(old_dir);
  const fs::path new_dir = s.temp() / "media" / "after";
  // The folder is renamed on disk before the request, so the old path no longer exists when the
  // server handles the move.
  fs::rename(old_dir, new_dir);
  Reply r = move(s, id, new_dir.string());
  ASSERT_EQ(r.status, 200u) << r.body;

  tessara::testing::write_solid(s.temp() / "incoming.png", 12, 12);
  // The file arrives only after the move was answered, and the test inserts no row itself, so a
  // row can only come from the server noticing the file in the new folder.
  fs::copy_file(s.temp() / "incoming.png", new_dir / "copied.png");
  const std::string expected = path_move_canon(new_dir) + "/copied.png";
  // The watcher works in the background, so the count is polled. It must be exactly 1: a file
  // recorded twice would fail as well.
  EXPECT_TRUE(eventually([&] {
    return dir_conn(s, id)->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE original_path = ?1",
                                                    expected) == 1;
  }));
}

TEST(PathMoveRoute, AFailedStepLeavesAMoveThatARetryFinishes) {
  DirectoryServer s;
  const fs::path old_dir = s.make_folder("old");
  const fs::path new_dir = s.make_folder("new");
  const std::int64_t id = s.add(old_dir);
  const std::string o = path_move_canon(old_dir), n = path_move_canon(new_dir);
  insert_files(*dir_conn(s, id), {o + "/a.png", o + "/b.png"});

  // The file rewrite fails on its second row: nothing of it stays, and the row is not touched.
  dir_conn(s, id)->exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE ON image_files WHEN OLD.original_path LIKE '%/b.png' "
      "BEGIN SELECT RAISE(ABORT, 'rewrite refused'); END;");
  Reply failed = move(s, id, n);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.detail(), "Database error: rewrite refused");
  EXPECT_EQ(stored_paths(*dir_conn(s, id)), (std::vector<std::string>{o + "/a.png", o + "/b.png"}));
  EXPECT_EQ(s.get("/api/directories/" + std::to_string(id)).json()["path"], o);
  // The trigger has to go before the next attempt, which needs the file rewrite to succeed in
  // order to reach the directory row.
  dir_conn(s, id)->exec("DROP TRIGGER refuse_b;");

  // The row update fails: the rewrite stays done and a retry finishes the move.
  s.exec(s.primary(),
         "CREATE TRIGGER refuse_row BEFORE UPDATE OF path ON watch_directories "
         "BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
  Reply row_failed = move(s, id, n);
  EXPECT_EQ(row_failed.status, 500u);
  EXPECT_EQ(row_failed.detail(), "Database error: row refused");
  // The two databases now disagree: the files are under the new path while the directory row still
  // holds the old one.
  EXPECT_EQ(stored_paths(*dir_conn(s, id)), (std::vector<std::string>{n + "/a.png", n + "/b.png"}));
  s.exec(s.primary(), "DROP TRIGGER refuse_row;");
  Reply retry = move(s, id, n);
  ASSERT_EQ(retry.status, 200u) << retry.body;
  // The first attempt already rewrote both files, so none are left to count. The message is still
  // "Path updated" and not "Path unchanged", because the stored directory path was the old one
  // until now.
  EXPECT_EQ(retry.json()["message"], "Path updated, 0 file references updated");
  EXPECT_EQ(s.get("/api/directories/" + std::to_string(id)).json()["path"], n);
}

// Its presence turns the test below into the child, and its value is the database file to rewrite.
constexpr const char* kChildDbVar = "TESSARA_PATH_MOVE_CHILD_DB";

// The child of the next test: rewrites the prefixes of the named database until it is killed.
void rewrite_until_killed(const char* file) {
  auto conn = db::Connection::open(file);
  std::fputs("moving\n", stdout);
  // Standard output is a pipe here and therefore buffered; without the flush the parent might not
  // see the marker until the rewrite was over.
  std::fflush(stdout);
  services::rewrite_file_prefixes(conn, "/media/old", "/media/new");
  std::fputs("moved\n", stdout);
  std::fflush(stdout);
}

TEST(PathMoveRoute, KilledMidMoveKeepsOnePrefix) {
  // The child runs this same test, so it must leave here; otherwise it would build its own
  // database and spawn a further child.
  if (const char* child_db = std::getenv(kChildDbVar)) {
    rewrite_until_killed(child_db);
    return;
  }
  tessara::testing::TempDir tmp;
  const fs::path file = tmp.path() / "7.db";
  constexpr int kRows = 200'000;
  {
    auto conn = db::Connection::open(file);
    conn.exec(db::directory_schema_sql());
    // One transaction for all 400,000 inserts, since a commit for each row would be very slow.
    db::Transaction tx(conn);
    auto image = conn.prepare("INSERT INTO images (id, filename, file_hash) VALUES (?1, 'f', ?1)");
    auto st = conn.prepare("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
    for (int i = 1; i <= kRows; ++i) {
      image.bind_all(i).run();
      // SQLite does not accept new bindings on a statement that has been stepped until it is
      // reset.
      image.reset();
      st.bind_all(i, "/media/old/sub/file-" + std::to_string(i) + ".png").run();
      st.reset();
    }
    tx.commit();
  }

  platform::ProcessOptions o;
  // /proc/self/exe links to the running test binary, and the filter limits the child to this one
  // test.
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PathMoveRoute.KilledMidMoveKeepsOnePrefix"};
  o.env = {{kChildDbVar, file.string()}};
  o.stderr_mode = platform::Stdio::Null;
  auto child = platform::Child::spawn(o);
  platform::UniqueFd out = child.take_stdout();
  std::string seen;
  char buf[256];
  // The child's test framework prints its own lines first and a read can end in the middle of the
  // marker, so the output is collected and searched as a whole. A read of 0 means that the child
  // closed the pipe without reaching the rewrite.
  while (seen.find("moving\n") == std::string::npos) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the child ended before moving: " << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(child.pid(), SIGKILL);
  // Waiting makes sure the child is gone, and its file locks with it, before the database is
  // opened again.
  child.wait();

  // Reopened as after a restart: the database is whole and every row is under one prefix.
  auto conn = db::Connection::open(file);
  EXPECT_EQ(conn.query_one<std::string>("PRAGMA integrity_check"), "ok");
  // '/media/old/' and '/media/new/' are both 11 characters long, slash included, so comparing the
  // first 11 is an exact prefix test without wildcards.
  const auto old_rows = conn.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM image_files WHERE substr(original_path, 1, 11) = '/media/old/'");
  const auto new_rows = conn.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM image_files WHERE substr(original_path, 1, 11) = '/media/new/'");
  // Which side holds depends on when the kill landed, so either passes; a mix such as 150,000 old
  // and 50,000 new does not.
  EXPECT_TRUE(old_rows == kRows || new_rows == kRows) << old_rows << " old, " << new_rows << " new";
  // A repeated rewrite must end in the same state from either outcome, whether it has all the rows
  // left to change or none.
  services::rewrite_file_prefixes(conn, "/media/old", "/media/new");
  EXPECT_EQ(conn.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM image_files WHERE substr(original_path, 1, 11) = '/media/new/'"),
            kRows);
}

}  // namespace
}  // namespace tessara::routes::directories::testing
