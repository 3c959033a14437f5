// GET /api/images/media/file-info against the real server: only files inside a watched directory
// of an open library are described, by their canonical path and size.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "item_routes_fixture.h"
#include "services/library/watched_paths.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

using tessara::testing::write_file;

// The row is inserted with enabled = 0, so the tests also show that a directory which is switched
// off still counts as watched for this route.
void watch(const db::LibraryContext& library, const fs::path& dir) {
  library.pool.get()->execute("INSERT INTO watch_directories (path, enabled) VALUES (?1, 0)", dir.string());
}

class FileInfoRouteTest : public ::testing::Test {
 protected:
  ItemServer server;
  // Initialised from server.temp(), so it has to stay declared after server: members are built in
  // the order of their declaration.
  fs::path watched = server.temp() / "watched";

  void SetUp() override {
    fs::create_directories(watched / "sub");
    // The name begins with "watched" but the folder is not registered, so a check that compared
    // plain string prefixes would wrongly let its files through.
    fs::create_directories(server.temp() / "watched2");
    write_file(watched / "a.txt", "twelve bytes");
    write_file(server.temp() / "watched2" / "b.txt", "sibling");
    write_file(server.temp() / "outside.txt", "outside");
    watch(server.library(), server.temp() / "vanished");  // a watched folder that is gone is passed over
    watch(server.library(), watched);
  }

  // Encoding keeps characters such as spaces, & or % in a path from being read as part of the
  // query string.
  Reply info(const std::string& path) {
    return server.get("/api/images/media/file-info?path=" + core::percent_encode(path));
  }
};

// Four spellings of one file, plain, with "..", through a link and relative, must all give the
// same body. The size is 12 because "twelve bytes" has 12 characters.
TEST_F(FileInfoRouteTest, AnswersCanonicalPathAndSizeOfWatchedFiles) {
  const std::string canonical = fs::canonical(watched / "a.txt").string();
  // The link itself lies outside the watched folder and is accepted, because what counts is the
  // file it leads to.
  fs::create_symlink(watched / "a.txt", server.temp() / "link.txt");
  // Relative paths resolve against the working directory of the process, which works here because
  // server and test run in the same one.
  const std::string relative = fs::relative(watched / "sub" / ".." / "a.txt", fs::current_path()).string();

  for (const std::string& path : std::vector<std::string>{(watched / "a.txt").string(), (watched / "sub" / ".." / "a.txt").string(),
                                  (server.temp() / "link.txt").string(), relative}) {
    SCOPED_TRACE(path);
    Reply r = info(path);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, "{\"path\":\"" + canonical + "\",\"size\":12}");
  }
}

TEST_F(FileInfoRouteTest, RefusesWhatIsNotAWatchedFile) {
  // The reverse of the accepted link: it lies inside the watched folder, but its target is
  // outside, so it has to be refused.
  fs::create_symlink(server.temp() / "outside.txt", watched / "escape.txt");
  struct Case {
    std::string path;
    unsigned status;
    std::string detail;
  };
  // A path that cannot be resolved, or that leads to a folder, is a bad request (400). A real file
  // outside the watched folders is forbidden (403).
  const std::vector<Case> cases = {
      {(watched / "missing.txt").string(), 400, "Invalid file path"},
      {"", 400, "Invalid file path"},
      {(watched / "sub").string(), 400, "Path is not a file"},
      {watched.string(), 400, "Path is not a file"},
      {(server.temp() / "outside.txt").string(), 403, "Path is not within a watched directory"},
      {(server.temp() / "watched2" / "b.txt").string(), 403, "Path is not within a watched directory"},
      {(watched / "escape.txt").string(), 403, "Path is not within a watched directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = info(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Leaving the parameter out differs from sending it empty: the query reader refuses the request
  // in plain text, so there is no detail to compare.
  Reply no_path = server.get("/api/images/media/file-info");
  EXPECT_EQ(no_path.status, 400u);
  EXPECT_TRUE(no_path.body.starts_with("Failed to deserialize query string")) << no_path.body;
}

TEST_F(FileInfoRouteTest, WatchedDirectoriesOfMountedLibrariesCount) {
  const fs::path other = server.temp() / "other-watched";
  fs::create_directories(other);
  write_file(other / "c.txt", "abc");
  // The refusal beforehand shows that it is the second library's watch row, and nothing else, that
  // opens the file up.
  Reply before = info((other / "c.txt").string());
  EXPECT_EQ(before.status, 403u);

  const fs::path root = server.temp() / "second-library";
  fs::create_directories(root);
  const std::string uuid = db::register_library(*server.state().libraries, db::open_library(root, "Second"));
  watch(*db::require_library(*server.state().libraries, uuid), other);
  // The same running server must take in the new library and its watch row without a restart.
  Reply after = info((other / "c.txt").string());
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.json()["size"], 3);
}

// path_within compares text alone, so none of these paths has to exist. "/a/b2/c.png" starts with
// the characters of "/a/b" but is not inside it, a trailing slash on the directory changes
// nothing, and upper and lower case differ.
TEST(WatchedPathPrefix, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},        {"/a/b/c/d.png", "/a/b", true}, {"/a/b2/c.png", "/a/b", false},
      {"/a", "/a/b", false},         {"/x/y", "/", true},            {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b/", false},     {"/A/b", "/a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::path_within(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}


TEST_F(FileInfoRouteTest, OtherCallersAreHeldToTheDirectoriesTheyMaySee) {
  const std::string file = (watched / "a.txt").string();
  server.set_caller("192.168.1.20");
  // The rows are inserted without a lan_visible value, and this answer shows that such a directory
  // is open to other machines.
  EXPECT_EQ(info(file).status, 200u);
  server.library().pool.get()->execute("UPDATE watch_directories SET lan_visible = 0");
  Reply hidden = info(file);
  EXPECT_EQ(hidden.status, 403u);
  // A hidden directory gets the same words as an unwatched one, so the reply does not reveal that
  // it exists.
  EXPECT_EQ(hidden.detail(), "Path is not within a watched directory");

  // This machine sees every directory until the family lock hides the ones not marked safe.
  server.set_caller("127.0.0.1");
  EXPECT_EQ(info(file).status, 200u);
  // family_safe = 0 has an effect only while the lock is on: the same row is refused when locked
  // and served again when unlocked.
  server.library().pool.get()->execute("UPDATE watch_directories SET family_safe = 0");
  server.state().family_locked = true;
  EXPECT_EQ(info(file).status, 403u);
  server.state().family_locked = false;
  EXPECT_EQ(info(file).status, 200u);
}

}  // namespace
}  // namespace tessara::routes::images::testing
