/*
 * Builds the program's state over throwaway data folders and checks what a start leaves on disk as
 * well as in memory. A test prepares or damages files in the folder, calls build or build_error,
 * then reads back settings.json, the secret file or the permission bits. Two builds over one
 * folder stand for a restart, with the files carrying the secret from one to the next. Starts that
 * are expected to fail go through build_error, which turns the exception into text to compare.
 */
#include <filesystem>
#include <regex>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "core/json.h"
#include "core/log.h"
#include "addons/addon_manager.h"
#include "services/accounts/signing_secret.h"
#include "services/desktop/svp_manager_bridge.h"
#include "services/tasks/task_queue_control.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat is reported and then yields mode 0 instead of random bits.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // a stray special bit also breaks a comparison with 0700 or 0600.
  return st.st_mode & 07777;
}

std::shared_ptr<core::AppState> build(const fs::path& dir, std::uint16_t port = 8790) {
  return build_app_state(dir, port, std::make_shared<services::SvpManagerBridge>("/tmp/snapshots"));
}

std::string build_error(const fs::path& dir) {
  try {
    build(dir);
  } catch (const AppStateError& e) {
    // Only AppStateError becomes text. Another exception type passes through and fails the test.
    return e.what();
  }
  return "(no error)";
}

fs::path secret_file(const fs::path& dir) { return dir / ".credentials" / "jwt-signing-secret"; }

TEST(BuildAppState, FirstStartCreatesLibraryAndProtectedSecret) {
  TempDir tmp;
  fs::path dir = tmp / "nested/data";
  // Must exist before build, since the lines checked below are logged while the state is being
  // made.
  core::log::Capture cap;
  auto state = build(dir, 4321);

  EXPECT_TRUE(fs::is_regular_file(dir / "library.db"));
  EXPECT_EQ(state->port, 4321);
  EXPECT_FALSE(state->server_ready);
  EXPECT_FALSE(state->family_locked);
  EXPECT_FALSE(*state->task_queue->paused);
  EXPECT_FALSE(*state->task_queue->running);
  EXPECT_EQ(state->addon_manager->size(), 9u);
  EXPECT_FALSE(state->directory_watcher.is_set());
  EXPECT_FALSE(state->asset_scope.is_set());
  EXPECT_EQ(cap.count("[AddonManager] Initialized with 9 addons (data_dir: " + dir.string() + ")"), 1u);

  // 64 lowercase hex digits, which is 32 bytes of secret.
  EXPECT_TRUE(std::regex_match(state->signing_secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(mode_of(dir / ".credentials"), 0700u);
  EXPECT_EQ(mode_of(secret_file(dir)), 0600u);
  std::string stored = read_file(secret_file(dir));
  EXPECT_EQ(stored.find(state->signing_secret), std::string::npos) << "secret stored in clear";
  // The file holds a protected form, so the clear text is missing from it, yet read_protected_text
  // gets the same secret back.
  EXPECT_EQ(services::read_protected_text(secret_file(dir)), state->signing_secret);
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find(state->signing_secret), std::string::npos) << line;

  // The library wrote settings.json with its uuid only; the secret step left it alone.
  auto settings = core::Json::parse(read_file(dir / "settings.json"));
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings.size(), 1u);
  EXPECT_TRUE(settings.contains("library_uuid"));

  // The data folder and its files are the owner's alone.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "library.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);

  // The next start reuses the stored secret.
  auto again = build(dir);
  EXPECT_EQ(again->signing_secret, state->signing_secret);
}

TEST(BuildAppState, AnExistingDataFolderIsTightenedAtStart) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  build(dir);
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "library.db").c_str(), 0644);
  ::chmod((dir / "settings.json").c_str(), 0664);
  // A file the program does not know is tightened too: 0744 becomes 0600, losing the owner's
  // execute bit along with the access of others.
  write_file(dir / "notes.txt", "x");
  ::chmod((dir / "notes.txt").c_str(), 0744);
  fs::create_directories(dir / "previews");
  ::chmod((dir / "previews").c_str(), 0755);
  build(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "library.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "notes.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "previews"), 0755u);    // inside a closed folder already
}

// The old secret must survive the move unchanged, while unrelated members such as theme stay in
// settings.json and library_uuid is added.
TEST(BuildAppState, LegacySettingsSecretMovesIntoTheProtectedFile) {
  TempDir tmp;
  write_file(tmp / "settings.json", R"({"jwt_secret":"legacy-secret-text","theme":{"dark":true}})");
  auto state = build(tmp.path());
  EXPECT_EQ(state->signing_secret, "legacy-secret-text");
  EXPECT_EQ(services::read_protected_text(secret_file(tmp.path())), "legacy-secret-text");
  auto settings = core::Json::parse(read_file(tmp / "settings.json"));
  EXPECT_FALSE(settings.contains("jwt_secret"));
  EXPECT_EQ(settings["theme"], core::Json::parse(R"({"dark":true})"));
  EXPECT_TRUE(settings.contains("library_uuid"));
}

TEST(BuildAppState, EmptyLegacyMemberIsDroppedAndTheStoredFileKept) {
  TempDir tmp;
  auto first = build(tmp.path());
  std::string blob = read_file(secret_file(tmp.path()));
  auto settings = core::Json::parse(read_file(tmp / "settings.json"));
  settings["jwt_secret"] = "";
  write_file(tmp / "settings.json", settings.dump());

  auto second = build(tmp.path());
  EXPECT_EQ(second->signing_secret, first->signing_secret);
  // Compares the raw bytes, which is stricter than comparing the secrets: the protected file must
  // not even be rewritten with different content.
  EXPECT_EQ(read_file(secret_file(tmp.path())), blob);
  EXPECT_FALSE(core::Json::parse(read_file(tmp / "settings.json")).contains("jwt_secret"));
}

TEST(BuildAppState, SettingsThatAreNotAnObjectOrNotJsonStopTheStart) {
  TempDir a;
  write_file(a / "settings.json", "[1,2,3]");
  EXPECT_EQ(build_error(a.path()), "settings.json is not a JSON object");
  // The start is refused before a secret is written, so the rejected folder gains no credential
  // file.
  EXPECT_FALSE(fs::exists(secret_file(a.path())));
}

TEST(BuildAppState, UndecryptableSecretStopsTheStartAndIsKept) {
  TempDir tmp;
  build(tmp.path());
  write_file(secret_file(tmp.path()), "definitely not a protected blob");
  std::string err = build_error(tmp.path());
  EXPECT_NE(err, "(no error)");
  // A secret that cannot be read is not replaced by a new one; the start fails and the bytes stay
  // as they were.
  EXPECT_EQ(read_file(secret_file(tmp.path())), "definitely not a protected blob");
}

TEST(BuildAppState, FamilyModeLocksAtStart) {
  TempDir tmp;
  write_file(tmp / "settings.json", R"({"family_mode":{"enabled":true}})");
  EXPECT_TRUE(build(tmp.path())->family_locked);
}

TEST(BuildAppState, DataFolderThatCannotBeCreatedStopsTheStart) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  // A regular file stands where a parent folder is needed, so creating the folder fails with
  // ENOTDIR, which is 20 on Linux.
  EXPECT_EQ(build_error(tmp / "file/data"), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessara::app
