// Publishing from the real program to a board on this machine: the source is registered and
// probed, an account added, a library image published, a refused upload recorded as retryable and
// delivered by the next call.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/board_server.h"
#include "support/image_fixtures.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
namespace tt = tessara::testing;

// Drives the built program over HTTP against a scripted board that runs inside the test, so the
// checks cover both what the program reports and what the board received. Source, account and
// probe come before the publication, and the image has to appear in the listing before its id can
// go into the snapshot. One atomic flag turns the board from refusing to accepting between two
// deliver calls. Replies are parsed without exceptions: a malformed body becomes a discarded
// value, which the listing lookup treats as not found.
core::Json publication_program_json_of(const tt::ProgramReply& r) { return core::Json::parse(r.body, nullptr, false); }

// Built for polling: a malformed reply or one without "images" gives nullopt, the same as an image
// not yet listed. The entry is returned as a copy, so it outlives the parsed reply.
std::optional<core::Json> publication_program_listed(std::uint16_t port, const fs::path& path) {
  const auto j = publication_program_json_of(tt::http(port, "GET", "/api/images"));
  if (!j.is_object() || !j.contains("images")) return std::nullopt;
  // The default turns a missing file_path into null, and the string test comes before get, which
  // would throw on null.
  for (const auto& i : j["images"])
    if (i.value("file_path", core::Json()).is_string() && i["file_path"].get<std::string>() == path.string()) return i;
  return std::nullopt;
}

TEST(PublicationProgram, PublishesToABoardOnThisMachineAndRetriesARefusal) {
  ASSERT_TRUE(fs::exists(tt::program_path())) << "program not built: " << tt::program_path();
  tt::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path folder = tmp / "pictures";
  fs::create_directories(folder);
  tt::write_solid(folder / "a.png", 32, 24);
  // Kept for the end of the test, where each upload's file part must equal these bytes.
  const std::string bytes = tt::read_file(folder / "a.png");

  tt::BoardServer board;
  board.route("/images", tt::BoardReply::json(R"({"images":[]})"));
  // The probe below must turn this "publish" into the program's own "upload" capability.
  board.route("/api/client/v1/capabilities", tt::BoardReply::json(R"({"capabilities":{"publish":true}})"));
  // Atomic, as the test body changes it while the board's handler holds a reference to it.
  std::atomic<bool> refuse{true};
  board.route("/api/client/v1/publications", [&refuse](const tt::BoardRequest&) {
    if (refuse) return tt::BoardReply::json(R"({"detail":"busy"})", 500);
    return tt::BoardReply::json(R"({"state":"published","remote_post_id":"p1","receipt":{"canonical_url":"https://node/p1"}})",
                                201);
  });

  tt::Program program(data, tt::free_port());
  ASSERT_TRUE(program.ready()) << program.output();
  const std::uint16_t port = program.port();

  // The board's address is on this machine, so the source is registered with allow_local_network
  // set.
  const auto source = tt::http(port, "POST", "/api/online/sources",
                               core::Json{{"provider_family", "didedurarive"}, {"display_name", "node"},
                                          {"base_url", board.url("")}, {"allow_local_network", true}}
                                   .dump());
  ASSERT_EQ(source.status, 201) << source.body;
  const std::string source_id = publication_program_json_of(source)["source_id"];
  const std::string base = "/api/online/sources/" + source_id;
  // This secret must come back in the board's record as the header "Bearer s3cret".
  ASSERT_EQ(tt::http(port, "POST", base + "/connections", R"({"auth_kind":"bearer","secret":"s3cret"})").status, 201);
  const auto probe = tt::http(port, "POST", base + "/probe");
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(publication_program_json_of(probe)["capabilities"]["upload"], true) << probe.body;

  const auto created_dir = tt::http(port, "POST", "/api/directories", core::Json{{"path", folder.string()}}.dump());
  ASSERT_EQ(created_dir.status, 200) << created_dir.body;
  const auto directory_id = publication_program_json_of(created_dir)["id"].get<std::int64_t>();
  // The lookup compares path text exactly, so symlinks in the temporary path are resolved first.
  const fs::path live = fs::canonical(folder) / "a.png";
  // Registering the folder does not wait for the import, so the listing is polled for up to two
  // minutes.
  ASSERT_TRUE(tt::eventually([&] { return publication_program_listed(port, live).has_value(); }, std::chrono::minutes(2))) << program.output();
  const auto image_id = (*publication_program_listed(port, live))["id"].get<std::int64_t>();

  const core::Json snapshot = {{"library_id", "primary"}, {"directory_id", directory_id}, {"image_id", image_id},
                               {"caption", "hello"},      {"alt_text", nullptr},          {"content_warning", nullptr},
                               {"tags", core::Json::array()}, {"rating", nullptr}};
  const auto created = tt::http(port, "POST", "/api/online/publications",
                                core::Json{{"snapshot", snapshot}, {"target_source_ids", {source_id}}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string pub = publication_program_json_of(created)["publication_id"];
  const std::string deliver = "/api/online/publications/" + pub + "/deliver";

  // The deliver call itself succeeds with 200 even though the board refused; the failure shows
  // only in the target's state.
  const auto refused = tt::http(port, "POST", deliver);
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(publication_program_json_of(refused)["targets"][0]["state"], "failed_retryable") << refused.body;
  // The message carries the board's status code but not its "busy" detail.
  EXPECT_EQ(publication_program_json_of(refused)["targets"][0]["error"]["message"], "Bad request: Target returned HTTP 500");

  refuse = false;
  // Same publication and same URL as the refused call: the retry continues the stored record
  // instead of creating another.
  const auto done = tt::http(port, "POST", deliver);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(publication_program_json_of(done)["targets"][0]["state"], "published") << done.body;
  const core::Json list = publication_program_json_of(tt::http(port, "GET", "/api/online/publications"))["publications"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["target"]["state"], "published");
  // One refused attempt plus one accepted attempt.
  EXPECT_EQ(list[0]["target"]["attempt_count"], 2);
  // Taken from canonical_url in the board's receipt.
  EXPECT_EQ(list[0]["target"]["remote_url"], "https://node/p1");
  EXPECT_EQ(list[0]["target"]["receipt"]["remote_post_id"], "p1");
  EXPECT_EQ(list[0]["snapshot"]["caption"], "hello");

  // Both uploads carried the account, the same key and the picture's bytes.
  int uploads = 0;
  // The board also records the probe's requests, so only the upload route is counted.
  for (const auto& req : board.requests()) {
    if (req.target != "/api/client/v1/publications") continue;
    ++uploads;
    EXPECT_EQ(req.header("Authorization"), "Bearer s3cret");
    // The key is equal for both uploads although attempt_count reached 2, so the closing 1 does
    // not count attempts. A board can use it to recognise a repeated upload.
    EXPECT_EQ(req.header("Idempotency-Key"), pub + ":" + source_id + ":publish:1");
    const auto parts = tt::parse_multipart(req);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].filename, "a.png");
    // A plain comparison keeps the raw PNG bytes out of the failure output.
    EXPECT_TRUE(parts[1].body == bytes);
  }
  // Without this count the loop would pass even if no upload had matched.
  EXPECT_EQ(uploads, 2);
}

}  // namespace
}  // namespace tessara::app
