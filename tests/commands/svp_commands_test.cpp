/*
 * Sends the page's playback updates to an SvpManagerBridge and checks what it stores, which filter
 * it keeps and which events it emits. The same bridge is reached from two sides: by command
 * through the dispatcher, and directly with the JSON requests a manager would send. An added
 * filter changes how later updates are treated until playback is disabled, which removes the
 * filter and reports that to the window.
 */
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "services/desktop/svp_manager_bridge.h"
#include "support/test_env.h"

namespace tessara::commands::testing {
namespace {

using core::Json;
using services::SvpManagerBridge;

class SvpCommandsTest : public CommandFixture {
 protected:
  // The emit callback stores each event as its name, a space and the payload, under mu. It is set
  // before the bridge is registered, so no command can run without it.
  void SetUp() override {
    services::SvpWindowHost host;
    host.emit = [this](const std::string& event, const std::string& payload) {
      std::lock_guard lock(mu);
      events.push_back(event + " " + payload);
    };
    bridge->set_window_host(std::move(host));
    registry.manage(bridge);
  }

  // Dereferences the result at once, so it is fit only for a command that is served.
  CommandReply update(Json record) { return *call("update_svp_manager_playback", Json{{"update", std::move(record)}}); }

  std::shared_ptr<SvpManagerBridge> bridge = std::make_shared<SvpManagerBridge>(dir.path() / "snapshots");
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(SvpCommandsTest, PlaybackUpdatesStoreWhatThePagePlays) {
  // Asking twice gives 0 both times; the epoch does not advance here.
  EXPECT_EQ(call("acquire_svp_video_host_epoch"), ok("0"));
  EXPECT_EQ(call("acquire_svp_video_host_epoch"), ok("0"));

  // Only enabled is required. The checks below show the defaults: no path, sizes and rate of 0,
  // and paused set to true.
  EXPECT_EQ(update({{"enabled", true}}), ok("null"));
  // A copy of the stored state, so it has to be fetched again after each update.
  auto p = bridge->playback();
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(p.path);
  EXPECT_EQ(p.width, 0u);
  EXPECT_EQ(p.fps, 0.0);
  EXPECT_TRUE(p.paused);

  // The array form in declaration order; unknown host ids and epochs are accepted and unused.
  EXPECT_EQ(update({true, "/v/a.mkv", 1280, 720, 23.976, 60, false, "key-1", "host-x", 7, 1, nullptr}), ok("null"));
  p = bridge->playback();
  EXPECT_EQ(p.path, "/v/a.mkv");
  EXPECT_EQ(p.media_key, "key-1");
  EXPECT_EQ(p.width, 1280u);
  EXPECT_EQ(p.height, 720u);
  EXPECT_EQ(p.fps, 23.976);
  EXPECT_EQ(p.duration, 60.0);
  EXPECT_FALSE(p.paused);

  // Disabled: neither path nor key is kept; extra keys are ignored.
  EXPECT_EQ(update({{"enabled", false}, {"path", "/v/b.mkv"}, {"mediaKey", "key-2"}, {"fps", 30}, {"extra", 1}}),
            ok("null"));
  p = bridge->playback();
  EXPECT_FALSE(p.enabled);
  EXPECT_FALSE(p.path);
  EXPECT_FALSE(p.media_key);
  // With no filter active the estimate is simply the rate of the source.
  EXPECT_EQ(p.estimated_vf_fps, 30.0);
  EXPECT_TRUE(events.empty());  // no filter was active
}

TEST_F(SvpCommandsTest, MalformedUpdatesAndResolutionCommandsFailWithTheirTexts) {
  const std::string prefix = "invalid args `update` for command `update_svp_manager_playback`: ";
  struct Case {
    std::string name;
    Json args;
    CommandReply expected;
  };
  // The resolution commands decode their update first and refuse afterwards, so a missing
  // hostRevision is reported as such, while a complete record gets the platform's refusal. A null
  // for enabled counts as a wrong type, not as a missing field.
  const std::vector<Case> cases = {
      {"update_svp_manager_playback", {{"update", {{"enabled", true}, {"width", -1}}}},
       err(prefix + "invalid value: integer `-1`, expected u32")},
      {"update_svp_manager_playback", {{"update", {{"enabled", true}, {"height", 4294967296ULL}}}},
       err(prefix + "invalid value: integer `4294967296`, expected u32")},
      {"update_svp_manager_playback", {{"update", {{"enabled", true}, {"hostEpoch", -1}}}},
       err(prefix + "invalid value: integer `-1`, expected u64")},
      {"update_svp_manager_playback", {{"update", {{"enabled", nullptr}}}},
       err(prefix + "invalid type: null, expected a boolean")},
      {"configure_local_video_resolution",
       {{"update", {{"hostId", "h"}, {"hostEpoch", 1}, {"hostRevision", 2}, {"bounds", {{"w", 3}}}}}},
       err("Decoded frame resizing requires the Linux desktop player")},
      {"verify_local_video_resolution", {{"update", {"h", 1, 2, nullptr}}},
       err("Decoded frame resizing requires the Linux desktop player")},
      {"verify_local_video_resolution", {{"update", {{"hostId", "h"}, {"hostEpoch", 1}}}},
       err("invalid args `update` for command `verify_local_video_resolution`: missing field `hostRevision`")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.expected) << c.name << " " << c.args.dump();
}

TEST_F(SvpCommandsTest, DisablingPlaybackSwitchesAnActiveManagerFilterOff) {
  // The script doubles the rate: with a source of 25 frames per second, 25 * 2 / 1 gives the 50
  // expected further down.
  tessara::testing::write_file(dir.path() / "graph.vpy", "rate:{num:2,den:1}");
  EXPECT_EQ(update({{"enabled", true}, {"path", "/v/a.mkv"}, {"fps", 25}, {"mediaKey", "key-1"}}), ok("null"));
  // The request takes the form of a player command that adds a labelled filter with the script's
  // path in it. Accepting it emits the first event.
  const std::string add =
      Json{{"command", {"vf", "add", "@svp:vapoursynth=" + (dir.path() / "graph.vpy").string() + ":4:25"}}}.dump();
  EXPECT_EQ(bridge->handle_request(add), R"({"data":null,"error":"success","request_id":null})");
  ASSERT_EQ(events.size(), 1u);

  // Enabled updates keep the filter and its computed rate whatever the new source rate.
  EXPECT_EQ(update({{"enabled", true}, {"path", "/v/a.mkv"}, {"fps", 30}, {"mediaKey", "key-1"}}), ok("null"));
  EXPECT_TRUE(bridge->playback().filter_active);
  // The estimate stays at 50 and is not worked out again as 30 * 2 = 60, because it was fixed when
  // the filter was added.
  EXPECT_EQ(bridge->playback().estimated_vf_fps, 50.0);

  EXPECT_EQ(update({{"enabled", false}, {"fps", 24}}), ok("null"));
  // Makes sure the second event exists before it is indexed.
  ASSERT_EQ(events.size(), 2u);
  // The disabling update carries no media key, so the event names key-1, the one stored before it.
  EXPECT_EQ(events[1],
            R"(svp-manager-filter-changed {"hostId":null,"hostEpoch":null,"hostRevision":null,"enabled":false,)"
            R"("scriptPath":null,"graphRevision":null,"mediaKey":"key-1"})");
  EXPECT_FALSE(bridge->snapshots().current_snapshot());
  auto p = bridge->playback();
  EXPECT_FALSE(p.filter_active);
  EXPECT_FALSE(p.script_path);
  // With the filter gone the estimate follows the source again, here the 24 sent along with the
  // disabling update.
  EXPECT_EQ(p.estimated_vf_fps, 24.0);
}

}  // namespace
}  // namespace tessara::commands::testing
