// GET and POST /api/settings and /api/settings/video-playback on the real listener.
#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "settings_fixture.h"

namespace tessara::routes::settings::testing {
namespace {

using core::Json;

// Compares the answer with the default tree plus the one stored key, then compares the file's
// text, so the merge has to happen in memory.
TEST(SettingsRoutes, GetAnswersTheSortedDefaultTreeWithStoredKeysAndWritesNothing) {
  SettingsServer s;
  // Kept as raw text, not parsed, so a rewrite that changed just the formatting would fail the
  // last check too.
  const std::string before = tessara::testing::read_file(s.settings_file());
  // A new server's file holds nothing but its library_uuid, so the other members of the answer
  // must come from the defaults.
  ASSERT_EQ(s.stored(), (Json{{"library_uuid", s.primary_uuid()}}));
  Json expected = core::default_settings();
  expected["library_uuid"] = s.primary_uuid();
  Reply r = s.get("/api/settings");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json(), expected);
  // Members in byte order at every level: the compact text of a sorted tree.
  EXPECT_EQ(r.body, core::dump_compact(expected));
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), before);
}

// Covers both ways the key could appear: already in the file, and sent by a client. A read hides
// it but leaves the file alone; an unrelated update removes it.
TEST(SettingsRoutes, LegacySecretIsNeverAnsweredAndDroppedAtTheNextWrite) {
  SettingsServer s;
  Json stored = s.stored();
  stored["jwt_secret"] = "old-secret";
  stored["network"] = {{"local_port", 9000}};
  s.store(stored);
  EXPECT_FALSE(s.get("/api/settings").json().contains("jwt_secret"));
  EXPECT_TRUE(s.stored().contains("jwt_secret"));

  // The body carries its own jwt_secret next to a real change, so the update must succeed while
  // that member is discarded.
  Reply r = s.post("/api/settings", R"({"network":{"upnp_enabled":true},"jwt_secret":"new"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json answer = r.json();
  EXPECT_FALSE(answer.contains("jwt_secret"));
  EXPECT_EQ(answer["network"]["upnp_enabled"], true);
  EXPECT_EQ(answer["network"]["local_port"], 9000);  // stored member kept
  EXPECT_EQ(answer["network"]["public_port"], 8791);  // default filled in
  EXPECT_EQ(answer["whisper"], core::default_settings()["whisper"]);
  // The answer and the file differ on purpose: public_port 8791 is in the answer, but the file
  // gains just upnp_enabled beside the stored local_port. Writing defaults into the file would
  // break the exact comparison of the network section.
  const Json file = s.stored();
  EXPECT_FALSE(file.contains("jwt_secret"));
  EXPECT_EQ(file["network"], (Json{{"local_port", 9000}, {"upnp_enabled", true}}));
  EXPECT_EQ(file["library_uuid"], s.primary_uuid());
}

// Objects merge member by member, while arrays, scalars and null overwrite what was there. In
// custom, the list [1,2,3] becomes [9] without any element merging, and keep stays 1 because the
// body does not name it.
TEST(SettingsRoutes, PostMergesObjectsAndReplacesArraysAndScalarsWhole) {
  SettingsServer s;
  Json stored = s.stored();
  stored["saved_searches"] = Json::array({{{"id", "aaaaaaaaaaaa"}}});
  stored["family_mode"] = {{"enabled", true}, {"pin_hash", "$argon2id$x"}};
  stored["custom"] = {{"list", {1, 2, 3}}, {"keep", 1}};
  s.store(stored);
  Reply r = s.post("/api/settings",
                   R"({"saved_searches":[],"family_mode":{"pin_hash":null},"custom":{"list":[9]},"new_key":"v"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json file = s.stored();
  EXPECT_EQ(file["saved_searches"], Json::array());
  // A null in the body is stored as a null value and does not remove the member, and the unnamed
  // enabled keeps its stored true.
  EXPECT_EQ(file["family_mode"], (Json{{"enabled", true}, {"pin_hash", nullptr}}));
  EXPECT_EQ(file["custom"], (Json{{"list", {9}}, {"keep", 1}}));
  EXPECT_EQ(file["new_key"], "v");
  // auto_lock_on_start was neither stored nor sent, so it shows up in the answer from the defaults
  // while the file comparison above has no such member.
  EXPECT_EQ(r.json()["family_mode"], (Json{{"auto_lock_on_start", true}, {"enabled", true}, {"pin_hash", nullptr}}));
}

TEST(SettingsRoutes, NonObjectBodiesAndRemoteFamilyModeChangesAreRefusedUnwritten) {
  SettingsServer s;
  const std::string before = tessara::testing::read_file(s.settings_file());
  // Each body is valid JSON, so the 400 comes from the check that the update is an object and not
  // from the parser.
  for (const char* body : {"[]", "null", "3", R"("text")"}) {
    Reply r = s.post("/api/settings", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.detail(), "settings update must be an object") << body;
  }
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), before);

  // A LAN device allowed to manage settings still cannot touch family mode.
  Json stored = s.stored();
  // Without this flag the 403 below could come from the general rule on settings access instead of
  // the family mode rule.
  stored["network"] = {{"allow_settings_local_network", true}};
  s.store(stored);
  // Taken after the store above, because the earlier snapshot no longer matches the file.
  const std::string allowed = tessara::testing::read_file(s.settings_file());
  s.set_header("Authorization", "Bearer " + s.account_token("lan", "local_network", true));
  s.set_caller("192.168.1.20");
  Reply refused = s.post("/api/settings", R"({"family_mode":{"enabled":false,"pin_hash":null}})");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.detail(), "Family mode configuration is only accessible from localhost");
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), allowed);
  // The same caller and token succeed with another section, which ties the refusal above to
  // family_mode alone.
  Reply other = s.post("/api/settings", R"({"cast":{"enabled":false}})");
  EXPECT_EQ(other.status, 200u) << other.body;
  EXPECT_EQ(s.stored()["cast"]["enabled"], false);
}

// Numbers are held to 1 through 30: 0 and -3 become 1, 45 becomes 30, and 12.5 stays fractional.
// The text "7" and the largest unsigned 64-bit integer are stored unchanged. All rows share one
// server, so each update overwrites the delay left by the row before.
TEST(VideoPlaybackRoutes, UpdatesAreClampedAndStoredOverTheDefaults) {
  SettingsServer s;
  struct Case {
    const char* body;
    Json stored_delay;
  };
  const Case cases[] = {{R"({"auto_advance_delay":0})", 1},     {R"({"auto_advance_delay":45})", 30},
                        {R"({"auto_advance_delay":-3})", 1},    {R"({"auto_advance_delay":12.5})", 12.5},
                        {R"({"auto_advance_delay":"7"})", "7"}, {R"({"auto_advance_delay":18446744073709551615})",
                                                                 Json(18446744073709551615ull)}};
  for (const auto& c : cases) {
    Reply r = s.post("/api/settings/video-playback", c.body);
    ASSERT_EQ(r.status, 200u) << c.body << r.body;
    EXPECT_EQ(s.stored()["video_playback"]["auto_advance_delay"], c.stored_delay) << c.body;
    EXPECT_EQ(r.json()["auto_advance_delay"], c.stored_delay) << c.body;
    EXPECT_EQ(r.json()["native_video_force_copy"], false) << c.body;  // defaults of keys never stored
  }
  // The legacy flag is turned into a mode and is not stored itself, whereas the unknown member
  // extra is kept as sent.
  Reply mode = s.post("/api/settings/video-playback", R"({"native_video_enabled":true,"extra":1})");
  EXPECT_EQ(mode.json()["desktop_player_mode"], "native");
  const Json section = s.stored()["video_playback"];
  EXPECT_FALSE(section.contains("native_video_enabled"));
  EXPECT_EQ(section["extra"], 1);
}

// Each row breaks one rule, and a single snapshot taken before the loop shows that no refusal
// touched the file. The mode must match exactly, so "Native" with a capital is refused, and null
// does not count as a boolean.
TEST(VideoPlaybackRoutes, InvalidUpdatesAreRefusedBeforeAnyWrite) {
  SettingsServer s;
  // Reading first gets the migration out of the way; if it ran later, the file could change for a
  // reason unrelated to the refused updates.
  ASSERT_EQ(s.get("/api/settings/video-playback").status, 200u);  // the migration's one write
  const std::string before = tessara::testing::read_file(s.settings_file());
  struct Case {
    const char* body;
    const char* detail;
  };
  const Case cases[] = {
      {"[]", "video playback update must be an object"},
      {R"({"desktop_player_mode":1})", "desktop_player_mode must be a string"},
      {R"({"desktop_player_mode":"Native"})", "desktop_player_mode must be one of: react, native, native_svp"},
      {R"({"native_video_enabled":"yes"})", "native_video_enabled must be a boolean"},
      {R"({"native_video_force_copy":1})", "native_video_force_copy must be a boolean"},
      {R"({"native_video_diagnostics":null})", "native_video_diagnostics must be a boolean"},
  };
  for (const auto& c : cases) {
    Reply r = s.post("/api/settings/video-playback", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
  }
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), before);
  // A valid mode is still accepted after the refusals, so they leave the route usable.
  EXPECT_EQ(s.post("/api/settings/video-playback", R"({"desktop_player_mode":"native_svp"})").json()["desktop_player_mode"],
            "native_svp");
}

// A valid stored mode wins, even with svp on; otherwise the legacy flag picks native, or
// native_svp when svp is enabled, and react is the fallback. For example, "vlc" with the legacy
// flag on and svp off gives native. Removing a leftover legacy key counts as a change, so a valid
// mode stored beside it still causes a write.
TEST(VideoPlaybackRoutes, TheMigrationWritesOnlyWhenTheSectionChanges) {
  struct Case {
    const char* name;
    Json section;  // the stored video_playback; null: absent
    bool svp;
    const char* mode;
    bool written;
  };
  const Case cases[] = {
      {"absent", nullptr, false, "react", true},
      {"legacy on, svp on", {{"native_video_enabled", true}}, true, "native_svp", true},
      {"legacy on", {{"native_video_enabled", true}}, false, "native", true},
      {"valid mode, legacy off", {{"desktop_player_mode", "native"}, {"native_video_enabled", false}}, false, "native", true},
      {"valid mode", {{"desktop_player_mode", "native"}}, true, "native", false},
      {"unknown mode", {{"desktop_player_mode", "vlc"}}, false, "react", true},
      {"unknown mode, legacy on", {{"desktop_player_mode", "vlc"}, {"native_video_enabled", true}}, false, "native", true},
  };
  for (const auto& c : cases) {
    // A new server for each row, so the section migrated by one row cannot feed the next.
    SettingsServer s;
    Json stored = s.stored();
    if (!c.section.is_null()) stored["video_playback"] = c.section;
    stored["svp"] = {{"enabled", c.svp}};
    // A second witness for a write: any write drops this key, so it survives exactly in the rows
    // where written is false.
    stored["jwt_secret"] = "legacy";
    s.store(stored);
    // Read after the store, so that a later difference can come just from the request.
    const auto inode = s.file_inode();
    Reply r = s.get("/api/settings/video-playback");
    ASSERT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.json()["desktop_player_mode"], c.mode) << c.name;
    EXPECT_FALSE(r.json().contains("native_video_enabled")) << c.name;
    EXPECT_EQ(s.file_inode() != inode, c.written) << c.name;
    EXPECT_EQ(s.stored()["video_playback"]["desktop_player_mode"], c.mode) << c.name;
    EXPECT_EQ(s.stored().contains("jwt_secret"), !c.written) << c.name;
  }
}

// With an array at the top level, an update has nothing to merge into and fails with 500, leaving
// the text as it was. The video playback read falls back to the defaults, while the full settings
// read returns the array itself.
TEST(VideoPlaybackRoutes, SettingsThatAreNoObject) {
  SettingsServer s;
  s.store_text("[1, 2]");
  Reply post = s.post("/api/settings/video-playback", R"({"auto_advance_enabled":true})");
  EXPECT_EQ(post.status, 500u);
  EXPECT_EQ(post.detail(), "Settings file is not a JSON object");
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), "[1, 2]");
  Reply get = s.get("/api/settings/video-playback");
  EXPECT_EQ(get.json(), core::default_settings()["video_playback"]);
  EXPECT_EQ(s.get("/api/settings").json(), Json::array({1, 2}));

  // A section that is no object is answered as stored and replaced by the next update.
  s.store(Json{{"video_playback", 7}});
  EXPECT_EQ(s.get("/api/settings/video-playback").json(), 7);
  Json answer = s.post("/api/settings/video-playback", R"({"auto_advance_enabled":true})").json();
  EXPECT_EQ(answer["auto_advance_enabled"], true);
  EXPECT_EQ(answer["auto_advance_delay"], 5);
  // The old value 7 is gone and the file holds just the member that was sent; the delay of 5 in
  // the answer came from the defaults.
  EXPECT_EQ(s.stored()["video_playback"], (Json{{"auto_advance_enabled", true}}));
}

}  // namespace
}  // namespace tessara::routes::settings::testing
