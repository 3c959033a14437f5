/*
 * Runs served commands end to end: a test puts a name and JSON arguments in through the fixture's
 * call and gets back either nothing, for a name that is not served, or a reply with an ok flag and
 * a text. Successful texts are JSON, so strings carry their quotes and a command without a result
 * answers null. Tests shape the outcome beforehand through the fixture's registry, state and host,
 * which stand for the shared objects and the desktop hooks a command reaches. Two tests also wait
 * on work that goes on outside the call, by polling with a time limit.
 */
#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "native_video/native_video_state.h"
#include "command_fixture.h"
#include "platform/file_manager.h"
#include "services/net/remote_proxy.h"
#include "support/tool_fakes.h"

namespace tessara::commands::testing {
namespace {

using core::Json;
using tessara::testing::read_file;
using tessara::testing::write_script;

// The comparison is of whole vectors, so the position in the table counts as well as the name and
// the mode. A command added, dropped, moved or switched between Sync and Task needs the same
// change in this list.
TEST(CommandTableTest, ServesExactlyTheFortyOneNamesWithTheirModes) {
  using M = CommandMode;
  const std::vector<std::pair<std::string, CommandMode>> expected = {
      {"get_app_version", M::Sync},
      {"quit_app", M::Task},
      {"show_in_folder", M::Task},
      {"backend_status", M::Task},
      {"backend_health_check", M::Task},
      {"backend_get_port", M::Task},
      {"backend_get_local_ip", M::Task},
      {"backend_get_network_settings", M::Task},
      {"backend_start", M::Task},
      {"backend_stop", M::Task},
      {"backend_restart", M::Task},
      {"pick_direct_media_file", M::Task},
      {"take_startup_media_file", M::Sync},
      {"release_direct_media_file", M::Sync},
      {"report_direct_file_stage", M::Sync},
      {"read_create_drop_file", M::Task},
      {"native_video_capabilities", M::Sync},
      {"native_video_open", M::Sync},
      {"native_video_show_image", M::Sync},
      {"native_video_first_frame", M::Sync},
      {"native_video_renderer_failed", M::Sync},
      {"native_video_release_viewport", M::Sync},
      {"native_video_set_interpolation", M::Sync},
      {"native_video_set_paused", M::Sync},
      {"native_video_set_muted", M::Sync},
      {"native_video_set_volume", M::Sync},
      {"native_video_set_speed", M::Sync},
      {"native_video_set_viewport", M::Sync},
      {"native_video_set_display_mode", M::Sync},
      {"native_video_set_desktop_player_mode", M::Sync},
      {"acquire_svp_video_host_epoch", M::Sync},
      {"update_svp_manager_playback", M::Sync},
      {"configure_local_video_resolution", M::Sync},
      {"verify_local_video_resolution", M::Sync},
      {"test_remote_server", M::Task},
      {"verify_remote_handshake", M::Task},
      {"set_remote_proxy", M::Task},
      {"load_paired_server_credentials", M::Sync},
      {"store_paired_server_credentials", M::Sync},
      {"copy_image_to_clipboard", M::Task},
      {"show_image_context_menu", M::Task},
  };
  std::vector<std::pair<std::string, CommandMode>> actual;
  for (const auto& c : command_table()) actual.emplace_back(std::string(c.name), c.mode);
  EXPECT_EQ(actual, expected);
}

class DispatcherTest : public CommandFixture {};

// Lookup is by the exact text: a capital letter or a trailing space is enough to miss. A miss
// gives nullopt rather than an error reply, which lets the caller tell "not served here" from
// "served and failed".
TEST_F(DispatcherTest, NamesThatAreNotServedAreLeftToTheShell) {
  for (const char* name : {"Get_app_version", "get_app_version ", "video_vfr_open", "interpolation_start",
                           "transcode_start", "video_events_subscribe", "video_get_system_info",
                           "android_pick_media_directory", ""}) {
    EXPECT_EQ(call(name), std::nullopt) << name;
  }
  // The not-found text is built by a function of its own, since the dispatcher gives no reply for
  // such a name.
  EXPECT_EQ(command_not_found("video_get_system_info"), "Command video_get_system_info not found");
}

// Decoding comes before the command's own work, so a bad argument hides any later refusal. The
// cases that end in "not implemented on this platform" have passed decoding and show that the
// accepted forms get through.
TEST_F(DispatcherTest, DecodesArgumentsInDeclarationOrderAndNamesTheFirstBadOne) {
  registry.manage(std::make_shared<native_video::NativeVideoState>());
  struct Case {
    std::string name;
    // Without a value the call stands for one made with a bytes payload, which fails as soon as a
    // key is looked up.
    std::optional<Json> args;
    CommandReply expected;
  };
  // Arguments are taken one by one and the first bad one ends the decoding. With itemId 1.5 and
  // path 3 the error names itemId; with itemId 7, no path and a resumePosition of "x" it names
  // path. Integers are strict about their form, so 7.0 is refused although it is whole, and
  // 4294967296 is one more than a u32 can hold. A struct may come as an object or as an array with
  // one element per field: three elements fail for the viewport request, five pass. An enum value
  // may also be an object whose single key is the variant and whose value is null.
  const std::vector<Case> cases = {
      {"release_direct_media_file", Json::object(),
       err("invalid args `token` for command `release_direct_media_file`: command release_direct_media_file missing "
           "required key token")},
      {"native_video_open", Json{{"itemId", 1.5}, {"path", 3}},
       err("invalid args `itemId` for command `native_video_open`: invalid type: floating point `1.5`, expected i64")},
      {"native_video_open", Json{{"itemId", 7.0}},
       err("invalid args `itemId` for command `native_video_open`: invalid type: floating point `7.0`, expected i64")},
      {"native_video_open", Json{{"itemId", 7}, {"resumePosition", "x"}},
       err("invalid args `path` for command `native_video_open`: command native_video_open missing required key path")},
      {"native_video_first_frame", Json{{"generation", -1}},
       err("invalid args `generation` for command `native_video_first_frame`: invalid value: integer `-1`, expected "
           "u64")},
      {"native_video_set_interpolation", Json{{"engine", "svp"}, {"targetFps", 4294967296ULL}},
       err("invalid args `targetFps` for command `native_video_set_interpolation`: invalid value: integer "
           "`4294967296`, expected u32")},
      {"native_video_set_muted", Json{{"muted", "yes"}},
       err("invalid args `muted` for command `native_video_set_muted`: invalid type: string \"yes\", expected a "
           "boolean")},
      {"native_video_set_muted", Json{{"muted", true}}, err("native video playback is not implemented on this platform")},
      {"native_video_set_display_mode", Json{{"mode", "zoom"}},
       err("invalid args `mode` for command `native_video_set_display_mode`: unknown variant `zoom`, expected one of "
           "`fit`, `fill`, `original`")},
      {"native_video_set_display_mode", Json{{"mode", {{"fill", nullptr}}}},
       err("native display modes are not implemented on this platform")},
      {"native_video_set_viewport", Json{{"request", {1, 2, 3}}},
       err("invalid args `request` for command `native_video_set_viewport`: invalid length 3, expected struct "
           "NativeViewportRequest with 5 elements")},
      {"native_video_set_viewport", Json{{"request", {1, 2, 3, 4, true}}},
       err("native viewport host is not implemented on this platform")},
      {"update_svp_manager_playback", Json{{"update", {{"path", "/a"}}}},
       err("invalid args `update` for command `update_svp_manager_playback`: missing field `enabled`")},
      {"update_svp_manager_playback", Json{{"update", "on"}},
       err("invalid args `update` for command `update_svp_manager_playback`: invalid type: string \"on\", expected "
           "struct SvpPlaybackUpdate")},
      {"configure_local_video_resolution",
       Json{{"update", {{"hostId", "h"}, {"hostEpoch", 1}, {"hostRevision", 2}, {"extra", 0}}}},
       err("invalid args `update` for command `configure_local_video_resolution`: unknown field `extra`, expected one "
           "of `hostId`, `hostEpoch`, `hostRevision`, `bounds`")},
      {"show_image_context_menu", Json{{"options", {"http://x/a.png", nullptr}}},
       err("invalid args `options` for command `show_image_context_menu`: invalid length 2, expected struct "
           "ImageContextMenuOptions with 3 elements")},
      {"report_direct_file_stage", std::nullopt,
       err("invalid args `stage` for command `report_direct_file_stage`: command report_direct_file_stage expected a "
           "value for key stage but the IPC call used a bytes payload")},
      {"show_in_folder", Json::object(),
       err("invalid args `path` for command `show_in_folder`: command show_in_folder missing required key path")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.expected) << c.name << " " << (c.args ? c.args->dump() : "bytes");
}

TEST_F(DispatcherTest, ApplicationAndBackEndCommands) {
  // The directory goes through Json's dump below, so characters that need escaping look the same
  // in the expected text as in the reply.
  const std::string data_dir = state->libraries->primary()->root.string();
  EXPECT_EQ(call("get_app_version"), ok("\"2.1.0\""));
  EXPECT_EQ(call("backend_status"),
            ok(R"({"running":true,"port":9000,"healthy":true,"mode":"embedded","data_dir":)" + Json(data_dir).dump() +
               "}"));
  EXPECT_EQ(call("backend_get_port"), ok("9000"));
  EXPECT_EQ(call("backend_get_local_ip"), ok("\"127.0.0.1\""));
  EXPECT_EQ(call("backend_get_network_settings"), ok(R"({"local_network_enabled":false,"public_network_enabled":false})"));
  // Starting, stopping and restarting all answer null here, and the health check that follows
  // still depends on server_ready alone.
  for (const char* name : {"backend_start", "backend_stop", "backend_restart"}) EXPECT_EQ(call(name), ok("null"));

  // Health follows the listener; the status stays healthy either way.
  EXPECT_EQ(call("backend_health_check"), ok("false"));
  // The flag is read at each call, so the same command changes its answer without a new
  // dispatcher.
  state->server_ready = true;
  EXPECT_EQ(call("backend_health_check"), ok("true"));
}

// The order of the steps matters: the refusal can be seen only while the state has no proxy, and
// clearing the target proves something only after one was set.
TEST_F(DispatcherTest, RemoteServerCommandsReachTheProxyAndReportFailuresInTheirReply) {
  // Without a proxy in the state the call is refused, not answered as done.
  auto refused = call("set_remote_proxy", Json{{"url", "http://127.0.0.1:1"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, err("The remote proxy is not set up"));

  state->remote_proxy = std::make_shared<services::RemoteProxy>();
  EXPECT_EQ(call("set_remote_proxy", Json{{"url", "http://127.0.0.1:1"}, {"fallbackUrl", "http://127.0.0.1:2"}, {"token", "t"}}),
            ok("null"));
  // Stops the test here if no target was stored, because the next lines dereference it.
  ASSERT_TRUE(state->remote_proxy->target());
  EXPECT_EQ(state->remote_proxy->target()->url, "http://127.0.0.1:1");
  EXPECT_EQ(state->remote_proxy->target()->fallback_url, "http://127.0.0.1:2");
  // A call without a url is valid and clears the target, so leaving the key out is how the proxy
  // is switched off.
  EXPECT_EQ(call("set_remote_proxy", Json::object()), ok("null"));
  EXPECT_FALSE(state->remote_proxy->target());

  // A remote server that cannot be used is reported inside a successful reply.
  for (const char* name : {"test_remote_server", "verify_remote_handshake"}) {
    // Two results must be told apart: reply->ok says the command ran, while the success field
    // inside its JSON says whether the server could be used. An ftp address gives true for the
    // first and false for the second.
    auto reply = call(name, Json{{"url", "ftp://127.0.0.1/"}, {"nonce", "n"}});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << name << " " << reply->value;
    EXPECT_EQ(Json::parse(reply->value)["success"], false) << name;
  }
}

TEST_F(DispatcherTest, MissingSharedStateNamesTheParameterAndTheCommand) {
  // Has to be set before the first call, so that the command finds no shared state when its
  // parameters are resolved.
  register_state = false;
  auto reply = call("backend_get_port");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_THAT(reply->value, ::testing::AllOf(::testing::HasSubstr("`state`"), ::testing::HasSubstr("`backend_get_port`")));
}

TEST_F(DispatcherTest, QuitRunsTheExitAndNeverAnswers) {
  // Atomic because the quit coroutine and the responder may run on another thread than the test.
  std::atomic<int> quits{0};
  // A coroutine lambda reaches its captures through the closure object, not through its own frame,
  // so the function stored here has to outlive the coroutine.
  host.quit = [&]() -> boost::asio::awaitable<void> {
    ++quits;
    co_return;
  };
  // Serves as a marker for the responder's lifetime. The responder captures a copy, and once the
  // local pointer is reset only copies of the responder keep the object alive, so watch expires
  // when the last of them is destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<bool> answered{false};
  CommandCall c{"quit_app", Json::object(), "main", [&answered, alive](CommandReply) { answered = true; }};
  alive.reset();
  ASSERT_TRUE(dispatcher().handle(std::move(c)));
  // The task ends (dropping its responder) without having answered.
  for (int i = 0; i < 6000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait allows 6000 rounds of 10 ms, about a minute, and ends early on expiry. Checking
  // answered after this point is conclusive, since no responder is left that could still set it.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(quits.load(), 1);
  EXPECT_FALSE(answered.load());
}

TEST_F(DispatcherTest, ShowInFolderPassesThePathAsOneArgumentAndFallsBackToTheParent) {
  tessara::testing::TempDir bin;
  // Both scripts append one line per argument here, so a path split at its spaces would show up as
  // several lines.
  const auto log = bin.path() / "log";
  // A session bus without a file manager: the D-Bus call fails, the parent folder opens.
  write_script(bin.path() / "gdbus", "for a in \"$@\"; do echo \"gdbus:$a\" >> '" + log.string() + "'; done; exit 1\n");
  write_script(bin.path() / "xdg-open", "for a in \"$@\"; do echo \"open:$a\" >> '" + log.string() + "'; done\n");
  tessara::testing::PathFirst path_first(bin.path(), true);
  // Uses the real platform function in place of the fixture's hook, so the scripts are started as
  // real processes.
  host.show_in_folder = platform::show_in_file_manager;

  // The path does not exist; its spaces and quotes are there to test the quoting. The unknown key
  // foo in the call is ignored.
  const std::string target = "/no such/dir 'q'/file name.png";
  EXPECT_EQ(call("show_in_folder", Json{{"path", target}, {"foo", 1}}), ok("null"));
  // The reply can arrive before the fallback has run, so the log is polled. Once an "open:" line
  // is there, the failed gdbus call has already written its own lines.
  for (int i = 0; i < 6000 && read_file(log).find("open:") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = read_file(log);
  // The item is passed as a file URI inside a quoted list. Spaces become %20 and the single quotes
  // %27, so a quote in the path cannot end the quoted text early.
  EXPECT_NE(text.find("gdbus:['file:///no%20such/dir%20%27q%27/file%20name.png']\n"), std::string::npos) << text;
  EXPECT_NE(text.find("gdbus:org.freedesktop.FileManager1.ShowItems\n"), std::string::npos) << text;
  // The fallback gets the plain parent path, without URI encoding and without the file name.
  EXPECT_NE(text.find("open:/no such/dir 'q'\n"), std::string::npos) << text;

  // Neither launcher exists: the system's text comes back.
  tessara::testing::TempDir empty;
  tessara::testing::PathFirst nothing(empty.path(), true);
  auto reply = call("show_in_folder", Json{{"path", target}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_THAT(reply->value, ::testing::HasSubstr("(os error 2)"));
}

}  // namespace
}  // namespace tessara::commands::testing
