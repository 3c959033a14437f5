// POST /api/images/upload against the real server.
#include <sys/mount.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "item_routes_fixture.h"
#include "platform/process.h"
#include "services/media/file_identity.h"
#include "support/image_fixtures.h"
#include "support/mount_namespace.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

// Sends hand-built multipart forms to the upload endpoint and checks the outcome in the reply, in
// the files left in the watched folder, and in the rows of the library and directory databases.
// form_body turns Parts into the raw body; kBoundary must be the same text there and in the
// Content-Type header, or the server cannot split the form. The UploadRoute fixture prepares
// directory 1 before each of its tests. The two plain TESTs build their own ItemServer, since one
// needs no directory and the other needs its folder on a tiny file system.
constexpr const char* kBoundary = "----tessara-form";

struct Part {
  std::string name;
  // Without a value the part carries no filename attribute at all, which is not the same as an
  // empty name.
  std::optional<std::string> filename;
  std::string content;
};

// Each part becomes a delimiter line, one header, a blank line and the content; the closing
// delimiter has two more dashes. So {"auto_tag", {}, "1"} starts with "------tessara-form", the
// two added dashes plus the four in kBoundary. Nothing is escaped, so a name must not hold a quote
// and a content must not hold the delimiter.
std::string form_body(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body.append("--").append(kBoundary).append("\r\nContent-Disposition: form-data; name=\"").append(p.name).append("\"");
    if (p.filename) body.append("; filename=\"").append(*p.filename).append("\"");
    body.append("\r\n\r\n").append(p.content).append("\r\n");
  }
  return body.append("--").append(kBoundary).append("--\r\n");
}

class UploadRoute : public ::testing::Test {
 protected:
  // Must stay declared before watched, whose initialiser calls server.temp().
  ItemServer server;
  fs::path watched = server.temp() / "watched";
  // Starts at 0 in each test, because gtest builds a new fixture for each one.
  int colour = 0;

  void SetUp() override {
    fs::create_directories(watched);
    // An upload needs both the watch row and the directory database opened on the next line;
    // UploadWithoutDirectories shows the refusals when they are missing.
    server.add_watch_row(1, watched);
    db::directory_db_pool(server.library().directory_dbs, 1);
  }

  // A small picture of a colour no earlier call used, as the bytes of a file of that extension.
  std::string picture(const std::string& ext = "png") {
    // Each call with the same extension overwrites this file. It lies beside the watched folder,
    // not in it, so uploads_in does not count it.
    const fs::path file = server.temp() / ("pic." + ext);
    ++colour;
    // The first call paints 7, 1, 90. Red wraps at the 37th call, where 259 becomes 3, but green
    // still differs, so colours do not repeat within 255 calls.
    tessara::testing::write_solid(file, 8, 8, {static_cast<std::uint8_t>(colour * 7), static_cast<std::uint8_t>(colour), 90, 255});
    return tessara::testing::read_file(file);
  }
  // The query is appended as it stands, so a caller passes its own leading "?".
  Reply upload(const std::vector<Part>& parts, const std::string& query = "") {
    return server.send("POST", "/api/images/upload" + query, form_body(parts),
                       {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
  // Directory iteration has no fixed order, so callers index the result only after checking that
  // it holds one name.
  std::vector<std::string> uploads_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }
  // Counts tagging tasks in any status, so tests that upload more than once compare it before and
  // after.
  std::int64_t tag_tasks() { return server.query_library("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag'"); }
};

TEST_F(UploadRoute, FormFieldsTable) {
  struct Case {
    std::string label;
    std::vector<Part> extra;  // parts after the file part
    std::string query;
    std::optional<std::string> client_name;
    unsigned status;
    std::string detail;          // for refusals
    std::int64_t new_tag_tasks;  // for successes
  };
  // Only the exact texts "1" and "true" turn tagging on. A directory_id that is no number is
  // ignored and the upload goes to directory 1, whereas -1 and 5 are read as numbers and refused.
  // The 5 in the query would be refused too if it were read, so the 200 shows that only the form
  // field counts.
  const std::vector<Case> cases = {
      {"auto_tag 1", {{"auto_tag", {}, "1"}}, "", "a.png", 200, "", 1},
      {"auto_tag true", {{"auto_tag", {}, "true"}}, "", "a.png", 200, "", 1},
      {"auto_tag True", {{"auto_tag", {}, "True"}}, "", "a.png", 200, "", 0},
      {"auto_tag yes", {{"auto_tag", {}, "yes"}}, "", "a.png", 200, "", 0},
      {"auto_tag on", {{"auto_tag", {}, "on"}}, "", "a.png", 200, "", 0},
      {"auto_tag 0", {{"auto_tag", {}, "0"}}, "", "a.png", 200, "", 0},
      {"auto_tag empty", {{"auto_tag", {}, ""}}, "", "a.png", 200, "", 0},
      {"directory letters", {{"directory_id", {}, "abc"}}, "", "a.png", 200, "", 0},
      {"directory empty", {{"directory_id", {}, ""}}, "", "a.png", 200, "", 0},
      {"directory leading blank", {{"directory_id", {}, " 1"}}, "", "a.png", 200, "", 0},
      {"directory +1", {{"directory_id", {}, "+1"}}, "", "a.png", 200, "", 0},
      {"directory -1", {{"directory_id", {}, "-1"}}, "", "a.png", 400, "Directory -1 does not exist", 0},
      {"directory without database", {{"directory_id", {}, "5"}}, "", "a.png", 400, "Directory 5 does not exist", 0},
      {"directory only in the query", {}, "?directory_id=5", "a.png", 200, "", 0},
      {"named parts skipped", {{"other", {}, "x"}}, "", "a.png", 200, "", 0},
  };
  for (const auto& c : cases) {
    const std::int64_t tasks_before = tag_tasks();
    // A new picture for each row matters because all rows share one server: repeated content would
    // be answered with "duplicate" instead of "imported".
    std::vector<Part> parts{{"file", c.client_name, picture()}};
    parts.insert(parts.end(), c.extra.begin(), c.extra.end());
    auto r = upload(parts, c.query);
    // A wrong status ends the whole table, since the JSON checks below need the body of a success.
    ASSERT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.detail) << c.label;
      continue;
    }
    auto j = r.json();
    EXPECT_EQ(j["status"], "imported") << c.label;
    EXPECT_EQ(j["directory_id"], 1) << c.label;
    EXPECT_EQ(tag_tasks() - tasks_before, c.new_tag_tasks) << c.label;
  }
}

TEST_F(UploadRoute, StoresTheCopyInTheWatchedFolderAndServesIt) {
  const std::string first = picture("jpg");
  const std::string content = picture("jpg");
  // Two parts are named "file", with different pictures, so the stored bytes tell which one the
  // server kept.
  auto r = upload({{"file", "ignored.jpg", first}, {"file", "Photo.JPG", content}, {"auto_tag", {}, "1"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = r.json();
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["status"], "imported");
  EXPECT_TRUE(j["message"].is_null());
  const std::int64_t id = j["image_id"];
  const std::string filename = j["filename"];
  // The comparison is case-sensitive: the reply gives a name in .jpg, while the stored copy
  // checked below keeps the client's .JPG.
  EXPECT_TRUE(filename.ends_with(".jpg")) << filename;

  const auto names = uploads_in(watched);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("tessara_upload_") && names[0].ends_with(".JPG")) << names[0];
  EXPECT_EQ(tessara::testing::read_file(watched / names[0]), content);  // the last file part
  auto served = server.get("/api/images/" + std::to_string(id) + "/file" + server.locator(1));
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, content);

  auto pool = server.library().pool;
  auto task = pool.get()->prepare("SELECT payload, priority, status FROM task_queue WHERE task_type = 'tag'");
  // This test has asked for tagging once so far, so the first row is the one wanted; it must be
  // stepped to before its columns are read.
  ASSERT_TRUE(task.step());
  const auto payload = core::Json::parse(task.get<std::string>(0));
  EXPECT_EQ(payload["directory_id"], 1);
  EXPECT_EQ(payload["image_id"], id);
  EXPECT_EQ(task.get<std::int64_t>(1), 0);
  EXPECT_EQ(task.get<std::string>(2), "pending");

  // The same content again: nothing new stays behind and nothing is queued.
  auto again = upload({{"file", "again.jpg", content}, {"auto_tag", {}, "true"}});
  ASSERT_EQ(again.status, 200u);
  // Compared as text, so key order and the null filename count as well. The X delimiter is needed
  // because the message ends in a parenthesis followed by a quote, which would close a plain raw
  // string.
  EXPECT_EQ(again.body, R"({"directory_id":1,"filename":null,"image_id":)" + std::to_string(id) +
                            R"X(,"message":"Duplicate file (added new path reference)","status":"duplicate"})X");
  EXPECT_EQ(uploads_in(watched).size(), 1u);
  // Despite the message about a new path reference, the second copy leaves no extra file row.
  EXPECT_EQ(server.query_dir(1, "SELECT COUNT(*) FROM image_files"), 1);
  EXPECT_EQ(tag_tasks(), 1);
}

// The names cover no filename at all, only a leading dot, no dot, a slash inside the extension,
// and an extension of 16 letters. All are accepted with 200; only the stored name changes.
TEST_F(UploadRoute, NamesWithoutAUsableExtensionBecomeBin) {
  for (const std::optional<std::string>& name : {std::optional<std::string>{}, std::optional<std::string>{".hidden"},
                                                std::optional<std::string>{"noext"},
                                                std::optional<std::string>{"x.p/ng"},
                                                std::optional<std::string>{"a.averyverylongext"}}) {
    // Empties the folder so that the single name found below belongs to this upload. uploads_in
    // returns a finished list, so removing files does not disturb the iteration.
    for (const auto& n : uploads_in(watched)) fs::remove(watched / n);
    auto r = upload({{"file", name, picture()}});
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto names = uploads_in(watched);
    ASSERT_EQ(names.size(), 1u) << name.value_or("<none>");
    EXPECT_TRUE(names[0].ends_with(".bin")) << names[0];
  }
}

TEST_F(UploadRoute, FormRefusals) {
  auto json = server.send("POST", "/api/images/upload", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(json.status, 400u);
  // This refusal is plain text rather than JSON with a detail, so the body itself is compared.
  EXPECT_EQ(json.body, "Invalid `boundary` for `multipart/form-data` request");

  auto no_file = upload({{"directory_id", {}, "1"}});
  EXPECT_EQ(no_file.status, 400u);
  EXPECT_EQ(no_file.detail(), "Missing file field");

  // The body stops inside the file's content with no closing delimiter, so the error arises while
  // the file part is being read.
  auto cut = server.send("POST", "/api/images/upload", std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc",
                         {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  EXPECT_EQ(cut.status, 400u);
  EXPECT_EQ(cut.detail(), "Failed to read file: Error parsing `multipart/form-data` request");

  // Over 2 MiB: the server answers from the head (the client waits for 100 Continue).
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), server.port()});
  // Announces 2097153 bytes, one more than 2 MiB, and sends none of them. A 100 Continue would be
  // taken by http::read as the response and fail the status check.
  const std::string head = std::string("POST /api/images/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n" +
                           "Content-Length: " + std::to_string(2 * 1024 * 1024 + 1) +
                           "\r\nExpect: 100-continue\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(core::Json::parse(res.body())["detail"], "Multipart error: Error parsing `multipart/form-data` request");
  // Covers all the refusals above: none of them may leave a partial upload behind.
  EXPECT_TRUE(uploads_in(watched).empty());
}

TEST(UploadWithoutDirectories, AsksForADirectoryFirst) {
  ItemServer server;
  // The content is no picture, yet the answer is about directories, so that check comes before the
  // content matters.
  auto r = server.send("POST", "/api/images/upload", form_body({{"file", "a.png", "bytes"}}),
                       {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.detail(), "No watch directories configured. Add a directory first.");
  // A database without its watch_directories row does not name a folder.
  db::directory_db_pool(server.library().directory_dbs, 3);
  auto no_row = server.send("POST", "/api/images/upload", form_body({{"file", "a.png", "bytes"}}),
                            {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  // The form names no directory, so the 3 comes from the database opened just above: the default
  // is picked from the open databases and its row is looked up afterwards.
  EXPECT_EQ(no_row.detail(), "Directory 3 does not exist");
}

// The watched folder on a 64 KiB tmpfs in a mount namespace of this test's own: the test runs
// itself again under `unshare -m`, and that run mounts the tmpfs before the server starts.
constexpr const char* kUploadFullDiskChild = "TESSARA_UPLOAD_FULL_DISK_CHILD";

TEST(UploadFullDisk, AFullFileSystemLeavesNoFileAndNoRow) {
  // The parent run only starts the child and judges its result, then returns; everything after
  // this block happens in the child. The filter string must match this test's suite and name, so
  // renaming the test means changing it too.
  if (!tessara::testing::in_namespace_child(kUploadFullDiskChild)) {
    const auto run = tessara::testing::run_in_mount_namespace(
        kUploadFullDiskChild, "UploadFullDisk.AFullFileSystemLeavesNoFileAndNoRow", {"-m", "--propagation", "private"});
    if (run.refused)
      TESSARA_NAMESPACE_UNAVAILABLE() << "this machine refuses a mount namespace with a tmpfs: " << run.output.substr(0, 400);
    EXPECT_TRUE(run.passed) << run.output;
    return;
  }
  tessara::testing::TempDir outer;
  const fs::path small = outer.path() / "small";
  // The mount point has to exist before mount can cover it.
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    TESSARA_NAMESPACE_UNAVAILABLE() << "cannot mount a tmpfs here: " << std::strerror(errno);

  // Only the watched folder is on the small tmpfs; the server keeps its own data elsewhere, so its
  // databases can still be written and queried when the copy fails.
  ItemServer server;
  server.add_watch_row(1, small);
  db::directory_db_pool(server.library().directory_dbs, 1);
  // 256 KiB is four times what the tmpfs holds but well under the 2 MiB form limit, so the write
  // fails and not the form parsing.
  auto r = server.send("POST", "/api/images/upload", form_body({{"file", "big.png", std::string(256 * 1024, 'x')}}),
                       {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.detail(), "IO error: No space left on device (os error 28)");
  // The bytes that did fit must be removed again, not left as a truncated file.
  EXPECT_TRUE(fs::is_empty(small));
  EXPECT_EQ(server.query_dir(1, "SELECT COUNT(*) FROM images"), 0);
  ::umount(small.c_str());
}

}  // namespace
}  // namespace tessara::routes::images::testing
