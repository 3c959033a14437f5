// POST /api/create/output-directory on real library folders, databases and the task queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "create_server.h"
#include "routes/create/output_directory.h"
#include "support/catalogue_fixture.h"
#include "support/image_fixtures.h"

namespace tessara::routes::create::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using directories::testing::eventually;

// Tests post JSON and then compare the reply with the library's folder, its watch_directories rows
// and the queued scans. Workers run only in the last test; in the others queued scans stay where
// the tests can count them.
class OutputDirectoryRoute : public ::testing::Test {
 protected:
  Reply post(const std::string& body) { return fx_.server().post("/api/create/output-directory", body); }
  // The root is resolved before the name is added because the route replies with resolved paths; a
  // temporary folder behind a symlink would otherwise not match. The root must exist, but "Created
  // Images" need not.
  fs::path created(const db::LibraryContext& library) const { return fs::canonical(library.root) / "Created Images"; }
  // Counts in the primary library only, so a registration in another library leaves it at 0.
  std::int64_t directory_rows() {
    return fx_.server().query_int(fx_.server().primary(), "SELECT COUNT(*) FROM watch_directories");
  }

  CreateServer fx_;
};

TEST(OutputDirectoryRegistration, OnlyANonNegativeIdCountsAsRegistered) {
  // 9223372036854775807 is the largest signed 64-bit value and is accepted; one more is stored as
  // unsigned and refused. 7.0 and "7" are refused too: the id must be a JSON integer, not merely
  // something that converts to 7.
  const struct {
    Json reply;
    std::optional<std::int64_t> id;
  } cases[] = {
      {Json{{"id", 7}, {"name", "Created Images"}}, 7},
      {Json{{"id", 0}}, 0},
      {Json{{"id", 9223372036854775807ll}}, 9223372036854775807ll},
      {Json{{"id", -1}}, std::nullopt},
      {Json{{"id", 9223372036854775808ull}}, std::nullopt},
      {Json{{"id", 7.0}}, std::nullopt},
      {Json{{"id", "7"}}, std::nullopt},
      {Json{{"name", "Created Images"}}, std::nullopt},
      {Json::array({7}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Stays empty when the call throws, so the one comparison at the end covers both outcomes: a
    // wrongly accepted reply and a wrongly refused one both show as a mismatch.
    std::optional<std::int64_t> got;
    try {
      got = registered_directory_id(c.reply);
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.status(), 500) << c.reply.dump();
      EXPECT_EQ(e.message(), "Directory was not registered") << c.reply.dump();
    }
    EXPECT_EQ(got, c.id) << c.reply.dump();
  }
}

TEST_F(OutputDirectoryRoute, RegistersCreatedImagesOnceForThePrimaryLibrary) {
  auto& server = fx_.server();
  const fs::path folder = created(server.primary());
  Reply first = post("{}");
  ASSERT_EQ(first.status, 200u) << first.body;
  const Json reply = first.json();
  EXPECT_EQ(reply["library_id"], server.primary_uuid());
  EXPECT_EQ(reply["name"], "Created Images");
  EXPECT_EQ(reply["path"], folder.string());
  const std::int64_t id = reply["directory_id"].get<std::int64_t>();
  EXPECT_TRUE(fs::is_directory(folder));
  // The id is part of the condition, so this also proves that the id in the reply belongs to the
  // row with these settings.
  EXPECT_EQ(server.query_int(server.primary(),
                             "SELECT COUNT(*) FROM watch_directories WHERE id = " + std::to_string(id) +
                                 " AND name = 'Created Images' AND enabled = 1 AND recursive = 1 AND auto_tag = 0"
                                 " AND auto_age_detect = 0 AND show_images = 1 AND show_videos = 0 AND show_music = 0"),
            1);

  // A null library, the name "primary" and an unknown extra key all mean the same as "{}". The
  // replies must match the first byte for byte, including the directory id.
  for (const char* body : {R"({"library_id":null})", R"({"library_id":"primary","other":[1]})"}) {
    Reply again = post(body);
    ASSERT_EQ(again.status, 200u) << body << " " << again.body;
    EXPECT_EQ(again.body, first.body) << body;
  }
  EXPECT_EQ(directory_rows(), 1);
  // The first scan still waits, so asking again queues nothing more.
  const auto scans = server.scan_tasks();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].priority, 300);
  // JSON objects compare by content, so the order of keys does not matter, but an extra or missing
  // key fails.
  EXPECT_EQ(scans[0].payload, (Json{{"directory_id", id},
                                    {"directory_path", folder.string()},
                                    {"fast_import", true},
                                    {"library_id", server.primary_uuid()},
                                    {"recursive", true}}));
  // Once it has run, the next request queues a fast scan again.
  server.exec(server.primary(), "UPDATE task_queue SET status = 'completed'");
  ASSERT_EQ(post("{}").status, 200u);
  // The completed task still counts, so 2 means one old scan and one new.
  EXPECT_EQ(server.scan_tasks().size(), 2u);
  EXPECT_EQ(server.scan_tasks().back().payload, scans[0].payload);
}

TEST_F(OutputDirectoryRoute, UsesTheNamedMountedLibrary) {
  const std::string uuid = fx_.server().mount_library();
  Reply r = post(R"({"library_id":")" + uuid + R"("})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["library_id"], uuid);
  EXPECT_EQ(r.json()["path"], created(*fx_.server().library(uuid)).string());
  // The folder was registered in the named library; the primary one gained no row.
  EXPECT_EQ(directory_rows(), 0);
}

TEST_F(OutputDirectoryRoute, RefusesBadRequestsAndFoldersItCannotUse) {
  // The text around the name, {"library_id":""}, is 17 bytes. 4096 - 17 = 4079 letters make a body
  // of exactly 4096 bytes, which is parsed and fails only because no such library exists. One more
  // letter gives 4097 bytes and is refused as a bad request.
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"library_id":")" + std::string(4096 - 17, 'x') + R"("})",
       "404 Library '" + std::string(4079, 'x') + "' not found or not mounted"},
      {R"({"library_id":")" + std::string(4097 - 17, 'x') + R"("})", "400 Invalid directory request"},
      {"", "400 Invalid directory request"},
      {"{", "400 Invalid directory request"},
      {R"({"library_id":5})", "400 Invalid directory request"},
      {R"({"library_id":"a","library_id":"b"})", "400 Invalid directory request"},
      {"null", "400 Invalid directory request"},
  };
  for (const auto& c : cases) {
    Reply r = post(c.body);
    EXPECT_EQ(std::to_string(r.status) + " " + r.detail(), c.expected) << c.body.substr(0, 40);
  }

  const fs::path folder = created(fx_.server().primary());
  // A plain file already holds the name, so the folder can be neither created nor used.
  tessara::testing::write_file(folder, "not a folder");
  Reply r = post("{}");
  EXPECT_EQ(std::to_string(r.status) + " " + r.detail(), "400 Created Images must be a real directory");
  fs::remove(folder);
  // The link leads to a real directory and is refused all the same: the entry itself has to be a
  // directory. The file had to be removed first, as a link cannot be made over an existing name.
  fs::create_directory_symlink(fx_.server().make_folder("real"), folder);
  r = post("{}");
  EXPECT_EQ(std::to_string(r.status) + " " + r.detail(), "400 Created Images must be a real directory");
  // Covers every request in this test: none of the refusals left a row behind.
  EXPECT_EQ(directory_rows(), 0);
}

TEST_F(OutputDirectoryRoute, AnExistingRegistrationWithOtherSettingsIsLeftAlone) {
  const fs::path folder = created(fx_.server().primary());
  fs::create_directory(folder);
  // Switches off music but leaves videos on, as the last query confirms, so the row differs from
  // the images-only settings the route needs.
  const std::int64_t id = fx_.server().add(folder, Json{{"show_music", false}});
  // Taken after the directory was added, so a scan queued by that step is not mistaken for one
  // queued by the route.
  const auto tasks = fx_.server().scan_tasks().size();
  Reply r = post("{}");
  EXPECT_EQ(std::to_string(r.status) + " " + r.detail(),
            "400 Created Images already exists with different settings. Enable Images only in Settings > Directories.");
  // Still 1: the route reported the difference instead of changing the row to suit itself.
  EXPECT_EQ(fx_.server().query_int(fx_.server().primary(),
                                   "SELECT show_videos FROM watch_directories WHERE id = " + std::to_string(id)),
            1);
  EXPECT_EQ(fx_.server().scan_tasks().size(), tasks);
}

TEST_F(OutputDirectoryRoute, APictureInCreatedImagesIsImportedByItsScan) {
  auto& server = fx_.server();
  const fs::path folder = created(server.primary());
  fs::create_directory(folder);
  // Written before the request, so the scan that the request queues is what has to find it.
  tessara::testing::write_solid(folder / "generated.png", 8, 8);
  server.start_workers();
  Reply r = post("{}");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::int64_t id = r.json()["directory_id"].get<std::int64_t>();
  // The reply comes back before the scan has to be finished, so the result is polled. Comparing
  // the whole list also rules out a second entry for the same picture.
  EXPECT_TRUE(eventually([&] {
    return tessara::testing::file_paths(server.primary(), id) ==
           std::vector<std::string>{(folder / "generated.png").string()};
  }));
}

}  // namespace
}  // namespace tessara::routes::create::testing
