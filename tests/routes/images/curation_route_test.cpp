// POST /api/images/{image_id}/curation-discard and /curation-restore against the real server.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "item_routes_fixture.h"
#include "platform/process.h"
#include "services/media/file_identity.h"
#include "support/image_fixtures.h"
#include "support/namespace_required.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

// Every regular file below `folder` (work files included), as paths relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  // An unreadable or absent folder gives an empty list, because the iterator's constructor reports
  // the error through ec and the loop never starts. An error further in ends the walk with what
  // was found so far. Folders themselves are not listed, so a tree of empty folders also counts as
  // empty.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).string());
  }
  return out;
}

// A folder on /dev/shm, a file system other than the one under the test's temporary folder.
class ShmDir {
 public:
  // The process id keeps parallel test runs apart, and the object's address keeps two live objects
  // of one process apart.
  ShmDir() : path_(fs::path("/dev/shm") / ("tessara-curation-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
    fs::create_directories(path_);
  }
  // The error_code overload is used because an exception leaving a destructor would end the whole
  // test program.
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a server of its own for each test, with one watched folder recorded as directory 1. The
// tests drive discard and restore through the helpers, then compare three things that have to
// agree: the reply, the files on disk and the image_files rows.
class CurationRoute : public ::testing::Test {
 protected:
  ItemServer server;
  // Has to stay below server: members are initialised in declaration order, and this initialiser
  // calls server.temp().
  fs::path watched = server.temp() / "watched";

  void SetUp() override {
    fs::create_directories(watched);
    server.add_watch_row(1, watched);
  }

  // Without bytes the content is derived from the name, so put("a.png") writes "bytes of a.png"
  // and differently named files differ. An empty file cannot be made this way, since empty bytes
  // select that default.
  fs::path put(const std::string& rel, const std::string& bytes = "") {
    const fs::path p = watched / rel;
    fs::create_directories(p.parent_path());
    tessara::testing::write_file(p, bytes.empty() ? "bytes of " + rel : bytes);
    return p;
  }
  // Adds directory_id 1 unless the body names a directory itself. A request that must lack the key
  // therefore has to go through server.send_json directly.
  Reply discard(std::int64_t id, core::Json body = core::Json::object()) {
    if (!body.contains("directory_id")) body["directory_id"] = 1;
    return server.send_json("POST", "/api/images/" + std::to_string(id) + "/curation-discard", body);
  }
  Reply restore(std::int64_t id, core::Json body = core::Json::object()) {
    if (!body.contains("directory_id")) body["directory_id"] = 1;
    return server.send_json("POST", "/api/images/" + std::to_string(id) + "/curation-restore", body);
  }
  // Looks at the item's row with the lowest id only, so for an item with several files it tells
  // nothing about the others. No value from the query becomes an empty string.
  std::string path_of(std::int64_t id) {
    return server
        .query_dir_text(1, "SELECT original_path FROM image_files WHERE image_id = " + std::to_string(id) +
                               " ORDER BY id LIMIT 1")
        .value_or("");
  }
  // Counts file rows, not items: one discarded item with two files gives 2.
  std::int64_t discarded_rows() {
    return server.query_dir(1, "SELECT COUNT(*) FROM image_files WHERE curation_discarded_at IS NOT NULL");
  }
};

// Follows one file through a whole round trip and repeats each request once, to show that neither
// step can be applied twice.
TEST_F(CurationRoute, DiscardMirrorsFoldersAndRestoreBringsTheFileBack) {
  const fs::path original = watched / "Trips" / "2021" / "a.png";
  fs::create_directories(original.parent_path());
  tessara::testing::write_solid(original, 40, 30);
  const std::string bytes = tessara::testing::read_file(original);
  const auto id = server.add_file(1, original);
  const std::string item = "/api/images/" + std::to_string(id);

  auto r = discard(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  // Comparing the whole object also catches a key too many or too few.
  EXPECT_EQ(r.json(), (core::Json{{"discarded", true}, {"image_id", id}, {"moved_files", 1}}));
  // The path relative to the watched folder, Trips/2021/a.png, is repeated below dumpster, so
  // files of the same name from different folders do not meet there.
  const fs::path parked = watched / "dumpster" / "Trips" / "2021" / "a.png";
  EXPECT_FALSE(fs::exists(original));
  EXPECT_EQ(tessara::testing::read_file(parked), bytes);
  EXPECT_EQ(path_of(id), parked.string());
  // No WHERE is needed, as the database holds a single file row. This column keeps the place to go
  // back to while original_path names the parked file.
  EXPECT_EQ(server.query_dir_text(1, "SELECT curation_original_path FROM image_files"), original.string());
  EXPECT_EQ(discarded_rows(), 1);

  // A discarded item loses its thumbnail route but its file route still answers, reading the bytes
  // from the parked place.
  auto thumb = server.get(item + "/thumbnail" + server.locator(1));
  EXPECT_EQ(thumb.status, 404u);
  EXPECT_EQ(thumb.detail(), "Image file not found");
  auto file = server.get(item + "/file" + server.locator(1));
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, bytes);

  auto again = discard(id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.detail(), "Image file not found or already discarded");

  // The request carries no dumpster path; the row alone has to tell where the file is and where it
  // belongs.
  auto back = restore(id);
  ASSERT_EQ(back.status, 200u) << back.body;
  EXPECT_EQ(back.json(), (core::Json{{"image_id", id}, {"restored", true}, {"restored_files", 1}}));
  EXPECT_EQ(tessara::testing::read_file(original), bytes);
  EXPECT_FALSE(fs::exists(parked));
  EXPECT_EQ(path_of(id), original.string());
  EXPECT_EQ(discarded_rows(), 0);
  EXPECT_EQ(server.get(item + "/thumbnail" + server.locator(1)).status, 200u);
  EXPECT_EQ(server.get(item + "/file" + server.locator(1)).body, bytes);

  auto twice = restore(id);
  EXPECT_EQ(twice.status, 404u);
  EXPECT_EQ(twice.detail(), "Discarded image file not found");
}

// Each case is a full round trip on the same item, so the next one starts with the file at its
// original place. That is why the status checks are ASSERTs: going on after a failure would make
// the later cases meaningless.
TEST_F(CurationRoute, DumpsterLocationFollowsTheGivenPath) {
  const ShmDir shm;  // another device: the move is a copy there
  const fs::path given = server.temp() / "dump";
  struct Case {
    core::Json dumpster_path;  // null: the key is left out
    fs::path expected;
    bool absent = false;
  };
  const fs::path default_place = watched / "dumpster" / "Trips" / "a.png";
  // Below a dumpster given by the caller, the library's uuid and the directory id come before the
  // relative path, so several libraries and directories can share one folder. The default dumpster
  // lies inside the watched folder and has neither part.
  const std::string tail = server.uuid() + "/1/Trips/a.png";
  // A missing key, null, an empty string and pure white space, the ideographic space U+3000
  // included, all select the default. In the sixth case "/./x/.." collapses to the given folder
  // itself, although no folder x exists.
  const std::vector<Case> cases = {
      {nullptr, default_place, true},
      {nullptr, default_place},
      {"", default_place},
      {" \t\u3000", default_place},
      {given.string(), given / tail},
      {given.string() + "/./x/..", given / tail},
      {shm.path().string(), shm.path() / tail},
  };
  const fs::path original = put("Trips/a.png", "content of a");
  const auto id = server.add_file(1, original);
  for (const auto& c : cases) {
    core::Json body = core::Json::object();
    if (!c.absent) body["dumpster_path"] = c.dumpster_path;
    auto r = discard(id, body);
    ASSERT_EQ(r.status, 200u) << body.dump() << r.body;
    EXPECT_EQ(path_of(id), c.expected.string()) << body.dump();
    EXPECT_EQ(tessara::testing::read_file(c.expected), "content of a") << body.dump();
    EXPECT_FALSE(fs::exists(original));
    ASSERT_EQ(restore(id).status, 200u) << body.dump();
    EXPECT_EQ(tessara::testing::read_file(original), "content of a");
    EXPECT_FALSE(fs::exists(c.expected));
  }
  EXPECT_TRUE(files_below(shm.path()).empty());  // no work file stayed behind

  // A file recorded outside the watched folder goes by its name alone.
  const fs::path outside = server.temp() / "elsewhere" / "deep" / "b.png";
  fs::create_directories(outside.parent_path());
  tessara::testing::write_file(outside, "b");
  const auto other = server.add_file(1, outside);
  ASSERT_EQ(discard(other).status, 200u);
  EXPECT_TRUE(fs::exists(watched / "dumpster" / "b.png"));
}

// No case succeeds, so all of them can share one item that stays undiscarded, and the state is
// checked once after the loop.
TEST_F(CurationRoute, RefusalsChangeNothing) {
  const fs::path original = put("a.png");
  const auto id = server.add_file(1, original);
  struct Case {
    std::string route;
    core::Json body;
    unsigned status;
    std::string detail;
  };
  // The fourth case names the image file itself as the dumpster. Folders cannot be made below a
  // regular file, which yields ENOTDIR, error 20. The plain restore fails because the item was
  // never discarded.
  const Case cases[] = {
      {"discard", {{"directory_id", 7}}, 404, "Watch directory not found"},
      {"discard", {{"library_id", "nowhere"}}, 404, "Library 'nowhere' not found or not mounted"},
      {"discard", {{"dumpster_path", "relative/dump"}}, 400, "dumpster_path must be an absolute path"},
      {"discard", {{"dumpster_path", original.string()}}, 500,
       "Failed to create dumpster directory: Not a directory (os error 20)"},
      {"restore", {}, 404, "Discarded image file not found"},
      {"restore", {{"library_id", "nowhere"}}, 404, "Library 'nowhere' not found or not mounted"},
  };
  for (const auto& c : cases) {
    auto r = c.route == "discard" ? discard(id, c.body) : restore(id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  // Asking for the unknown directory 7 must not leave a new database file behind, as opening one
  // with creation allowed would.
  EXPECT_FALSE(fs::exists(server.directory_db(7)));
  EXPECT_TRUE(fs::exists(original));
  EXPECT_EQ(discarded_rows(), 0);

  // Sent without the discard helper, which would fill in the directory_id that has to be absent
  // here.
  auto missing = server.send_json("POST", "/api/images/" + std::to_string(id) + "/curation-discard",
                                  core::Json{{"library_id", "primary"}});
  EXPECT_EQ(missing.status, 422u);
}

TEST_F(CurationRoute, RestoreOfADiscardWhoseFileNeverMovedPutsOnlyTheRowBack) {
  // Rows written, then the process stopped before the move: the row names the dumpster, the file
  // is still at its place, and a second file of the item was really discarded.
  // Both files are the item's own copies: the same bytes under two names.
  const fs::path stayed = put("x/stayed.png", "copy");
  const fs::path moved = put("x/moved.png", "copy");
  // One hash fits both rows because the two files hold the same bytes.
  const auto id = server.add_item(1, services::compute_file_hash(stayed), {FileRow{stayed.string()}, FileRow{moved.string()}});
  // The discard moves both files; renaming one back by hand then leaves a row that points into the
  // dumpster while its file is at home.
  ASSERT_EQ(discard(id).status, 200u);
  fs::rename(watched / "dumpster" / "x" / "stayed.png", stayed);

  Reply r = restore(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  // The count covers rows put back, not files moved: 2, although only moved.png had to travel.
  EXPECT_EQ(r.json()["restored_files"], 2);
  EXPECT_TRUE(fs::is_regular_file(stayed));
  EXPECT_TRUE(fs::is_regular_file(moved));
  EXPECT_FALSE(fs::exists(watched / "dumpster" / "x" / "moved.png"));
  EXPECT_EQ(discarded_rows(), 0);
  EXPECT_EQ(server.query_dir(1, "SELECT COUNT(*) FROM image_files WHERE curation_original_path IS NOT NULL"), 0);
  // The inner query fixes the row order before the paths are joined, so the result can be compared
  // as one string.
  EXPECT_EQ(server.query_dir_text(1, "SELECT group_concat(original_path, '|') FROM (SELECT original_path FROM "
                                     "image_files ORDER BY id)"),
            stayed.string() + "|" + moved.string());
}

TEST_F(CurationRoute, RestoreRefusesATakenPlaceAndRecreatesARemovedFolder) {
  const fs::path original = put("Trips/a.png", "old");
  const auto id = server.add_file(1, original);
  ASSERT_EQ(discard(id).status, 200u);

  // Another file takes the original path while the item is parked.
  tessara::testing::write_file(original, "newcomer");
  auto taken = restore(id);
  EXPECT_EQ(taken.status, 400u);
  EXPECT_EQ(taken.detail(), "Cannot restore because the original path already exists: " + original.string());
  EXPECT_EQ(tessara::testing::read_file(original), "newcomer");
  // The row remains discarded after the refusal, which lets the same restore succeed once the
  // place is free.
  EXPECT_EQ(discarded_rows(), 1);

  // Removes the newcomer together with its folder, so the restore has to create Trips again before
  // it can move the file.
  fs::remove_all(watched / "Trips");
  ASSERT_EQ(restore(id).status, 200u);
  EXPECT_EQ(tessara::testing::read_file(original), "old");
}

// Three discards of one two-file item fail for different reasons, then a restore fails. Each
// failed discard must leave both rows undiscarded and a.png at home, or the next step would start
// from a wrong state.
TEST_F(CurationRoute, AFailedMoveOrUpdatePutsEveryFileBack) {
  const fs::path a = put("a.png", "a");
  const fs::path b = put("b.png", "b");
  const auto id = server.add_item(1, "0123456789abcdef", {FileRow{a.string()}, FileRow{b.string()}});

  // The second destination is taken: the first file comes back.
  put("dumpster/b.png", "someone else's");
  auto occupied = discard(id);
  EXPECT_EQ(occupied.status, 400u);
  EXPECT_EQ(occupied.detail(), "Refusing to overwrite existing file: " + (watched / "dumpster" / "b.png").string());
  EXPECT_EQ(tessara::testing::read_file(a), "a");
  EXPECT_FALSE(fs::exists(watched / "dumpster" / "a.png"));
  EXPECT_EQ(tessara::testing::read_file(watched / "dumpster" / "b.png"), "someone else's");
  // Frees the destination, so that the next failure can only come from the missing source.
  fs::remove(watched / "dumpster" / "b.png");

  // A row whose file is gone cannot be moved.
  fs::rename(b, server.temp() / "b.aside");
  auto gone = discard(id);
  EXPECT_EQ(gone.status, 500u);
  EXPECT_TRUE(gone.detail().starts_with("Failed to copy media to dumpster: ")) << gone.detail();
  EXPECT_EQ(tessara::testing::read_file(a), "a");
  EXPECT_EQ(discarded_rows(), 0);
  fs::rename(server.temp() / "b.aside", b);

  // The rows cannot be written: the files go back.
  server.exec_dir(1,
                  "CREATE TRIGGER refuse_update BEFORE UPDATE ON image_files "
                  "BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  auto refused = discard(id);
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.detail(), "Database error: update refused");
  EXPECT_EQ(tessara::testing::read_file(a), "a");
  EXPECT_EQ(tessara::testing::read_file(b), "b");
  // Work files would be listed too, so this also shows that no temporary copy remains.
  EXPECT_TRUE(files_below(watched / "dumpster").empty());
  EXPECT_EQ(discarded_rows(), 0);

  // The trigger has to go for one real discard and is then set up again, so that this time the
  // restore meets the refusal.
  server.exec_dir(1, "DROP TRIGGER refuse_update");
  ASSERT_EQ(discard(id).status, 200u);
  server.exec_dir(1,
                  "CREATE TRIGGER refuse_update BEFORE UPDATE ON image_files "
                  "BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  auto restore_refused = restore(id);
  EXPECT_EQ(restore_refused.status, 500u);
  EXPECT_EQ(restore_refused.detail(), "Database error: update refused");
  // Undoing a restore means the opposite direction: the files are in the dumpster again and both
  // rows still count as discarded.
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(tessara::testing::read_file(watched / "dumpster" / "a.png"), "a");
  EXPECT_EQ(discarded_rows(), 2);
}

TEST_F(CurationRoute, GivenDumpsterIsResolvedAndLimitedForOtherCallers) {
  const fs::path real = server.temp() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, server.temp() / "link");
  const fs::path original = put("a.png", "a");
  const auto id = server.add_file(1, original);

  // Mixes a symbolic link with a ".." step over a folder x that does not exist. The link leads to
  // real and x/.. cancels out, which leaves real/d.
  auto linked = discard(id, {{"dumpster_path", (server.temp() / "link" / "x" / ".." / "d").string()}});
  ASSERT_EQ(linked.status, 200u) << linked.body;
  // The row stores the resolved path, so it does not depend on the link staying in place.
  EXPECT_EQ(path_of(id), (real / "d" / server.uuid() / "1" / "a.png").string());
  ASSERT_EQ(restore(id).status, 200u);

  // From here on the requests come from another machine's address, and a dumpster outside the
  // watched folders, accepted a moment ago, is refused.
  server.set_caller("192.168.1.20");
  auto outside = discard(id, {{"dumpster_path", (server.temp() / "dump").string()}});
  EXPECT_EQ(outside.status, 403u);
  EXPECT_EQ(outside.detail(), "dumpster_path must lie inside a watched directory");
  EXPECT_TRUE(fs::exists(original));
  // The link leads to real, which is outside the watched folder as well.
  auto via_link = discard(id, {{"dumpster_path", (server.temp() / "link").string()}});
  EXPECT_EQ(via_link.status, 403u);

  auto inside = discard(id, {{"dumpster_path", (watched / "kept").string()}});
  ASSERT_EQ(inside.status, 200u) << inside.body;
  EXPECT_EQ(path_of(id), (watched / "kept" / server.uuid() / "1" / "a.png").string());
  ASSERT_EQ(restore(id).status, 200u);
  EXPECT_EQ(discard(id).status, 200u);  // the default dumpster is open to every caller
}

// A dumpster on a full file system: run again inside a mount namespace of its own, where a small
// tmpfs is mounted over the dumpster folder.
TEST(CurationFullDumpster, NoSpaceLeavesTheSourceWholeAndNoPartialFile) {
  // The variable is set only for the child started further down, so this branch is the inner run.
  // It must return before the launching code, or the test would start itself again and again.
  if (const char* inner = std::getenv("TESSARA_FULL_DUMPSTER")) {
    const fs::path dumpster(inner);
    ItemServer server;
    const fs::path watched = server.temp() / "watched";
    fs::create_directories(watched);
    server.add_watch_row(1, watched);
    // 256 KiB cannot fit into the 64 KiB tmpfs, so the copy breaks off with ENOSPC, error 28.
    const std::string bytes(256 * 1024, 'x');
    tessara::testing::write_file(watched / "big.png", bytes);
    const auto id = server.add_file(1, watched / "big.png");
    auto r = server.send_json("POST", "/api/images/" + std::to_string(id) + "/curation-discard",
                              core::Json{{"directory_id", 1}, {"dumpster_path", dumpster.string()}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.detail(), "Failed to copy media to dumpster: No space left on device (os error 28)");
    EXPECT_EQ(tessara::testing::read_file(watched / "big.png"), bytes);
    // Part of the file may have been written before space ran out; none of it may remain.
    EXPECT_TRUE(files_below(dumpster).empty());
    return;
  }
  tessara::testing::TempDir tmp;
  const fs::path dumpster = tmp.path() / "dumpster";
  fs::create_directories(dumpster);
  // Has to match this test's suite and name exactly, as the child would otherwise run no test at
  // all.
  const std::string filter = "--gtest_filter=CurationFullDumpster.NoSpaceLeavesTheSourceWholeAndNoPartialFile";
  platform::ProcessOptions opts;
  // unshare -r maps the user to root in a new user namespace and -m adds a mount namespace, so the
  // mount needs no real privileges and vanishes with the child. The "sh" after the script becomes
  // $0, which makes the dumpster $1, this test binary $2 and the filter $3. Exit code 77 tells a
  // failed mount from a failed test.
  opts.argv = {"unshare", "-rm", "sh", "-c",
               "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77; exec \"$2\" \"$3\"", "sh",
               dumpster.string(), fs::read_symlink("/proc/self/exe").string(), filter};
  opts.env = {{"TESSARA_FULL_DUMPSTER", dumpster.string()}};
  opts.timeout = std::chrono::minutes(3);
  platform::ProcessResult result;
  try {
    result = platform::run_process(opts);
  } catch (const std::exception& e) {
    TESSARA_NAMESPACE_UNAVAILABLE() << "cannot start unshare: " << e.what();
  }
  // unshare exits with 1 and prints nothing on stdout when it is not permitted. A failing test
  // also exits with 1, but GoogleTest has written to stdout by then, so real failures still reach
  // the checks below.
  if (result.status.code == 77 || (result.status.code == 1 && result.stdout_text.empty()))
    TESSARA_NAMESPACE_UNAVAILABLE() << "no mount namespace with a tmpfs here: " << result.stderr_text;
  EXPECT_TRUE(result.success()) << result.stdout_text << result.stderr_text;
  // Success alone proves little, because a filter that matches nothing also exits with 0. The
  // summary line shows that the one test really ran.
  EXPECT_NE(result.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << result.stdout_text;
}

}  // namespace
}  // namespace tessara::routes::images::testing
