// The add-on settings members on the real listener over a real settings.json: frame interpolation,
// subtitles, cast, auto-tagger and age detection.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "addons/addon_lifecycle.h"
#include "addons/addon_manager.h"
#include "addons/addon_paths.h"
#include "core/settings.h"
#include "server/middleware/access_control.h"
#include "settings_fixture.h"

namespace tessara::routes::settings::testing {
namespace {

using core::Json;
namespace fs = std::filesystem;
using K = addons::AddonRunState::Kind;

// The settings routes with an add-on manager over the same data folder.
class AddonSettingsServer : public SettingsServer {
 public:
  AddonSettingsServer() {
    // The manager shares the fixture's data folder, so the folders mark_installed creates are the
    // ones its status checks find.
    state().addon_manager = std::make_shared<addons::AddonManager>(primary().root);
    // Nothing may ever reach the fixed production ports from a test.
    state().addon_manager->sidecar_config().port = [](const addons::AddonDescriptor&) -> std::optional<std::uint16_t> {
      return std::nullopt;
    };
  }
  addons::AddonManager& manager() { return *state().addon_manager; }
  // An installed add-on is one whose venv folder exists.
  void mark_installed(const std::string& id) { fs::create_directories(addons::addon_venv_dir(primary().root, id)); }
  // Writes the run state straight into the manager's entry and starts no process. Being installed
  // is judged from the venv folder, so the tests call mark_installed before they mark an add-on
  // Running.
  void mark(const std::string& id, K kind) {
    manager().update_entry(id, [kind](addons::AddonRunEntry& e) { e.state = addons::AddonRunState::of(kind); });
  }
  // Gives the raw file text, so a before and after comparison also catches a rewrite that changes
  // only the layout. stored() gives parsed values, where that would not show.
  std::string file_text() const { return tessara::testing::read_file(settings_file()); }
};

// The preset list the svp GET adds to its answer. It is written out here and not taken from the
// server, so a changed label or description fails the tests.
Json svp_presets() {
  return {{"animation", {{"description", "Optimized for animated content"}, {"name", "Animation"}}},
          {"balanced", {{"description", "Good quality/performance balance"}, {"name", "Balanced"}}},
          {"fast", {{"description", "Low quality, minimal GPU usage"}, {"name", "Fast"}}},
          {"film", {{"description", "Optimized for live-action film"}, {"name", "Film"}}},
          {"max", {{"description", "Best quality, maximum GPU usage"}, {"name", "Maximum"}}},
          {"quality", {{"description", "High quality, more GPU usage"}, {"name", "Quality"}}}};
}

// Builds each expected answer from the default section plus the keys its GET adds, then compares
// the compact text, so key order and number format count as well as values.
TEST(AddonSettingsRoutes, GetsAnswerTheDefaultsWithEachMembersExtraKeys) {
  AddonSettingsServer s;
  const std::string before = s.file_text();
  const Json defaults = core::default_settings();

  Json svp = defaults["svp"];
  // Spells the defaults out. The expected answer is built from the same default_settings(), so
  // without this check a changed default would pass on both sides.
  EXPECT_EQ(svp, (Json{{"enabled", false}, {"target_fps", 60}, {"preset", "balanced"}, {"use_nvof", true},
                       {"shader", 23}, {"artifact_masking", 100}, {"frame_interpolation", 2},
                       {"custom_super", nullptr}, {"custom_analyse", nullptr}, {"custom_smooth", nullptr}}));
  svp["status"] = {{"installed", false}, {"running", false}, {"ready", false}};
  svp["presets"] = svp_presets();
  Reply r = s.get("/api/settings/svp");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, core::dump_compact(svp));

  Json whisper = defaults["whisper"];
  // The temperature setting has no default, so it is missing from a fresh answer and appears only
  // once it has been posted. The accepted posts test covers how it is corrected.
  EXPECT_FALSE(whisper.contains("temperature"));
  // The count has to be taken before the status key is added, since that would make it 19.
  EXPECT_EQ(whisper.size(), 18u);
  whisper["status"] = {{"installed", false}, {"running", false}, {"faster_whisper_installed", false}};
  r = s.get("/api/settings/whisper");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, core::dump_compact(whisper));

  r = s.get("/api/settings/cast");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The cast answer carries the add-on state twice, as flat keys beside enabled and again under
  // status. Both have to agree.
  EXPECT_EQ(r.body,
            R"({"enabled":true,"installed":false,"installing":false,"running":false,)"
            R"("status":{"installed":false,"running":false}})");

  r = s.get("/api/settings/auto-tagger");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"character_threshold":0.75,"device":"auto","general_threshold":0.35,"model":"vit-v3"})");

  r = s.get("/api/settings/age-detection/status");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"dependencies":{},"enabled":false,"installed":false,"installing":false,"running":false})");

  EXPECT_EQ(s.file_text(), before);  // reads write nothing
}

// Covers the order of precedence in an answer: the defaults lie at the bottom, stored values
// override them, and the live status and preset keys override both.
TEST(AddonSettingsRoutes, StoredKeysAreKeptAndAStoredStatusIsReplacedInTheAnswer) {
  AddonSettingsServer s;
  Json stored = s.stored();
  // Replaces the whole svp section, so use_nvof and the rest are no longer in the file and have to
  // come back from the defaults. The stale status and the numeric presets clash on purpose with
  // the keys the GET adds.
  stored["svp"] = {{"status", "stale"}, {"presets", 1}, {"target_bitrate", "8M"}, {"shader", 13}};
  stored["whisper"] = {{"status", {{"installed", true}}}, {"mine", [] { return Json::array({1}); }()}};
  stored["auto_tagger"] = {{"note", "x"}};
  stored["age_detection"] = {{"enabled", "yes"}};
  s.store(stored);
  s.mark_installed("svp");
  s.mark("svp", K::Running);
  s.mark_installed("whisper-subtitles");

  Json svp = s.get("/api/settings/svp").json();
  // A single Running state turns on both running and ready. Whisper below is installed but never
  // marked, so its running flag stays false while faster_whisper_installed turns true with the
  // folder.
  EXPECT_EQ(svp["status"], (Json{{"installed", true}, {"running", true}, {"ready", true}}));
  EXPECT_EQ(svp["presets"], svp_presets());
  EXPECT_EQ(svp["target_bitrate"], "8M");
  EXPECT_EQ(svp["shader"], 13);
  // This key is not stored, so true can only come from the defaults, while shader 13 above
  // overrides the default 23.
  EXPECT_EQ(svp["use_nvof"], true);

  Json whisper = s.get("/api/settings/whisper").json();
  EXPECT_EQ(whisper["status"], (Json{{"installed", true}, {"running", false}, {"faster_whisper_installed", true}}));
  EXPECT_EQ(whisper["mine"], Json::array({1}));
  EXPECT_EQ(whisper["model_size"], "medium");

  // Stored copies of the added keys never reach the answer; the add-on's real state does.
  stored = s.stored();
  // The room key is the only one here that the route does not fill in itself, so it is the only
  // one that should come through. The enabled key is left out and should answer true from the
  // defaults.
  stored["cast"] = {{"installing", true}, {"running", true}, {"status", 1}, {"room", "den"}};
  s.store(stored);
  s.mark_installed("cast");
  EXPECT_EQ(s.get("/api/settings/cast").body,
            R"({"enabled":true,"installed":true,"installing":false,"room":"den","running":false,)"
            R"("status":{"installed":true,"running":false}})");

  Json tagger = s.get("/api/settings/auto-tagger").json();
  EXPECT_EQ(tagger["note"], "x");
  EXPECT_EQ(tagger["model"], "vit-v3");

  // A switch stored as text reads as off.
  EXPECT_EQ(s.get("/api/settings/age-detection/status").json()["enabled"], false);

  // A section that is no object is answered as stored, without the extra keys.
  stored["svp"] = Json::array({1});
  // The defaults are not merged in either: the one-element array comes back exactly as it is
  // stored.
  s.store(stored);
  EXPECT_EQ(s.get("/api/settings/svp").body, "[1]");
}

// Runs every bad body against one server and compares the file with the same snapshot each time,
// so a refusal that still wrote something is reported at the row that caused it.
TEST(AddonSettingsRoutes, RefusedPostsNameTheirValueAndLeaveTheFileAlone) {
  AddonSettingsServer s;
  Json stored = s.stored();
  // Starts from a shader other than the default 23, so a refusal that put the defaults back would
  // change the file too.
  stored["svp"] = {{"shader", 11}};
  s.store(stored);
  const std::string before = s.file_text();
  struct Case {
    const char* route;
    const char* body;
    unsigned status;
    // Null means that only the status is checked for this row.
    const char* detail;
  };
  // One bad value refuses the whole body. In the row with shader -1 and target_fps 10, the frame
  // rate would be raised to 15 if posted alone, but here nothing is stored. A null threshold is
  // refused like text or a boolean, while a missing one is no error.
  const Case cases[] = {
      {"svp", R"({"shader":5})", 400, "Invalid shader 5. Must be one of: 1, 2, 11, 13, 21, 23"},
      {"svp", R"({"shader":-1,"target_fps":10})", 400, "Invalid shader -1. Must be one of: 1, 2, 11, 13, 21, 23"},
      {"svp", R"({"shader":9223372036854775807})", 400,
       "Invalid shader 9223372036854775807. Must be one of: 1, 2, 11, 13, 21, 23"},
      {"svp", "[]", 400, "SVP settings must be an object"},
      {"svp", "null", 400, "SVP settings must be an object"},
      {"svp", R"("text")", 400, "SVP settings must be an object"},
      {"whisper", R"({"model_size":"huge"})", 400,
       "Invalid model_size 'huge'. Must be one of: tiny, base, small, medium, large-v2, large-v3"},
      {"whisper", R"({"task":"dub"})", 400, "Invalid task 'dub'. Must be one of: transcribe, translate"},
      {"whisper", R"({"device":"tpu"})", 400, "Invalid device 'tpu'. Must be one of: cpu, cuda, auto"},
      {"whisper", R"({"compute_type":"int4"})", 400,
       "Invalid compute_type 'int4'. Must be one of: float16, float32, int8, int8_float16, auto"},
      // The checks run in their order: the first failing one speaks.
      {"whisper", R"({"compute_type":"int4","model_size":"huge"})", 400,
       "Invalid model_size 'huge'. Must be one of: tiny, base, small, medium, large-v2, large-v3"},
      {"whisper", "[1]", 400, "Whisper settings must be an object"},
      {"whisper", "7", 400, "Whisper settings must be an object"},
      {"cast", "[]", 400, "Cast settings must be an object"},
      {"cast", "false", 400, "Cast settings must be an object"},
      {"auto-tagger", "[]", 400, "Auto Tagger settings must be an object"},
      {"auto-tagger", R"({"model":"vit-v4"})", 400,
       "Invalid Auto Tagger model 'vit-v4'. Must be one of: vit-v3, eva02-large-v3, swinv2-v3"},
      {"auto-tagger", R"({"device":"gpu","model":"vit-v4"})", 400,
       "Invalid Auto Tagger model 'vit-v4'. Must be one of: vit-v3, eva02-large-v3, swinv2-v3"},
      {"auto-tagger", R"({"device":"gpu"})", 400, "Invalid Auto Tagger device 'gpu'. Must be one of: auto, cuda, cpu"},
      {"auto-tagger", R"({"general_threshold":"0.5"})", 400, "general_threshold must be a number"},
      {"auto-tagger", R"({"general_threshold":null})", 400, "general_threshold must be a number"},
      {"auto-tagger", R"({"character_threshold":true})", 400, "character_threshold must be a number"},
      {"auto-tagger", R"({"character_threshold":[],"general_threshold":{}})", 400,
       "general_threshold must be a number"},
      // The typed toggle body: the extractor's own refusals.
      {"age-detection/toggle", R"({"enabled":"true"})", 422, nullptr},
      {"age-detection/toggle", R"({"enabled":1})", 422, nullptr},
      {"age-detection/toggle", R"({})", 422, nullptr},
      {"age-detection/toggle", "{", 400, nullptr},
  };
  for (const auto& c : cases) {
    Reply r = s.post(std::string("/api/settings/") + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << " " << r.body;
    // The guard keeps the text from being compared with a null pointer in the rows that give no
    // detail.
    if (c.detail) {
      EXPECT_EQ(r.detail(), c.detail) << c.route << " " << c.body;
    }
    EXPECT_EQ(s.file_text(), before) << c.route << " " << c.body;
  }
  Reply r = s.post("/api/settings/age-detection/toggle", R"({})");
  EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: missing field `enabled`");
  // The accepted posts test stores this same body, so only the content type can be the reason for
  // the refusal.
  r = s.post("/api/settings/svp", R"({"shader":21})", "text/plain");
  EXPECT_EQ(r.status, 415u);
  EXPECT_EQ(s.file_text(), before);
}

// Each row posts one body, then checks the stored value of one key and the whole answer. The rows
// share a server, so the sections fill up as the table runs and later answers include what earlier
// rows stored.
TEST(AddonSettingsRoutes, AcceptedPostsStoreCorrectedValuesAndAnswerTheWholeSection) {
  AddonSettingsServer s;
  struct Case {
    const char* route;
    // The name of the section in the file, kept apart from the route because they can differ:
    // auto-tagger is stored under auto_tagger.
    const char* section;
    const char* body;
    const char* key;
    const char* stored;  // the stored value's compact text: floats keep their ".0"
  };
  // Corrections depend on the type of the value. Whole frame rates are held to 15 through 144, so
  // 10 becomes 15 and 240 becomes 144, but 90.5, text and 18446744073709551615 are stored as sent.
  // That last number is too large for a signed 64-bit integer, and as a shader it is stored too,
  // while 9223372036854775807 is refused. Temperature and the thresholds are held to 0.0 through
  // 1.0 and stored as floats, so 3 becomes 1.0. Text is kept for temperature but refused for a
  // threshold.
  const Case cases[] = {
      {"svp", "svp", R"({"shader":21})", "shader", "21"},
      {"svp", "svp", R"({"shader":18446744073709551615})", "shader", "18446744073709551615"},
      {"svp", "svp", R"({"shader":2.5})", "shader", "2.5"},
      {"svp", "svp", R"({"shader":"5"})", "shader", R"("5")"},
      {"svp", "svp", R"({"target_fps":10})", "target_fps", "15"},
      {"svp", "svp", R"({"target_fps":240})", "target_fps", "144"},
      {"svp", "svp", R"({"target_fps":-3})", "target_fps", "15"},
      {"svp", "svp", R"({"target_fps":90})", "target_fps", "90"},
      {"svp", "svp", R"({"target_fps":90.5})", "target_fps", "90.5"},
      {"svp", "svp", R"({"target_fps":"60"})", "target_fps", R"("60")"},
      {"svp", "svp", R"({"target_fps":18446744073709551615})", "target_fps", "18446744073709551615"},
      {"svp", "svp", R"({"custom_smooth":null})", "custom_smooth", "null"},
      {"svp", "svp", R"({"target_bitrate":"8M"})", "target_bitrate", R"("8M")"},
      {"whisper", "whisper", R"({"model_size":"small"})", "model_size", R"("small")"},
      {"whisper", "whisper", R"({"model_size":5})", "model_size", "5"},
      {"whisper", "whisper", R"({"temperature":3})", "temperature", "1.0"},
      {"whisper", "whisper", R"({"temperature":-0.5})", "temperature", "0.0"},
      {"whisper", "whisper", R"({"temperature":0.25})", "temperature", "0.25"},
      {"whisper", "whisper", R"({"temperature":"hot"})", "temperature", R"("hot")"},
      {"whisper", "whisper", R"({"language":""})", "language", R"("")"},
      {"whisper", "whisper", R"({"task":"transcribe"})", "task", R"("transcribe")"},
      {"cast", "cast", R"({"enabled":false})", "enabled", "false"},
      {"cast", "cast", R"({"enabled":"maybe","extra":[1]})", "enabled", R"("maybe")"},
      {"auto-tagger", "auto_tagger", R"({"general_threshold":1.7})", "general_threshold", "1.0"},
      {"auto-tagger", "auto_tagger", R"({"general_threshold":-1})", "general_threshold", "0.0"},
      {"auto-tagger", "auto_tagger", R"({"character_threshold":0.5})", "character_threshold", "0.5"},
      {"auto-tagger", "auto_tagger", R"({"model":3})", "model", "3"},
      {"auto-tagger", "auto_tagger", R"({"model":"eva02-large-v3","device":"cpu"})", "model", R"("eva02-large-v3")"},
  };
  for (const auto& c : cases) {
    Reply r = s.post(std::string("/api/settings/") + c.route, c.body);
    ASSERT_EQ(r.status, 200u) << c.route << " " << c.body << " " << r.body;
    // Read again after each post, because both the single value and the expected answer are
    // checked against what reached the file.
    const Json file = s.stored();
    EXPECT_EQ(core::dump_compact(file[c.section][c.key]), c.stored) << c.route << " " << c.body;
    // The answer: every default, what is stored, nothing added.
    const Json expected = core::deep_merge_json(core::default_settings()[c.section], file[c.section]);
    // The answer has to be the defaults with the stored section laid over them. A status or
    // presets key added to it, as the GET does for svp, would fail here.
    EXPECT_EQ(r.body, core::dump_compact(expected)) << c.route << " " << c.body;
  }
  // Floats are written as floats in the file itself.
  EXPECT_NE(s.file_text().find("\"general_threshold\": 0.0"), std::string::npos) << s.file_text();
  // Both text searches depend on the order of the table: -1 is the last general_threshold posted
  // and 18446744073709551615 the last target_fps. A later row for either key would change the text
  // to look for. The space after the colon is there because the file is not written in the compact
  // form.
  EXPECT_NE(s.file_text().find("\"target_fps\": 18446744073709551615"), std::string::npos);
}

// Toggles the flag on while the add-on is missing and off while it is running, to show that the
// switch and the add-on's state do not affect each other.
TEST(AddonSettingsRoutes, AgeDetectionToggleStoresOnlyItsFlag) {
  AddonSettingsServer s;
  Json stored = s.stored();
  // The extra key shows that the toggle changes one value inside the section and does not replace
  // the section.
  stored["age_detection"] = {{"enabled", false}, {"other", 1}};
  s.store(stored);
  Reply r = s.post("/api/settings/age-detection/toggle", R"({"enabled":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"enabled":true,"success":true})");
  EXPECT_EQ(s.stored()["age_detection"], (Json{{"enabled", true}, {"other", 1}}));
  EXPECT_EQ(s.get("/api/settings/age-detection/status").body,
            R"({"dependencies":{},"enabled":true,"installed":false,"installing":false,"running":false})");
  // Switching the flag on neither installs nor starts the add-on.
  EXPECT_EQ(addons::addon_status_by_id(s.manager(), "age-detector").kind, K::NotInstalled);

  s.mark_installed("age-detector");
  s.mark("age-detector", K::Running);
  r = s.post("/api/settings/age-detection/toggle", R"({"enabled":false})");
  EXPECT_EQ(r.body, R"({"enabled":false,"success":true})");
  // The flag is now off, yet running stays true: the toggle does not touch the add-on's recorded
  // state.
  EXPECT_EQ(s.get("/api/settings/age-detection/status").body,
            R"({"dependencies":{},"enabled":false,"installed":true,"installing":false,"running":true})");
}

TEST(AddonSettingsRoutes, CastSaveAnswersTheSectionAndLeavesARunningAddonAlone) {
  AddonSettingsServer s;
  s.mark_installed("cast");
  s.mark("cast", K::Running);
  Reply r = s.post("/api/settings/cast", R"({"enabled":false})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The save answers only the stored section over its defaults. The installed and running keys
  // belong to the GET, which is checked further down.
  EXPECT_EQ(r.body, R"({"enabled":false})");
  EXPECT_EQ(addons::addon_status_by_id(s.manager(), "cast").kind, K::Running);
  EXPECT_EQ(s.get("/api/settings/cast").body,
            R"({"enabled":false,"installed":true,"installing":false,"running":true,)"
            R"("status":{"installed":true,"running":true}})");
}

TEST(AddonSettingsRoutes, WhisperInstallOfAnInstalledAddonWritesNothing) {
  AddonSettingsServer s;
  s.mark_installed("whisper-subtitles");
  const fs::path folder = addons::addon_dir(s.primary().root, "whisper-subtitles");
  // Collects the paths below the add-on's folder, so a file or folder added or removed by the
  // route would show. The iterator throws when the folder does not exist, so mark_installed has to
  // come before the first call.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().string());
    return names;
  };
  const auto before = listing();
  // The install route takes no JSON, so the request goes out with an empty body and no content
  // type.
  Reply r = s.post("/api/settings/whisper/install", "", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"addon_id":"whisper-subtitles","message":"Whisper addon is already installed","status":"installed"})");
  EXPECT_EQ(listing(), before);
}

TEST(AddonSettingsRoutes, FailedDeploysAnswerTheirText) {
  AddonSettingsServer s;
  // A plain file where the add-ons folder belongs: no deploy can make its folder.
  fs::remove_all(s.primary().root / "addons");
  // The folder has to be removed first, since a file cannot be written where a directory stands.
  // The removal is no error if there was nothing there.
  tessara::testing::write_file(s.primary().root / "addons", "x");
  struct Case {
    const char* route;
    const char* prefix;
  };
  for (const auto& c : {Case{"whisper/install", "Failed to install whisper addon: "},
                        Case{"age-detection/install", "Failed to install age-detection addon: "},
                        Case{"cast/install", "Failed to install cast addon: "}}) {
    Reply r = s.post(std::string("/api/settings/") + c.route, "", std::nullopt);
    EXPECT_EQ(r.status, 500u) << c.route << r.body;
    // A search with rfind from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(r.detail().rfind(c.prefix, 0), 0u) << r.body;
    // The text after the prefix depends on what went wrong, so it only has to be there.
    EXPECT_GT(r.detail().size(), std::string(c.prefix).size()) << r.body;
  }
}

// Gives each writer a key of its own, such as k7 for writer 7, so an update overwritten by another
// writer shows up as a missing key.
std::string writer_key(int i) { return fmt::format("k{}", i); }

// Fifty threads post to five routes that share one settings file, while another thread keeps
// reading that file. A read, change and write that is not kept whole would lose some writer's key,
// and a file replaced piece by piece would be seen half written.
TEST(AddonSettingsRoutes, WritersOfEverySectionAtOnceLoseNothing) {
  AddonSettingsServer s;
  constexpr int kWriters = 50;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::atomic<int> partial{0};
  // Runs on the writer threads. The remainder of i by 5 picks the route, which gives ten writers
  // to each, and failures are counted in an atomic and checked after the threads are joined.
  auto post = [&](int i) {
    const std::string key = writer_key(i);
    Reply r;
    switch (i % 5) {
      case 0: r = s.post("/api/settings/svp", Json{{key, i}}.dump()); break;
      case 1: r = s.post("/api/settings/whisper", Json{{key, i}}.dump()); break;
      case 2: r = s.post("/api/settings/auto-tagger", Json{{key, i}}.dump()); break;
      case 3: r = s.post("/api/settings/cast", Json{{key, i}}.dump()); break;
      // Takes the writers whose number leaves 4 when divided by 5. Writers 4, 14, 24, 34 and 44
      // send true, and 9, 19, 29, 39 and 49 send false.
      default: r = s.post("/api/settings/age-detection/toggle", Json{{"enabled", i % 10 == 4}}.dump()); break;
    }
    if (r.status != 200) ++failures;
  };
  std::thread reader([&] {
    for (int round = 0; round < 2000 && writing.load(); ++round) {
      // Parsing without exceptions turns half-written text into a discarded value, which is no
      // object and so counts as partial. An exception leaving this thread would end the whole
      // program.
      const Json file = Json::parse(tessara::testing::read_file(s.settings_file()), nullptr, false);
      if (!file.is_object() || file.value("library_uuid", "") != s.primary_uuid()) ++partial;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) writers.emplace_back(post, i);
  // The writers are joined before the flag is cleared, so the reader can keep reading for as long
  // as they write, up to its 2000 rounds. Every thread uses locals of this test by reference, so
  // they must be joined before it returns.
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  const Json file = s.stored();
  // The order has to match the cases of the switch above, as both are indexed by the remainder.
  // Writer 7 leaves 2, so its value 7 is expected in auto_tagger under k7.
  const char* sections[] = {"svp", "whisper", "auto_tagger", "cast"};
  for (int i = 0; i < kWriters; ++i) {
    // The toggle writers store no key of their own, and index 4 would lie past the end of the four
    // sections.
    if (i % 5 == 4) continue;
    EXPECT_EQ(file[sections[i % 5]][writer_key(i)], i) << i;
  }
  // Which toggle came last depends on thread timing, so only the type of the value can be checked.
  EXPECT_TRUE(file["age_detection"]["enabled"].is_boolean());
}

// Walks through the callers from the local network: first the sections they may read freely, then
// the ones kept to the host, before and after the setting that opens them.
TEST(AddonSettingsRoutes, LanAccessFollowsTheExemptAndHostOnlyRules) {
  AddonSettingsServer s;
  const std::string write_token = s.account_token("writer", "local_network", true);
  const std::string read_token = s.account_token("reader", "local_network", false);
  s.set_caller("192.168.1.20");

  // Exempt sections: reads open, writes need a credential that may write.
  for (const char* path : {"/api/settings/svp", "/api/settings/whisper", "/api/settings/cast"})
    EXPECT_EQ(s.get(path).status, 200u) << path;
  // With the add-on in place the install route answers 200 at once, so the loop below tests access
  // without starting a deploy.
  s.mark_installed("whisper-subtitles");
  for (const char* path : {"/api/settings/svp", "/api/settings/whisper", "/api/settings/whisper/install"}) {
    // The three steps tell the refusals apart: no credential gives 401, a known one without write
    // access gives 403 with its own text, and one with write access gets through. The header stays
    // set between requests, so each step has to set it again.
    s.set_header("Authorization", "");
    EXPECT_EQ(s.post(path, "{}").status, 401u) << path;
    s.set_header("Authorization", "Bearer " + read_token);
    Reply r = s.post(path, "{}");
    EXPECT_EQ(r.status, 403u) << path;
    EXPECT_EQ(r.detail(), server::kWriteRequiredDetail) << path;
    s.set_header("Authorization", "Bearer " + write_token);
    r = s.post(path, "{}");
    EXPECT_EQ(r.status, 200u) << path << r.body;
  }

  // Host-only sections: refused from the LAN unless settings are opened to it and a credential comes.
  const char* host_only[] = {"/api/settings/auto-tagger", "/api/settings/age-detection/status"};
  // Even the credential that may write is refused here, so the 403 comes from the host-only rule
  // and not from a missing right.
  s.set_header("Authorization", "Bearer " + write_token);
  for (const char* path : host_only) {
    Reply r = s.get(path);
    EXPECT_EQ(r.status, 403u) << path;
    EXPECT_EQ(r.detail(), server::kHostOnlyDetail) << path;
  }
  Json stored = s.stored();
  stored["network"] = {{"allow_settings_local_network", true}};
  s.store(stored);
  s.set_header("Authorization", "");
  // Opening the settings to the local network is not enough alone: without a credential these
  // paths still give no answer.
  for (const char* path : host_only) EXPECT_NE(s.get(path).status, 200u) << path;
  s.set_header("Authorization", "Bearer " + write_token);
  for (const char* path : host_only) EXPECT_EQ(s.get(path).status, 200u) << path;
  // Once the settings are open, the writing credential can also change a host-only section, not
  // just read it.
  EXPECT_EQ(s.post("/api/settings/age-detection/toggle", R"({"enabled":true})").status, 200u);
}

}  // namespace
}  // namespace tessara::routes::settings::testing
