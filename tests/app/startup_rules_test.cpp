/*
 * Pins down the rules by which start-up turns the environment, the arguments and settings.json
 * into a port, folders, a media candidate, a lock state and a worker count. Rules with many
 * variants are tables of input and expected result, walked in a loop that prints the input when a
 * case fails. Tests that depend on environment variables set or unset them through ScopedEnv,
 * whose scope limits the change to one case or block. Folders and files come from a TempDir, so
 * the paths being looked for are under the test's control.
 */
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/data_dir.h"
#include "app/family_lock.h"
#include "app/startup_media.h"
#include "app/startup_paths.h"
#include "support/scoped_env.h"
#include "core/json.h"
#include "services/tasks/task_queue_start.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using tessara::testing::ScopedEnv;
using tessara::testing::TempDir;
using tessara::testing::write_file;

TEST(ServerPort, EnvironmentRules) {
  struct Case {
    std::optional<std::string> env;
    std::uint16_t port;
  };
  // Digits with at most one leading plus are accepted if the value lies between 1 and 65535;
  // everything else gives 8790. So +8080 gives 8080, while 65536 is one too large, 0 is too small,
  // and a space on either side spoils the number.
  const Case cases[] = {
      {std::nullopt, 8790}, {"8080", 8080}, {"+8080", 8080}, {"1", 1},      {"65535", 65535},
      {" 8080", 8790},      {"8080 ", 8790}, {"-1", 8790},   {"0", 8790},   {"65536", 8790},
      {"80a", 8790},        {"", 8790},      {"+", 8790},    {"++80", 8790}, {"99999999999999999999", 8790},
  };
  for (const auto& c : cases) {
    // An empty optional removes the variable, which is a different case from setting it to an
    // empty string, although both give the default here.
    ScopedEnv env("TESSARA_PORT", c.env);
    EXPECT_EQ(read_server_port(), c.port) << (c.env ? "\"" + *c.env + "\"" : "unset");
  }
}

TEST(DataDir, PortableFolderIsCreatedWithItsParents) {
  TempDir tmp;
  fs::path want = tmp / "a/b/c";
  ScopedEnv env("TESSARA_PORTABLE_DATA", want.string());
  EXPECT_EQ(resolve_data_dir(), want);
  EXPECT_TRUE(fs::is_directory(want));
}

TEST(DataDir, EmptyPortableValueIsTheCurrentFolder) {
  ScopedEnv env("TESSARA_PORTABLE_DATA", "");
  // A value that is set but empty still counts as the portable folder. It gives an empty path, not
  // the default in the user's home.
  EXPECT_EQ(resolve_data_dir(), fs::path());
}

TEST(DataDir, PortableFolderBelowAFileFails) {
  TempDir tmp;
  // A regular file in the middle of the path makes creating the folder fail with ENOTDIR, which is
  // error 20 on Linux and appears as such in the message.
  write_file(tmp / "file", "x");
  ScopedEnv env("TESSARA_PORTABLE_DATA", (tmp / "file/data").string());
  try {
    resolve_data_dir();
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create application storage: Not a directory (os error 20)");
  }
}

TEST(DataDir, DefaultIsHiddenFolderInUserDataHome) {
  TempDir tmp;
  // Stays unset for the whole test, because a set value would decide the folder before the user's
  // data home is looked at.
  ScopedEnv portable("TESSARA_PORTABLE_DATA", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
    EXPECT_EQ(resolve_data_dir(), tmp / "xdg/.tessara");
    EXPECT_TRUE(fs::is_directory(tmp / "xdg/.tessara"));
  }
  {
    // Without XDG_DATA_HOME the folder is built from HOME with .local/share added. The next block
    // removes both, which leaves nothing to build from and must fail.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", (tmp / "home").string());
    EXPECT_EQ(resolve_data_dir(), tmp / "home/.local/share/.tessara");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    try {
      resolve_data_dir();
      FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "User storage directory is unavailable.");
    }
  }
}

TEST(SnapshotRoot, PidAndFreshUuidInRuntimeFolderNotCreated) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
  fs::path a = make_snapshot_root();
  fs::path b = make_snapshot_root();
  // Same process and same runtime folder, so only the UUID can make the two names differ.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), tmp.path());
  std::string prefix = "tessara-svp-snapshots-" + std::to_string(::getpid()) + "-";
  std::string name = a.filename().string();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  std::string uuid = name.substr(prefix.size());
  ASSERT_EQ(uuid.size(), 36u);
  // A UUID in text form has groups of 8, 4, 4, 4 and 12 digits, 36 characters with the dashes. The
  // dashes at 8 and 13 put the version digit at index 14, and 4 means a random UUID.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_FALSE(fs::exists(a));

  ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(make_snapshot_root().parent_path(), fs::path("/tmp"));
}

TEST(FrontendDir, FirstHitWins) {
  TempDir tmp;
  fs::path res = tmp / "res", exe = tmp / "prefix/bin";
  fs::create_directories(exe);
  // Only the executable's folder exists so far and the resource folder does not, so neither can
  // supply a frontend.
  EXPECT_EQ(locate_frontend_dir(res, exe), std::nullopt);
  EXPECT_EQ(locate_frontend_dir(std::nullopt, std::nullopt), std::nullopt);

  // Beside the executable's parent.
  fs::create_directories(tmp / "prefix/frontend/dist");
  EXPECT_EQ(locate_frontend_dir(std::nullopt, exe), tmp / "prefix/frontend/dist");
  // Beside the executable beats its parent; any kind of entry counts there.
  fs::create_directories(exe / "frontend");
  write_file(exe / "frontend/dist", "not a folder");
  EXPECT_EQ(locate_frontend_dir(std::nullopt, exe), exe / "frontend/dist");
  // The resource folder counts only with a regular index.html, not a folder or a link.
  fs::create_directories(res / "frontend/dist/index.html");
  EXPECT_EQ(locate_frontend_dir(res, exe), exe / "frontend/dist");
  fs::remove(res / "frontend/dist/index.html");
  write_file(tmp / "elsewhere.html", "<html>");
  fs::create_symlink(tmp / "elsewhere.html", res / "frontend/dist/index.html");
  EXPECT_EQ(locate_frontend_dir(res, exe), exe / "frontend/dist");
  fs::remove(res / "frontend/dist/index.html");
  write_file(res / "frontend/dist/index.html", "<html>");
  // With a regular index.html the resource folder wins although both folders near the executable
  // still have a match, so it is the first in the order.
  EXPECT_EQ(locate_frontend_dir(res, exe), res / "frontend/dist");
}

TEST(FrontendDir, LogFormOfTheOptionalPath) {
  EXPECT_EQ(debug_optional_path(std::nullopt), "None");
  EXPECT_EQ(debug_optional_path(fs::path("/opt/app/frontend/dist")), "Some(\"/opt/app/frontend/dist\")");
  // Backslashes and quotes are escaped inside the quoted form: the path /a\b/"q" is logged as
  // Some("/a\\b/\"q\"").
  EXPECT_EQ(debug_optional_path(fs::path("/a\\b/\"q\"")), "Some(\"/a\\\\b/\\\"q\\\"\")");
}

TEST(StartupMedia, FlagsAndTheOneCandidate) {
  struct Case {
    std::vector<std::string> args;
    bool svp, mute;
    std::optional<std::string> candidate;
  };
  // A flag is still recognised with trailing slashes or a trailing /. as in --svp// and --mute/.
  // but not with something in front, as in ./--svp or /--mute. The candidate is the first argument
  // that does not begin with a dash, even an empty one; other arguments with a dash, such as -x,
  // are passed over.
  const Case cases[] = {
      {{}, false, false, std::nullopt},
      {{"--svp", "/v/clip.mp4"}, true, false, "/v/clip.mp4"},
      {{"--mute", "--svp/", "clip.mkv"}, true, true, "clip.mkv"},
      {{"--svp//", "--mute/."}, true, true, std::nullopt},
      {{"-x", "/v/a.mp4", "/v/b.mp4"}, false, false, "/v/a.mp4"},
      {{"notes.txt", "/v/a.mp4"}, false, false, "notes.txt"},  // only the first candidate is tried
      {{"", "/v/a.mp4"}, false, false, ""},
      {{"./--svp", "--SVP", "--svpx"}, false, false, "./--svp"},
      {{"/--mute"}, false, false, "/--mute"},
  };
  for (const auto& c : cases) {
    auto r = scan_media_args(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.svp, c.svp) << label;
    EXPECT_EQ(r.mute, c.mute) << label;
    EXPECT_EQ(r.candidate, c.candidate) << label;
  }
}

TEST(FamilyLock, EnabledAndAutoLockRules) {
  struct Case {
    const char* settings;
    bool locked;
  };
  // enabled must be the boolean true, so the string "true" does not lock. auto_lock_on_start works
  // the other way round: only the boolean false prevents the lock, and "no" leaves it on. Settings
  // of another shape, such as an array, give unlocked.
  const Case cases[] = {
      {R"({"family_mode":{"enabled":true}})", true},
      {R"({"family_mode":{"enabled":true,"auto_lock_on_start":false}})", false},
      {R"({"family_mode":{"enabled":true,"auto_lock_on_start":"no"}})", true},
      {R"({"family_mode":{"enabled":"true"}})", false},
      {R"({"family_mode":{"enabled":false,"auto_lock_on_start":true}})", false},
      {R"({"family_mode":true})", false},
      {R"({})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(family_locked_from_settings(core::Json::parse(c.settings)), c.locked) << c.settings;
    TempDir tmp;
    write_file(tmp / "settings.json", c.settings);
    // The same text goes through the file as well, so the parsed form and the form read from disk
    // must agree in every case.
    EXPECT_EQ(read_family_locked(tmp.path()), c.locked) << c.settings;
  }
  TempDir tmp;
  EXPECT_FALSE(read_family_locked(tmp.path()));  // no file
  write_file(tmp / "settings.json", "{not json");
  // A missing file and one that cannot be parsed both give unlocked, without an exception reaching
  // the caller.
  EXPECT_FALSE(read_family_locked(tmp.path()));
}

TEST(WorkerCount, FirstRuleThatYieldsWins) {
  using services::choose_worker_count;
  using SV = std::optional<std::string_view>;
  struct Case {
    SV env, setting;
    std::size_t processors, want;
  };
  // The environment comes first, then the setting, then half the processors but at least 2. Text
  // that is not a number falls through to the next rule, so abc with setting 5 gives 5, while a
  // valid 0 is raised to 1 and ends the search. Halves are rounded down: 7 processors give 3, and
  // 0 processors give the minimum of 2.
  const Case cases[] = {
      {"0", {}, 8, 1},      {"+3", {}, 8, 3},   {"3", "9", 8, 3},     {"abc", {}, 8, 4},
      {"-2", {}, 8, 4},     {" 3", {}, 8, 4},   {"", {}, 8, 4},       {"abc", "5", 8, 5},
      {{}, "0", 8, 1},      {{}, "x", 8, 4},    {{}, "+6", 2, 6},     {{}, {}, 4, 2},
      {{}, {}, 6, 3},       {{}, {}, 8, 4},     {{}, {}, 16, 8},      {{}, {}, 5, 2},
      {{}, {}, 2, 2},       {{}, {}, 0, 2},     {{}, {}, 7, 3},       {"99999999999999999999999", {}, 8, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_worker_count(c.env, c.setting, c.processors), c.want)
        << "env=" << (c.env ? std::string(*c.env) : "unset") << " setting=" << (c.setting ? std::string(*c.setting) : "none")
        << " cpus=" << c.processors;
  }
  // A mistyped huge value is bounded.
  EXPECT_EQ(choose_worker_count("100000", {}, 8), services::kMaxTaskWorkers);
}

}  // namespace
}  // namespace tessara::app
