// GET /api/images/{image_id}/file against the real server: streaming with ranges and conditional
// requests, the required ids and their order, version checks, the choice among several file rows,
// and missing files told apart from drives that are away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "item_routes_fixture.h"
#include "services/media/file_identity.h"

namespace tessara::routes::images::testing {
namespace {

using tessara::testing::TempDir;
using tessara::testing::write_file;

// Builds content in which a slice reveals its offset. With seed 3 the bytes begin 3, 10, 17, and
// the pattern repeats only after 251 bytes, so a 100-byte range read from slightly the wrong place
// would not match.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return s;
}

class FileRouteTest : public ::testing::Test {
 protected:
  // Has to stay declared before server, whose mount roots are built from this path.
  TempDir drives;  // stands for the mount roots: <drives>/mnt and <drives>/media
  ItemServer server{
      ItemRouteOptions{.mounts = services::MountRoots{{drives.path() / "mnt", drives.path() / "media"}}, .thumbnails = {}, .previews = {}}};
  // Lies outside both mount roots, so a file missing here counts as missing and not as being on a
  // drive that is away.
  fs::path media = server.temp() / "media";

  void SetUp() override { fs::create_directories(media); }

  // Creates the parent folders too, so a name may contain a subfolder, as in "right/a.png".
  fs::path put(const std::string& name, const std::string& content) {
    fs::path p = media / name;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return p;
  }
  std::string url(std::int64_t id, std::int64_t dir, std::optional<std::string> hash = std::nullopt) const {
    return "/api/images/" + std::to_string(id) + "/file" + server.locator(dir, std::move(hash));
  }
};

TEST_F(FileRouteTest, StreamsTheFileWithRangesAndLogsOnlyNonSuccess) {
  const std::string content = bytes_of(10000, 3);
  const fs::path clip = put("clip.mp4", content);
  const std::int64_t id = server.add_file(1, clip);
  // Has to exist before the first request, as the checks below also cover what was not logged.
  core::log::Capture log;

  Reply whole = server.get(url(id, 1));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  // Both ends of a byte range are inclusive, so 100-199 means 100 bytes, the same as substr(100,
  // 100).
  Reply part = server.get(url(id, 1), {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, content.substr(100, 100));
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/10000");
  // Up to here there has been one 200 and one 206; a partial answer counts as success and leaves
  // no line.
  EXPECT_FALSE(log.contains("[Media]"));

  // The file responder's own non-success answers are passed on and logged.
  Reply not_modified = server.get(url(id, 1), {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(not_modified.status, 304u);
  // The file has 10000 bytes, so a range that starts at 20000 cannot be satisfied.
  Reply beyond = server.get(url(id, 1), {{"Range", "bytes=20000-"}});
  EXPECT_EQ(beyond.status, 416u);
  const std::string prefix = "[Media] Non-success response for image_id=" + std::to_string(id) +
                             " directory_id=1 library_id=" + server.uuid() + " path=" + clip.string();
  EXPECT_TRUE(log.contains(prefix + " status=304"));
  EXPECT_TRUE(log.contains(prefix + " status=416"));
  EXPECT_TRUE(log.contains("[tessara_lib::routes::images::single][WARN]"));
}

TEST_F(FileRouteTest, RequiredIdsLibraryLookupAndVersionCheck) {
  const fs::path pic = put("a.png", "picture bytes");
  const std::string hash = services::compute_file_hash(pic);
  const std::int64_t id = server.add_file(1, pic);
  const std::string base = "/api/images/" + std::to_string(id) + "/file";

  struct Case {
    std::string target;
    unsigned status;
    std::string detail;
  };
  // The order of the checks shows in the messages: a request with neither id is told about
  // directory_id first. A value that is empty still counts as given, so an empty library_id is
  // looked up and an empty file_hash compared, both ending in 404 rather than being ignored. The
  // alias is case-sensitive, and an unknown parameter such as token does no harm.
  const std::vector<Case> cases = {
      {base, 400, "directory_id is required"},
      {base + "?library_id=primary", 400, "directory_id is required"},
      {base + "?directory_id=1", 400, "library_id is required"},
      {base + "?directory_id=1&library_id=Primary", 404, "Library 'Primary' not found or not mounted"},
      {base + "?directory_id=1&library_id=", 404, "Library '' not found or not mounted"},
      {base + "?directory_id=1&library_id=primary&file_hash=", 404, "Media version is no longer current"},
      {base + "?directory_id=1&library_id=primary&file_hash=0000000000000000", 404, "Media version is no longer current"},
      // The version check comes after the item is found.
      {"/api/images/999/file?directory_id=1&library_id=primary&file_hash=x", 404, "Image not found"},
      {base + "?directory_id=1&library_id=primary", 200, ""},
      {base + "?directory_id=1&library_id=" + server.uuid() + "&file_hash=" + hash + "&token=ignored", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = server.get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200)
      EXPECT_EQ(r.body, "picture bytes");
    else
      EXPECT_EQ(r.detail(), c.detail);
  }

  // Readers refuse before the handler runs, in plain text.
  for (const std::string& target : std::vector<std::string>{base + "?directory_id=abc&library_id=primary",
                                   base + "?directory_id=1&directory_id=1&library_id=primary"}) {
    Reply r = server.get(target);
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
  }
  // The id in the path is parsed separately from the query, so a bad one has its own wording,
  // which is compared in full.
  Reply bad_id = server.get("/api/images/abc/file?directory_id=1&library_id=primary");
  EXPECT_EQ(bad_id.status, 400u);
  EXPECT_EQ(bad_id.body, "Invalid URL: Cannot parse `abc` to a `i64`");
}

// Decoded, the value holds a carriage return, a line feed and then text shaped like a log entry,
// with a tab near its end. Written as it is, it would look like a second, genuine entry.
TEST_F(FileRouteTest, LineBreakInARequestValueIsEscapedInTheLog) {
  // The failed lookup logs the caller's library_id; its encoded line break must not start a line.
  TempDir logs;
  core::log::set_stdout(false);
  // The test reads the real log file, since only there does it show whether one entry has stayed
  // on one line.
  core::log::init_file(logs.path());
  Reply r = server.get(
      "/api/images/1/file?directory_id=1&library_id="
      "x%0D%0A%5B2024-01-01%5D%5B00:00:00%5D%5Bt%5D%5BINFO%5D%20FORGED%09end");
  // The file is closed before it is read, so that the entry is completely written.
  core::log::close_file();
  EXPECT_EQ(r.status, 404u);

  const std::string content = tessara::testing::read_file(logs / std::string(core::log::kLogFileName));
  std::vector<std::string> lines;
  // Counts only lines that end in a line feed, so an entry broken in two would give two lines and
  // fail the check below.
  for (std::size_t at = 0, nl; (nl = content.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(content.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 1u) << content;
  // Each control character has to appear as a backslash and a letter, with the rest of the value
  // unchanged.
  EXPECT_NE(lines[0].find("[WARN] [Media] Failed to resolve image_id=1 directory_id=1 "
                          "library_id=x\\r\\n[2024-01-01][00:00:00][t][INFO] FORGED\\tend: "),
            std::string::npos)
      << lines[0];
}

TEST_F(FileRouteTest, UnknownDirectoryAnswers404AndCreatesNoDatabase) {
  core::log::Capture log;
  Reply r = server.get(url(5, 77));
  EXPECT_EQ(r.status, 404u);
  // An unknown directory has its own message; "Image not found" is kept for an id that is missing
  // from a directory that exists.
  EXPECT_EQ(r.detail(), "Directory not found");
  EXPECT_FALSE(fs::exists(server.directory_db(77)));
  // The log line carries the error with its kind, "Not found: ", in front, while the caller gets
  // the bare detail.
  EXPECT_TRUE(log.contains("[Media] Failed to resolve image_id=5 directory_id=77 library_id=" + server.uuid() +
                           ": Not found: Directory not found"));
}

TEST_F(FileRouteTest, ChoosesAmongSeveralFileRows) {
  // The mount root exists but "disk" below it does not, which is how a drive that is not mounted
  // looks.
  fs::create_directories(drives.path() / "mnt");
  const std::string content = "the item's content";
  const fs::path right = put("right/a.png", content);
  const fs::path other = put("other/a.png", "another picture entirely");
  // The hash belongs to right, so other is a file that is on disk but holds different content.
  const std::string hash = services::compute_file_hash(right);
  const std::string gone1 = (media / "gone1.png").string();
  const std::string gone2 = (media / "gone2.png").string();
  const std::string offline = (drives.path() / "mnt" / "disk" / "a.png").string();

  struct Case {
    std::string name;
    std::vector<FileRow> rows;
    unsigned status;
    std::string expect;  // body on 200, detail otherwise
  };
  // With several rows, the hash decides: other is passed over for right, and if nothing on disk
  // matches, the answer is 404. A single row is served without that comparison, even though other
  // has the wrong content. When the first row's drive is away, the answer is 503, although the
  // second file is simply gone.
  const std::vector<Case> cases = {
      {"second row holds the version", {{other.string()}, {right.string()}}, 200, content},
      {"no row matches", {{other.string()}, {gone1}}, 404, "No file matches the current image version"},
      {"both gone, folders remain", {{gone1}, {gone2}}, 404, "File not found on disk"},
      {"first on a drive that is away", {{offline}, {gone1}}, 503, "Drive is offline"},
      {"rows not on disk are never chosen", {{right.string(), false, "missing"}}, 404, "Image file not found"},
      {"a single row is served as it stands", {{other.string()}}, 200, "another picture entirely"},
  };
  std::int64_t dir = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, 11 to 16, so the rows of one cannot affect the next.
    const std::int64_t id = server.add_item(++dir, hash, c.rows);
    core::log::Capture log;
    Reply r = server.get(url(id, dir, hash));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.status == 200 ? r.body : r.detail(), c.expect);
    if (c.status == 404 && c.expect == "File not found on disk") {
      // When every file is gone, the log names the path of the first row.
      EXPECT_TRUE(log.contains("[Media] File missing for image_id=" + std::to_string(id) + " directory_id=" +
                               std::to_string(dir) + " library_id=" + server.uuid() + " path=" + gone1));
    }
  }

  // A curation-discarded row still on disk can be served by this route.
  const std::int64_t id = server.add_item(40, hash, {{right.string()}});
  // Directory 40 is clear of the numbers used by the cases. The mark is set on the row afterwards,
  // so the file itself stays where it is.
  server.exec_dir(40, "UPDATE image_files SET curation_discarded_at = '2024-01-01 00:00:00'");
  EXPECT_EQ(server.get(url(id, 40)).body, content);
}

TEST_F(FileRouteTest, VanishedMountIsOfflineWhileAMissingFileIsNot) {
  fs::create_directories(drives.path() / "mnt");
  // Under the media root, drives sit one level deeper, below a user's folder. That folder exists
  // here, and only the drive "usb" inside it is absent.
  fs::create_directories(drives.path() / "media" / "someone");
  fs::create_directories(media / "kept");

  struct Case {
    fs::path path;
    unsigned status;
    std::string detail;
    std::string log_prefix;
  };
  // None of the three files exists; the nearest folder that does decides. For the first two it is
  // a mount root or a user's folder below one, so the drive is away. For the third, the file's own
  // folder "kept" is there, so the file itself is missing.
  const std::vector<Case> cases = {
      {drives.path() / "mnt" / "usb" / "photos" / "a.png", 503, "Drive is offline", "[Media] Drive offline for"},
      {drives.path() / "media" / "someone" / "usb" / "a.png", 503, "Drive is offline", "[Media] Drive offline for"},
      {media / "kept" / "a.png", 404, "File not found on disk", "[Media] File missing for"},
  };
  std::int64_t dir = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The row is stored as existing although no file was made, so the route selects it and finds
    // out only when it turns to the disk.
    const std::int64_t id = server.add_item(++dir, "0123456789abcdef", {{c.path.string()}});
    core::log::Capture log;
    Reply r = server.get(url(id, dir));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_TRUE(log.contains(c.log_prefix + " image_id=" + std::to_string(id) + " directory_id=" + std::to_string(dir) +
                             " library_id=" + server.uuid() + " path=" + c.path.string()));
    // Nothing is written back: the row keeps its state.
    EXPECT_EQ(server.query_dir(dir, "SELECT file_exists FROM image_files"), 1);
  }
}

}  // namespace
}  // namespace tessara::routes::images::testing
