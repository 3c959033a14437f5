/*
 * Covers the commands that hand local files to the page: picking a media file, taking the one
 * given at startup, releasing it, and reading a dropped file. Picked and startup files become
 * records with a token, and the tests look that token up in the same state->direct_files the
 * commands use to see whether it still serves. Dropped files go through a separate registry and
 * come back as base64. What a command needs is put in place before the first call, which builds
 * the dispatcher.
 */
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "services/desktop/create_drops.h"
#include "services/desktop/direct_file.h"
#include "support/image_fixtures.h"

namespace tessara::commands::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

class DirectFileCommandsTest : public CommandFixture {
 protected:
  DirectFileCommandsTest() {
    state->direct_files = std::make_shared<services::DirectFiles>();
    host.pick_file = [this](std::vector<platform::FileFilter> filters, platform::FilePickDone done) {
      // Stored before the answer is sent, so a test may read the filters once its call has
      // returned. The thread gets its own copy of next_pick, so a test can change that for the
      // following pick.
      seen_filters = std::move(filters);
      // Answered from another thread, as the shell's loop would.
      std::thread([done = std::move(done), next = next_pick] { done(next); }).detach();
    };
    tessara::testing::write_solid(dir.path() / "a.png", 2, 2);
    tessara::testing::write_solid(dir.path() / "b.png", 2, 2);
  }

  Json pick_ok() {
    auto r = call("pick_direct_media_file");
    EXPECT_TRUE(r && r->ok) << (r ? r->value : "");
    return Json::parse(r->value);
  }
  // Gives the path a record's token leads to, or nullopt once the token has ended.
  std::optional<fs::path> served(const Json& record) {
    return services::find_direct_file(*state->direct_files, record["direct_file_token"].get<std::string>());
  }

  std::optional<platform::FileSelection> next_pick;
  std::vector<platform::FileFilter> seen_filters;
};

TEST_F(DirectFileCommandsTest, PickRegistersEachChoiceAndKeepsTheLastOnCancelOrRefusal) {
  next_pick = platform::FileSelection{true, (dir.path() / "a.png").string()};
  Json first = pick_ok();
  ASSERT_EQ(seen_filters.size(), 1u);
  EXPECT_EQ(seen_filters[0].name, "Media files");
  EXPECT_EQ(seen_filters[0].extensions.size(), 23u);
  EXPECT_EQ(first["filename"], "a.png");
  EXPECT_EQ(first["url"], "/api/direct-files/" + first["direct_file_token"].get<std::string>());
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // before comparing.
  EXPECT_EQ(served(first), fs::canonical(dir.path() / "a.png"));

  // Picking the same file again keeps its id but gives a new token, and the earlier token stops
  // serving.
  Json again = pick_ok();
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_NE(again["direct_file_token"], first["direct_file_token"]);
  EXPECT_EQ(served(first), std::nullopt);

  // Cancel, a remote choice and a refused file all leave the current registration serving.
  next_pick = std::nullopt;
  EXPECT_EQ(call("pick_direct_media_file"), ok("null"));
  next_pick = platform::FileSelection{false, "sftp://host/a.png"};
  EXPECT_EQ(call("pick_direct_media_file"), err("selected media is not a local filesystem path"));
  next_pick = platform::FileSelection{true, (dir.path() / "song.mp3").string()};
  // The file really exists, so the refusal is about its extension and not about a missing file.
  tessara::testing::write_file(dir.path() / "song.mp3", "x");
  EXPECT_EQ(call("pick_direct_media_file"), err("unsupported media extension: mp3"));
  EXPECT_EQ(served(again), fs::canonical(dir.path() / "a.png"));

  // Release: unknown and empty tokens change nothing; the current one ends.
  for (const char* token : {"nope", ""}) EXPECT_EQ(call("release_direct_media_file", Json{{"token", token}}), ok("null"));
  EXPECT_TRUE(served(again));
  EXPECT_EQ(call("release_direct_media_file", Json{{"token", again["direct_file_token"]}}), ok("null"));
  EXPECT_EQ(served(again), std::nullopt);
}

TEST_F(DirectFileCommandsTest, TheStartupFileIsHandedOverOnceWithItsFlags) {
  auto slot = std::make_shared<services::StartupMediaState>();
  // std::get throws if the path is classified as anything but a media file, which ends the test
  // here.
  auto item = std::get<services::DirectMediaFile>(services::classify_direct_media_path(dir.path() / "b.png"));
  // Only one of the two flags is set, so the record must carry each by itself: muted true, svp
  // false.
  item.muted = true;
  slot->item = item;
  registry.manage(slot);

  auto first = call("take_startup_media_file");
  ASSERT_TRUE(first && first->ok) << first->value;
  Json record = Json::parse(first->value);
  EXPECT_EQ(record["filename"], "b.png");
  EXPECT_EQ(record["muted"], true);
  EXPECT_EQ(record["svp"], false);
  EXPECT_EQ(served(record), fs::canonical(dir.path() / "b.png"));
  // Taking the file empties the slot but does not end its registration, so the token still serves
  // afterwards.
  EXPECT_EQ(call("take_startup_media_file"), ok("null"));
  EXPECT_EQ(served(record), fs::canonical(dir.path() / "b.png"));
  EXPECT_EQ(call("report_direct_file_stage", Json{{"stage", "loadstart ready=0"}}), ok("null"));
}

TEST_F(DirectFileCommandsTest, DropReadsAnswerBase64OnlyInTheMainWindow) {
  auto drops = std::make_shared<services::CreateFileDrops>();
  registry.manage(drops);
  tessara::testing::write_file(dir.path() / "w.json", "{}\n");
  drops->register_drop({(dir.path() / "w.json").string()});

  // call() sends its commands as "main", so a request from another window has to be built by hand.
  auto done = std::make_shared<std::promise<CommandReply>>();
  auto other = done->get_future();
  ASSERT_TRUE(dispatcher().handle(CommandCall{"read_create_drop_file", Json{{"path", (dir.path() / "w.json").string()}},
                                              "studio", [done](CommandReply r) { done->set_value(std::move(r)); }}));
  EXPECT_EQ(other.get(), err("File drops are available only in the main window."));

  // The refused request from the other window did not use up the drop. The three bytes of "{}\n"
  // encode to "e30K" without padding.
  EXPECT_EQ(call("read_create_drop_file", Json{{"path", (dir.path() / "w.json").string()}}),
            ok(R"({"name":"w.json","mime":"application/json","bytes":"e30K"})"));
  // A successful read uses up the drop, so the same path is refused until it is dropped again.
  EXPECT_EQ(call("read_create_drop_file", Json{{"path", (dir.path() / "w.json").string()}}),
            err("Drop this file into the studio before reading it."));
}

}  // namespace
}  // namespace tessara::commands::testing
