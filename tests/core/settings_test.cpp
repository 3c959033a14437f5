/*
 * Exercises the JSON settings file of a data folder, from built-in defaults through merged reads
 * to the exact bytes written. Reads lay the stored section over its defaults and never fail on a
 * bad file, whereas updates read the file, change it and write it back, and report what stops
 * them. The tests separate three kinds of bad file: one that does not parse is set aside under a
 * new name, one that holds another JSON kind refuses section updates, and one that cannot be read
 * is an error. The last ones cover callbacks that decline to write and threads that update one
 * file together.
 */
#include "core/settings.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/time.h"
#include "support/test_env.h"

namespace tessara::core {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Sorted because directory_iterator gives no fixed order. Tests compare the whole list, so a
// leftover temporary or set-aside file shows up as well.
std::vector<std::string> settings_names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fixture of its own and so a fresh folder, which has no settings.json until the
// test writes one.
class Settings : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file() const { return dir / "settings.json"; }
  // Gives the text of the AppError an update raises, after checking its kind, or "no error" when
  // the update goes through, so one comparison covers both outcomes. Exceptions of other types
  // pass on and fail the test.
  std::string message_of_update(std::string_view section, const Json& patch) {
    try {
      update_settings_section(dir.path(), section, patch);
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Internal);
      return e.message();
    }
    return "no error";
  }
};

TEST_F(Settings, DefaultsOfEverySectionWithTheirNumberKinds) {
  const char* expected = R"({
    "network": {"local_network_enabled": false, "public_network_enabled": false, "local_port": 8790,
                "public_port": 8791, "auth_required_level": "local_network", "upnp_enabled": false,
                "allow_settings_local_network": false},
    "video_playback": {"auto_advance_enabled": false, "auto_advance_delay": 5, "desktop_player_mode": "react",
                       "native_video_force_copy": false, "native_video_diagnostics": false},
    "saved_searches": [],
    "svp": {"enabled": false, "target_fps": 60, "preset": "balanced", "use_nvof": true, "shader": 23,
            "artifact_masking": 100, "frame_interpolation": 2, "custom_super": null, "custom_analyse": null,
            "custom_smooth": null},
    "whisper": {"enabled": false, "auto_generate": false, "model_size": "medium", "language": "ja",
                "task": "translate", "chunk_duration": 30, "beam_size": 8, "device": "auto",
                "compute_type": "auto", "vad_filter": true, "suppress_nst": true, "cache_subtitles": true,
                "subtitle_font": "Trebuchet MS", "subtitle_font_size": 1.3, "subtitle_style": "outline",
                "subtitle_color": "#ffffff", "subtitle_outline_color": "#000000", "subtitle_bg_opacity": 0.75},
    "cast": {"enabled": true},
    "auto_tagger": {"model": "vit-v3", "general_threshold": 0.35, "character_threshold": 0.75, "device": "auto"},
    "age_detection": {"enabled": false},
    "family_mode": {"enabled": false, "pin_hash": null, "auto_lock_on_start": true}
  })";
  // Compared as text so that 1.3 vs 1 or 5 vs 5.0 would show.
  EXPECT_EQ(dump_compact(default_settings()), dump_compact(Json::parse(expected)));

  // No file: each section reads as its defaults; "lada" has none.
  EXPECT_EQ(load_settings_section(dir.path(), "svp"), default_settings()["svp"]);
  // The three custom_ entries count although their default is null: a null default is a present
  // key, not a missing one.
  EXPECT_EQ(load_settings_section(dir.path(), "svp").size(), 10u);
  EXPECT_EQ(load_settings_section(dir.path(), "lada"), Json::object());
  EXPECT_EQ(read_settings_or_empty(dir.path()), Json::object());
  EXPECT_FALSE(fs::exists(file()));
}

TEST(DeepMerge, ObjectsKeyByKeyEverythingElseReplaced) {
  struct Case {
    const char* base;
    const char* overlay;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":1,"d":2}})", R"({"b":{"d":3,"e":4},"f":5})", R"({"a":1,"b":{"c":1,"d":3,"e":4},"f":5})"},
      {R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},
      {R"({"a":1})", R"([1])", R"([1])"},
      {R"([1,2])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":{"b":1}})", R"({"a":7})", R"({"a":7})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"(null)", R"("x")", R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.overlay);
    Json base = Json::parse(c.base), overlay = Json::parse(c.overlay);
    // Copies are taken first because the merge must return a new value and leave both inputs as
    // they were.
    Json base_copy = base, overlay_copy = overlay;
    EXPECT_EQ(deep_merge_json(base, overlay), Json::parse(c.expected));
    EXPECT_EQ(base, base_copy);
    EXPECT_EQ(overlay, overlay_copy);
  }
}

TEST_F(Settings, StoredSectionsReadMergedOverTheirDefaults) {
  write_file(file(), R"({"svp":{"enabled":true,"extra":"kept"},"whisper":null,"saved_searches":[{"q":"cat"}],
                        "cast":5,"lada":{"strength":2}})");
  Json svp = load_settings_section(dir.path(), "svp");
  Json expected = default_settings()["svp"];
  expected["enabled"] = true;
  expected["extra"] = "kept";
  EXPECT_EQ(svp, expected);
  EXPECT_EQ(load_settings_section(dir.path(), "whisper"), Json(nullptr));  // null stays null
  EXPECT_EQ(load_settings_section(dir.path(), "saved_searches"), Json::parse(R"([{"q":"cat"}])"));
  // A stored value that is not an object replaces the default object as a whole, so a caller can
  // be handed a number or null where the defaults have an object.
  EXPECT_EQ(load_settings_section(dir.path(), "cast"), Json(5));
  EXPECT_EQ(load_settings_section(dir.path(), "lada"), Json::parse(R"({"strength":2})"));
}

TEST_F(Settings, UpdateStoresOnlyWhatWasSetAndReturnsTheFullSection) {
  Json full = update_settings_section(dir.path(), "svp", {{"enabled", true}});
  // Only the key that was set reaches the disk; the other nine svp values exist just in the
  // returned section. The text ends without a line feed.
  EXPECT_EQ(read_file(file()), "{\n  \"svp\": {\n    \"enabled\": true\n  }\n}");
  Json expected = default_settings()["svp"];
  expected["enabled"] = true;
  EXPECT_EQ(full, expected);

  // The patch is merged into what is stored, so "enabled" from the first update survives a patch
  // that does not name it.
  full = update_settings_section(dir.path(), "svp", {{"preset", "fast"}});
  EXPECT_EQ(read_file(file()), "{\n  \"svp\": {\n    \"enabled\": true,\n    \"preset\": \"fast\"\n  }\n}");
  EXPECT_EQ(full["preset"], "fast");
  EXPECT_EQ(full["enabled"], true);
}

TEST_F(Settings, WrittenFileIsPrettySortedAndByteExact) {
  write_file(file(), R"({"whisper":{"subtitle_font_size":1.3,"beam_size":8,"x":12.0},
                        "cast":{"enabled":true},"age_detection":{},"saved_searches":[],
                        "auto_tagger":{"general_threshold":0.35},"jwt_secret":"s3cret","lada":{"a":[1,{}]}})");
  // A change to one section rewrites the whole file: keys come out sorted at every level, 12.0
  // keeps its fraction while 8 stays an integer, empty objects and arrays stay on one line, and
  // the top-level jwt_secret disappears.
  update_settings_section(dir.path(), "cast", {{"enabled", false}});
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"age_detection\": {},\n"
            "  \"auto_tagger\": {\n"
            "    \"general_threshold\": 0.35\n"
            "  },\n"
            "  \"cast\": {\n"
            "    \"enabled\": false\n"
            "  },\n"
            "  \"lada\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"saved_searches\": [],\n"
            "  \"whisper\": {\n"
            "    \"beam_size\": 8,\n"
            "    \"subtitle_font_size\": 1.3,\n"
            "    \"x\": 12.0\n"
            "  }\n"
            "}");
}

TEST_F(Settings, WriteDropsTheLegacySigningSecret) {
  // The secret is dropped at the top level only; a key of the same name deeper down is ordinary
  // data and stays.
  write_settings_object(dir.path(), {{"jwt_secret", "s3cret"}, {"network", {{"nested", {{"jwt_secret", 1}}}}}});
  std::string text = read_file(file());
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"network":{"nested":{"jwt_secret":1}}})"));
  write_settings_object(dir.path(), Json::array({1}));  // not an object: written as it is
  EXPECT_EQ(read_file(file()), "[\n  1\n]");
}

// Opening a library adds its uuid through the generic read-change-write before the start-up has
// moved a legacy signing secret away: that write must keep it.
TEST_F(Settings, GenericUpdateKeepsTheLegacySigningSecretWhileSectionUpdatesDropIt) {
  write_file(file(), R"({"jwt_secret":"s3cret"})");
  update_settings_file(dir.path(), [](Json& v) {
    v["library_uuid"] = "u";
    return true;
  });
  EXPECT_EQ(Json::parse(read_file(file())), Json::parse(R"({"jwt_secret":"s3cret","library_uuid":"u"})"));
  // Updating any section is enough to drop the secret, even one unrelated to it, while
  // library_uuid, which is no section with defaults, is carried over.
  update_settings_section(dir.path(), "cast", {{"enabled", false}});
  EXPECT_EQ(Json::parse(read_file(file())), Json::parse(R"({"cast":{"enabled":false},"library_uuid":"u"})"));
}

TEST_F(Settings, FileOfAnotherJsonKindRefusesUpdatesAndStaysUntouched) {
  write_file(file(), "[1, 2]");
  EXPECT_EQ(message_of_update("svp", {{"enabled", true}}), "Settings file is not a JSON object");
  EXPECT_EQ(read_file(file()), "[1, 2]");
  // An array parses, so the file is not set aside as unreadable: the refusal leaves no second file
  // behind.
  EXPECT_EQ(settings_names_in(dir.path()), std::vector<std::string>{"settings.json"});
  // This read hands back whatever JSON the file holds, here an array, and its callers cannot count
  // on an object. The section read below falls back to the defaults instead.
  EXPECT_EQ(read_settings_or_empty(dir.path()), Json::parse("[1,2]"));
  EXPECT_EQ(load_settings_section(dir.path(), "svp"), default_settings()["svp"]);
}

TEST_F(Settings, UnparsableFileIsSetAsideBeforeTheFirstWrite) {
  const std::string garbage = "{\"svp\": {\"enabled\": tru";
  write_file(file(), garbage);
  EXPECT_EQ(read_settings_or_empty(dir.path()), Json::object());
  EXPECT_EQ(load_settings_section(dir.path(), "cast"), default_settings()["cast"]);
  EXPECT_EQ(read_file(file()), garbage);  // reading changes nothing

  // Names already taken in the seconds around now force the "-2" form.
  const auto now = now_utc();
  // The set-aside name carries the time in seconds, and the update reads the clock later than this
  // test does. Taking the names from one second before to five after makes a clash certain as long
  // as the update comes within that span.
  for (int s = -1; s <= 5; ++s)
    write_file(dir / ("settings.json.unreadable-" + compact_utc_stamp(now + std::chrono::seconds(s))), "taken");

  // Nothing can be recovered from the broken text, so the update starts from an empty object and
  // the new file holds the cast section alone.
  update_settings_section(dir.path(), "cast", {{"enabled", false}});
  EXPECT_EQ(Json::parse(read_file(file())), Json::parse(R"({"cast":{"enabled":false}})"));
  std::vector<std::string> kept;
  for (const auto& name : settings_names_in(dir.path()))
    if (name.starts_with("settings.json.unreadable-") && read_file(dir / name) != "taken") kept.push_back(name);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].ends_with("Z-2")) << kept[0];
  EXPECT_EQ(read_file(dir / kept[0]), garbage);
  EXPECT_EQ(settings_names_in(dir.path()).size(), 9u);  // 7 taken, the kept file, settings.json
}

TEST_F(Settings, WholeFileWriteAlsoKeepsAnUnparsableFile) {
  write_file(file(), "not json");
  write_settings_object(dir.path(), {{"network", {{"local_port", 9000}}}});
  auto names = settings_names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // "settings.json" is a prefix of the set-aside name and sorts before it, so the kept copy is the
  // second entry.
  EXPECT_TRUE(names[1].starts_with("settings.json.unreadable-")) << names[1];
  EXPECT_EQ(read_file(dir / names[1]), "not json");
}

TEST_F(Settings, FileThatCannotBeReadIsAnErrorAndNeverOverwritten) {
  // Tests run as root, so a folder in the file's place stands for an unreadable file.
  fs::create_directory(file());
  // The file inside proves that the folder itself survives; an empty folder could be removed and
  // made again unnoticed.
  write_file(file() / "keep", "x");
  EXPECT_EQ(read_settings_or_empty(dir.path()), Json::object());
  EXPECT_EQ(load_settings_section(dir.path(), "cast"), default_settings()["cast"]);
  EXPECT_EQ(message_of_update("cast", {{"enabled", false}}), "IO error: Is a directory (os error 21)");
  // The whole-file write lets the system error through as it is, while the section update above
  // turns it into an AppError with an "IO error: " text.
  EXPECT_THROW(write_settings_object(dir.path(), Json::object()), std::system_error);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(read_file(file() / "keep"), "x");
  // Unlike a file that does not parse, one that cannot be read is not moved aside either.
  EXPECT_EQ(settings_names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(Settings, DataFolderThatIsAFileGivesAnIoError) {
  write_file(dir / "plain", "a file, not a folder");
  try {
    // The data folder's own path is a regular file, so looking up anything below it fails with
    // ENOTDIR, number 20 on Linux.
    update_settings_section(dir / "plain", "cast", {{"enabled", false}});
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "IO error: Not a directory (os error 20)");
  }
}

TEST_F(Settings, UpdateFileWritesOnlyWhenAsked) {
  // The callback's return value decides: false discards the change made to v, and no file is
  // created.
  update_settings_file(dir.path(), [](Json& v) {
    v["x"] = 1;
    return false;
  });
  EXPECT_FALSE(fs::exists(file()));
  // An exception from the callback reaches the caller and, like false, leaves nothing written.
  EXPECT_THROW(update_settings_file(dir.path(), [](Json&) -> bool { throw AppError::bad_request("no"); }), AppError);
  EXPECT_FALSE(fs::exists(file()));
  update_settings_file(dir.path(), [](Json& v) {
    v["network"]["upnp_enabled"] = true;
    return true;
  });
  EXPECT_EQ(load_settings_section(dir.path(), "network")["upnp_enabled"], true);
}

TEST_F(Settings, ConcurrentSectionUpdatesAllSurvive) {
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills a section of its own, but all share one file. If two updates overlapped,
    // the later write would undo the earlier one, and that section would end with fewer than 25
    // rounds. t is captured by value because the loop goes on changing it.
    threads.emplace_back([this, t] {
      for (int r = 0; r < kRounds; ++r)
        update_settings_section(dir.path(), "section" + std::to_string(t), {{"round" + std::to_string(r), r}});
    });
  }
  // A differently spelled path to the same folder shares the lock.
  threads.emplace_back([this] {
    for (int r = 0; r < kRounds; ++r)
      update_settings_section(dir / "." / "", "other", {{"round" + std::to_string(r), r}});
  });
  for (auto& th : threads) th.join();
  Json stored = read_settings_or_empty(dir.path());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(stored["section" + std::to_string(t)].size(), size_t(kRounds)) << t;
  EXPECT_EQ(stored["other"].size(), size_t(kRounds));
  // A reader that met a half-written file would have set it aside, so the single name also shows
  // that no update saw one.
  EXPECT_EQ(settings_names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace tessara::core
