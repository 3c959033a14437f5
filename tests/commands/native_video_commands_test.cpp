/*
 * Plays sequences of native video commands against one NativeVideoState per test and reads the
 * effects from the JSON snapshots they return. Opening a video or showing an image starts a
 * transition with a new generation number, and later reports from the page carry that number so
 * that outdated ones can be told apart. No native renderer is available here, so opening a video
 * ends in the page's own player and the control commands are refused once their arguments are
 * decoded. Because the state lasts through a test, the order of its calls decides what later
 * snapshots show.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "core/log.h"
#include "native_video/native_video_state.h"

namespace tessara::commands::testing {
namespace {

using core::Json;

class NativeVideoCommandsTest : public CommandFixture {
 protected:
  // Registers whatever player points to at this moment, so a derived fixture that wants another
  // state must replace the pointer before calling this.
  void SetUp() override { registry.manage(player); }

  // The reply parsed; fails the test on a rejection.
  Json ok_json(const std::string& name, Json args = Json::object()) {
    // A non-fatal check, as the fatal kind cannot be used in a function that returns a value.
    // After a rejection the caller gets a null Json and the test goes on, so further failures may
    // follow from the first.
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r && r->ok) << name << ": " << (r ? r->value : "not served");
    return r && r->ok ? Json::parse(r->value) : Json();
  }

  std::shared_ptr<native_video::NativeVideoState> player = std::make_shared<native_video::NativeVideoState>();
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The playback part of a snapshot before any transition. It is compared as text, so the order of
// the keys and forms such as 0.0 matter too.
const char* kStartPlayback =
    R"({"item_id":null,"generation":0,"position":0.0,"duration":0.0,"paused":false,"volume":1.0,"muted":false,)"
    R"("speed":1.0,"selected_audio_track":null,"selected_subtitle_track":null,"subtitle_delay":0.0,)"
    R"("svp_enabled":false,"svp_preset":null,"svp_target_fps":60,"display_mode":"fit"})";

// The state starts at generation 0, so a report for generation 0 counts as current and gets a
// snapshot although nothing was opened.
TEST_F(NativeVideoCommandsTest, RendererFailureBeforeAnyTransitionAnswersTheStartRecordInWebFallback) {
  EXPECT_EQ(call("native_video_renderer_failed", Json{{"generation", 0}}),
            ok(std::string(R"({"generation":0,"presentation":"web_fallback","position":0.0,"item_id":null,"playback":)") +
               kStartPlayback + "}"));
}

// Positions that are negative or not finite become 0, so infinity does not turn into some large
// position; 12.5 stays as it is. The value shows up both at the top of the snapshot and in its
// playback part, and the two must agree.
TEST_F(NativeVideoCommandsTest, OpenClampsTheResumePositionAndAlwaysFallsBackToThePagePlayer) {
  struct Case {
    double resume;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{-5, 0}, Case{12.5, 12.5}, Case{0, 0}, Case{inf, 0}, Case{std::nan(""), 0}}) {
    Json snap = ok_json("native_video_open", Json{{"itemId", 42}, {"path", "/v.mp4"}, {"resumePosition", c.resume}});
    EXPECT_EQ(snap["presentation"], "web_fallback") << c.resume;
    EXPECT_EQ(snap["position"], c.expected) << c.resume;
    EXPECT_EQ(snap["playback"]["position"], c.expected) << c.resume;
    EXPECT_EQ(snap["item_id"], 42);
  }
  for (const char* mode : {"native", "native_svp"}) {
    Json caps = ok_json("native_video_set_desktop_player_mode", Json{{"mode", mode}});
    // The keys are in alphabetical order here because the reply was parsed and dumped again; the
    // raw reply further down starts with desktop_shell instead.
    EXPECT_EQ(caps.dump(), std::string(R"({"desktop_player_mode":")") + mode +
                               R"(","desktop_shell":true,"native_renderer_available":false,"safe_mode":false})");
    Json snap = ok_json("native_video_open", Json{{"itemId", 1}, {"path", ""}, {"resumePosition", 3}});
    EXPECT_EQ(snap["presentation"], "web_fallback") << mode;
  }
  // The reply keeps the capabilities' declared order.
  core::log::Capture log;
  // The mode is native_svp because the last round of the loop above set it. Choosing a native mode
  // is remembered but does not make the renderer available.
  EXPECT_EQ(call("native_video_capabilities"),
            ok(R"({"desktop_shell":true,"native_renderer_available":false,"safe_mode":false,"desktop_player_mode":"native_svp"})"));
  EXPECT_TRUE(log.contains("[NativeVideo] capabilities desktop=true available=false safe_mode=false"));
}

// The two transitions take the generations 1 and 2. A failure report for 1 then arrives too late
// and gets null, while one for 2 gets a snapshot.
TEST_F(NativeVideoCommandsTest, GenerationNamesTheLatestTransitionAndStaleReportsAreIgnored) {
  Json open = ok_json("native_video_open", Json{{"itemId", 5}, {"path", "/a.mkv"}, {"resumePosition", 7}});
  EXPECT_EQ(open["generation"], 1);
  // The presentation is the page's player, so a first frame changes nothing.
  EXPECT_EQ(call("native_video_first_frame", Json{{"generation", 1}}), ok("null"));
  Json image = ok_json("native_video_show_image", Json{{"itemId", 9}});
  EXPECT_EQ(image["generation"], 2);
  EXPECT_EQ(image["presentation"], "react_image");
  EXPECT_EQ(image["item_id"], 9);
  // The video was opened at position 7, and showing an image starts again from 0.
  EXPECT_EQ(image["position"], 0.0);
  EXPECT_EQ(call("native_video_renderer_failed", Json{{"generation", 1}}), ok("null"));
  Json failed = ok_json("native_video_renderer_failed", Json{{"generation", 2}});
  EXPECT_EQ(failed["presentation"], "web_fallback");
  EXPECT_EQ(failed["position"], 0.0);
  EXPECT_EQ(failed["item_id"], 9);
  // Falling back is not a transition of its own: the generation stays at 2 and the item stays 9.
  EXPECT_EQ(failed["generation"], 2);
  // Releasing answers false for an old, the current and a far too large generation alike.
  for (std::uint64_t g : {std::uint64_t{0}, std::uint64_t{2}, kMax})
    EXPECT_EQ(call("native_video_release_viewport", Json{{"generation", g}}), ok("false"));
}

class NearlyExhaustedGenerationTest : public NativeVideoCommandsTest {
 protected:
  void SetUp() override {
    // Replaced before the base SetUp runs, since that is what registers the pointer.
    player = std::make_shared<native_video::NativeVideoState>(kMax - 1);
    NativeVideoCommandsTest::SetUp();
  }
};

// The first transition goes from kMax - 1 to kMax and the second stays there. Wrapping round to 0
// would make a new transition look older than the ones before it.
TEST_F(NearlyExhaustedGenerationTest, GenerationSaturatesAtTheLargestValue) {
  Json first = ok_json("native_video_show_image", Json{{"itemId", 1}});
  EXPECT_EQ(first["generation"].get<std::uint64_t>(), kMax);
  Json second = ok_json("native_video_open", Json{{"itemId", 2}, {"path", "/x"}, {"resumePosition", 1}});
  EXPECT_EQ(second["generation"].get<std::uint64_t>(), kMax);
  EXPECT_EQ(second["playback"]["generation"].get<std::uint64_t>(), kMax);
}

TEST_F(NativeVideoCommandsTest, ControlCommandsRejectAfterDecodingAndOnlyTheDisplayModeIsKept) {
  const double nan = std::nan("");
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"native_video_set_display_mode", {{"mode", "fill"}}, native_video::kDisplayModesUnsupported},
      {"native_video_set_volume", {{"volume", nan}}, "native video volume must be finite"},
      {"native_video_set_volume", {{"volume", 0.5}}, native_video::kPlaybackUnsupported},
      {"native_video_set_speed", {{"speed", std::numeric_limits<double>::infinity()}}, "native video speed must be finite"},
      {"native_video_set_speed", {{"speed", 2}}, native_video::kPlaybackUnsupported},
      {"native_video_set_paused", {{"paused", true}}, native_video::kPlaybackUnsupported},
      {"native_video_set_interpolation", {{"engine", "svp"}, {"targetFps", 60}}, native_video::kInterpolationUnsupported},
      {"native_video_set_viewport", {{"request", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"visible", true}}}},
       native_video::kViewportUnsupported},
      {"native_video_set_viewport", {{"request", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}},
       "invalid args `request` for command `native_video_set_viewport`: missing field `visible`"},
      {"native_video_set_viewport", {{"request", {1, 2, 3, 4}}},
       "invalid args `request` for command `native_video_set_viewport`: invalid length 4, expected struct "
       "NativeViewportRequest with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), err(c.error)) << c.name << " " << c.args.dump();

  // "fill" shows in later snapshots although refused; volume 0.5 does not.
  Json shown = ok_json("native_video_renderer_failed", Json{{"generation", 0}});
  // The failure report for generation 0 works as a way to read the state, because no transition
  // has happened yet.
  EXPECT_EQ(shown["playback"]["display_mode"], "fill");
  EXPECT_EQ(shown["playback"]["volume"], 1.0);
  Json reopened = ok_json("native_video_open", Json{{"itemId", 3}, {"path", "/v"}, {"resumePosition", 0}});
  // Opening a video starts from a new playback record, so the kept "fill" is gone again.
  EXPECT_EQ(reopened["playback"]["display_mode"], "fit");
}

}  // namespace
}  // namespace tessara::commands::testing
