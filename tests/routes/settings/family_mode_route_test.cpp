// /api/settings/family-mode on the real listener, with injected callers and a hand-moved clock.
#include <gtest/gtest.h>

#include <string>

#include "services/accounts/secret_hash.h"
#include "settings_fixture.h"

namespace tessara::routes::settings::testing {
namespace {

using core::Json;
using namespace std::chrono_literals;

std::string unlock_body(const std::string& pin) { return Json{{"pin", pin}}.dump(); }

TEST(FamilyModeRoutes, ConfigurationFromThisMachineOnly) {
  SettingsServer s;
  EXPECT_EQ(s.get("/api/settings/family-mode").json(),
            (Json{{"auto_lock_on_start", true}, {"enabled", false}, {"has_pin", false}, {"is_locked", false}}));

  // A LAN device with a write credential passes the access layer and is refused by the route.
  const std::string before = tessara::testing::read_file(s.settings_file());
  s.set_header("Authorization", "Bearer " + s.account_token("phone", "local_network", true));
  s.set_caller("192.168.1.20");
  Reply lan = s.post("/api/settings/family-mode", R"({"enabled":true,"pin":"1234"})");
  EXPECT_EQ(lan.status, 403u);
  EXPECT_EQ(lan.detail(), "Family mode configuration is only accessible from localhost");
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), before);
  EXPECT_EQ(s.get("/api/settings/family-mode").json()["enabled"], false);  // reading stays open

  s.set_caller("127.0.0.1");
  s.set_header("Authorization", "");
  // Short PINs are counted in characters and refused before anything is written or unlocked.
  s.state().family_locked.store(true);
  for (const char* pin : {"", "abc", "\u00e4\u00f6\u00fc", "\U0001F600\U0001F600\U0001F600"}) {
    Reply r = s.post("/api/settings/family-mode", Json{{"enabled", false}, {"pin", pin}}.dump());
    EXPECT_EQ(r.status, 400u) << pin;
    EXPECT_EQ(r.detail(), "PIN must be at least 4 characters");
  }
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), before);
  EXPECT_TRUE(s.state().family_locked.load());

  Reply set = s.post("/api/settings/family-mode", Json{{"enabled", true}, {"pin", "\u00e4\u00f6\u00fc\u00df"}}.dump());
  ASSERT_EQ(set.status, 200u) << set.body;
  const Json section = set.json();
  EXPECT_EQ(section["enabled"], true);
  EXPECT_EQ(section["auto_lock_on_start"], true);
  const std::string hash = section["pin_hash"].get<std::string>();
  EXPECT_TRUE(services::verify_secret("\u00e4\u00f6\u00fc\u00df", hash));
  EXPECT_EQ(s.stored()["family_mode"], (Json{{"enabled", true}, {"pin_hash", hash}}));
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()).find("\u00e4\u00f6\u00fc\u00df"), std::string::npos);
  EXPECT_EQ(s.get("/api/settings/family-mode").json(),
            (Json{{"auto_lock_on_start", true}, {"enabled", true}, {"has_pin", true}, {"is_locked", true}}));

  // An empty body still writes and answers the section; other stored keys survive.
  Json stored = s.stored();
  stored["family_mode"]["note"] = "kept";
  s.store(stored);
  const auto inode = s.file_inode();
  Reply empty = s.post("/api/settings/family-mode", "{}");
  EXPECT_EQ(empty.json(), (Json{{"auto_lock_on_start", true}, {"enabled", true}, {"note", "kept"}, {"pin_hash", hash}}));
  EXPECT_NE(s.file_inode(), inode);
}

TEST(FamilyModeRoutes, LockChangesAreAnnouncedOnTheEventStream) {
  SettingsServer s;
  EventReader events(s.port());
  auto lock = [&] { return s.post("/api/settings/family-mode/lock", "", std::nullopt); };
  // A lock that no PIN could lift is refused, from any caller: family mode off, or on without a PIN.
  s.set_caller("192.168.1.20");
  Reply off = lock();
  EXPECT_EQ(off.status, 400u);
  EXPECT_EQ(off.detail(), "Family mode is not set up");
  s.set_caller("127.0.0.1");
  s.post("/api/settings/family-mode", R"({"enabled":true})");
  EXPECT_EQ(lock().detail(), "Family mode is not set up");
  EXPECT_FALSE(s.state().family_locked.load());
  // Setting it up does not lock or announce; then anyone may lock.
  s.post("/api/settings/family-mode", R"({"pin":"2468"})");
  EXPECT_FALSE(s.state().family_locked.load());
  s.set_caller("192.168.1.20");
  EXPECT_EQ(lock().body, R"({"is_locked":true,"success":true})");
  s.set_caller("127.0.0.1");
  EXPECT_EQ(s.get("/api/settings/family-mode").json()["is_locked"], true);
  // Switching it off unlocks and announces, also when already unlocked.
  s.post("/api/settings/family-mode", R"({"enabled":false})");
  EXPECT_FALSE(s.state().family_locked.load());
  s.post("/api/settings/family-mode", R"({"enabled":false})");
  EXPECT_EQ(lock().status, 400u);
  s.post("/api/settings/family-mode", R"({"enabled":true})");
  lock();
  Reply unlocked = s.post("/api/settings/family-mode/unlock", unlock_body("2468"));
  EXPECT_EQ(unlocked.body, R"({"is_locked":false,"success":true})");
  EXPECT_FALSE(s.state().family_locked.load());
  const auto seen = events.next("family_mode", 5);
  EXPECT_EQ(seen, (std::vector<Json>{{{"is_locked", true}},
                                     {{"is_locked", false}},
                                     {{"is_locked", false}},
                                     {{"is_locked", true}},
                                     {{"is_locked", false}}}));
}

TEST(FamilyModeRoutes, WrongPinsLockTheAddressOutOnASchedule) {
  SettingsServer s;
  s.post("/api/settings/family-mode", R"({"enabled":true,"pin":"1357"})");
  s.post("/api/settings/family-mode/lock", "", std::nullopt);
  s.set_caller("192.168.1.20");  // unlock is open to the LAN without a credential
  auto unlock = [&](const std::string& pin) { return s.post("/api/settings/family-mode/unlock", unlock_body(pin)); };
  for (int i = 1; i <= 6; ++i) {
    Reply r = unlock("0000");
    ASSERT_EQ(r.status, 403u) << i;
    EXPECT_EQ(r.detail(), "Invalid PIN");
  }
  // Exactly 15 s left reads 16; 14.2 s left reads 15. Even the right PIN is not looked at.
  Reply locked = unlock("1357");
  EXPECT_EQ(locked.status, 429u);
  EXPECT_EQ(locked.detail(), "Too many incorrect PIN attempts. Try again in 16 seconds.");
  s.clock().advance(800ms);
  EXPECT_EQ(unlock("1357").detail(), "Too many incorrect PIN attempts. Try again in 15 seconds.");
  EXPECT_TRUE(s.state().family_locked.load());

  // Another address is not affected.
  s.set_caller("192.168.1.21");
  EXPECT_EQ(unlock("0000").status, 403u);
  s.set_caller("192.168.1.20");

  // Refused attempts were not counted: the 7th wrong PIN locks for 30 s, the 8th for 60 s.
  s.clock().advance(14200ms);
  EXPECT_EQ(unlock("0000").status, 403u);
  s.clock().advance(1ms);
  EXPECT_EQ(unlock("0000").detail(), "Too many incorrect PIN attempts. Try again in 30 seconds.");
  s.clock().advance(30s);
  EXPECT_EQ(unlock("0000").status, 403u);
  s.clock().advance(1ms);
  EXPECT_EQ(unlock("0000").detail(), "Too many incorrect PIN attempts. Try again in 60 seconds.");

  // The right PIN after the lockout unlocks and forgets the address.
  s.clock().advance(60s);
  Reply right = unlock("1357");
  EXPECT_EQ(right.status, 200u) << right.body;
  EXPECT_FALSE(s.state().family_locked.load());
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(unlock("0000").status, 403u) << i;
  EXPECT_EQ(unlock("0000").status, 429u);
}

TEST(FamilyModeRoutes, UnlockWithoutAUsablePin) {
  SettingsServer s;
  s.state().family_locked.store(true);  // a lock from before the PIN went missing
  for (int i = 0; i < 7; ++i) {
    Reply none = s.post("/api/settings/family-mode/unlock", unlock_body("1234"));
    EXPECT_EQ(none.status, 400u);
    EXPECT_EQ(none.detail(), "No PIN has been configured for family mode");
  }
  Json stored = s.stored();
  stored["family_mode"] = {{"enabled", true}, {"pin_hash", ""}};
  s.store(stored);
  EXPECT_EQ(s.get("/api/settings/family-mode").json()["has_pin"], false);
  for (int i = 0; i < 7; ++i) {  // neither case counts as a wrong PIN
    Reply bad = s.post("/api/settings/family-mode/unlock", unlock_body("1234"));
    EXPECT_EQ(bad.status, 500u);
    EXPECT_EQ(bad.detail(), "Invalid stored hash: password hash string missing field");
  }
  EXPECT_TRUE(s.state().family_locked.load());
  EXPECT_EQ(s.post("/api/settings/family-mode/unlock", "{}").status, 422u);
}

}  // namespace
}  // namespace tessara::routes::settings::testing
