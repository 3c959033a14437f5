/*
 * Checks how the desktop window reacts to later program starts and to file drops, without a real
 * window. The fixture connects the window logic to a fake shell, which gives the shell its
 * callbacks; the tests call those directly and then read the events the shell recorded for the
 * page. Opened files are looked up by token in the shared application state, while dropped files
 * are looked up by path through create_file_drops().
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/desktop_window.h"
#include "core/json.h"
#include "core/runtime.h"
#include "fake_shell.h"
#include "core/app_state.h"
#include "services/desktop/create_drops.h"
#include "services/desktop/direct_file.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

class DesktopFilesWindowTest : public ::testing::Test {
 protected:
  // The state is filled and registered before the window is connected, so the handlers find it
  // from their first call.
  DesktopFilesWindowTest() {
    state->direct_files = std::make_shared<services::DirectFiles>();
    shell.registry.manage(state);
    connect_desktop_window(shell, runtime.executor(), 9000);
  }

  tessara::testing::TempDir tmp;
  // Declared before the shell, so it is destroyed after it and the executor outlives the callbacks
  // that were given it.
  core::Runtime runtime{1};
  tessara::testing::FakeShell shell;
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
};

TEST_F(DesktopFilesWindowTest, ASecondStartOpensItsFileInThePageAndEndsTheEarlierOne) {
  tessara::testing::write_solid(tmp / "one.png", 2, 2);
  tessara::testing::write_solid(tmp / "two.png", 2, 2);
  ASSERT_TRUE(shell.second_instance);
  // A later start hands over its whole command line: the program path is never the file.
  const std::string program = (tmp / "one.png").string();
  shell.second_instance({program, (tmp / "one.png").string()});
  // Flags may stand on either side of the file, and "--svp/" with its trailing slash still counts
  // as svp.
  shell.second_instance({program, "--mute", (tmp / "two.png").string(), "--svp/"});
  // A file that fails the checks is dropped without an event.
  shell.second_instance({program, (tmp / "absent.png").string()});
  // The program path here names an existing image, so taking it for the file would add a third
  // event.
  shell.second_instance({program, "--mute"});
  shell.second_instance({});

  auto events = shell.events();
  // Five starts, two events: the absent file, the start without a file and the empty command line
  // send none.
  ASSERT_EQ(events.size(), 2u);
  Json first = Json::parse(events[0].payload);
  Json second = Json::parse(events[1].payload);
  EXPECT_EQ(events[1].label, "main");
  EXPECT_EQ(events[1].name, "direct-file-open-requested");
  EXPECT_EQ(first["muted"], false);
  EXPECT_EQ(second["muted"], true);
  EXPECT_EQ(second["svp"], true);
  EXPECT_EQ(second["filename"], "two.png");
  // Opening the second file ended the first one's token, so only the latest can be looked up.
  EXPECT_EQ(services::find_direct_file(*state->direct_files, first["direct_file_token"]), std::nullopt);
  EXPECT_EQ(services::find_direct_file(*state->direct_files, second["direct_file_token"]),
            fs::canonical(tmp / "two.png"));
}

TEST_F(DesktopFilesWindowTest, ADropOnTheMainWindowRegistersItsFilesAndTellsThePage) {
  tessara::testing::write_file(tmp / "w.json", "{}\n");
  ASSERT_TRUE(shell.window_events);
  // Same file, but dropped on a window labelled "studio": no event may follow.
  platform::WindowEvent elsewhere{platform::WindowEvent::Kind::FileDrop, "studio", {(tmp / "w.json").string()}, 1, 2};
  shell.window_events(elsewhere);
  EXPECT_TRUE(shell.events().empty());

  // The missing path is still passed on to the page along with the real one.
  platform::WindowEvent e{platform::WindowEvent::Kind::FileDrop, "main", {(tmp / "w.json").string(), "/nowhere.txt"}, 3, 4};
  shell.window_events(e);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "brindle-create-file-drop");
  // Compared as parsed JSON, so key order and spacing don't matter.
  EXPECT_EQ(Json::parse(events[0].payload),
            Json::parse(Json{{"paths", {(tmp / "w.json").string(), "/nowhere.txt"}}, {"position", {{"x", 3}, {"y", 4}}}}.dump()));
  EXPECT_EQ(services::read_create_drop_file(services::create_file_drops(), (tmp / "w.json").string()).bytes, "{}\n");
}

}  // namespace
}  // namespace tessara::app
