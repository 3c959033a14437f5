/*
 * Checks how the add-on manager reads its state from disk, resumes add-ons at startup and ends
 * them at exit. Most tests lay out a temporary data folder first and then build an AddonManager on
 * it; the order matters, because the constructor decides what is installed and repairs interrupted
 * LADA activations. Resume tests pass in a recording starter instead of launching sidecars. Exit
 * tests attach real child processes to entries through update_entry and then run
 * stop_all_addons_for_exit. Results are read back from the entries, the folder and the captured
 * log lines.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/run_coroutine.h"
#include "platform/process.h"
#include "addons/addon_manager.h"
#include "addons/addon_resume.h"
#include "addons/addon_lifecycle.h"
#include "support/test_env.h"
#include "addons/lada/lada_fixtures.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessara::testing::read_file;
using tessara::testing::run_coroutine;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using K = AddonRunState::Kind;

constexpr const char* kValidDeployment = tessara::testing::kValidLadaDeployment;

// Comparing whole vectors pins the order as well as the set, so adding or moving an add-on means
// changing this list. Lookup neither folds case nor trims spaces.
TEST(AddonCatalog, NineAddonsInOrderWithExactLookup) {
  std::vector<std::string> ids;
  for (const auto& d : addon_catalog()) ids.emplace_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"auto-tagger", "age-detector", "whisper-subtitles", "cast", "svp", "lada",
                                           "brindle-create", "curation-game", "wd14-sidecar"}));
  EXPECT_EQ(find_addon("Auto-Tagger"), nullptr);
  EXPECT_EQ(find_addon("auto-tagger "), nullptr);
  ASSERT_NE(find_addon("auto-tagger"), nullptr);
  // Holds in both directions: a PythonVenv add-on must have a port, and an add-on of another kind
  // must have none.
  for (const auto& d : addon_catalog())
    EXPECT_EQ(d.port.has_value(), d.installation == AddonInstallation::PythonVenv) << d.id;
}

// Each kind has its own mark of installation: a venv folder for auto-tagger, installed.json for
// curation-game and a loadable deployment.json for lada.
TEST(AddonManager, InstallationFollowsTheKindAndLadaStartsProbing) {
  TempDir tmp;
  fs::create_directories(tmp / "addons/auto-tagger/venv");
  write_file(tmp / "addons/curation-game/installed.json", "{\"installed\":true}\n");
  write_file(tmp / "addons/lada/deployment.json", kValidDeployment);
  // Has to exist before the manager is built, since the configured backend is checked without any
  // later reload.
  write_file(tmp / "settings.json", R"({"lada":{"backend":"xpu"}})");
  fs::create_directories(tmp / "addons/cast");  // a folder without venv: not installed

  AddonManager m(tmp.path());
  EXPECT_EQ(m.entry("auto-tagger")->state.kind, K::Installed);
  EXPECT_EQ(m.entry("curation-game")->state.kind, K::Installed);
  EXPECT_EQ(m.entry("cast")->state.kind, K::NotInstalled);
  EXPECT_EQ(m.entry("wd14-sidecar")->state.kind, K::NotInstalled);
  auto lada = m.entry("lada");
  ASSERT_TRUE(lada && lada->readiness);
  EXPECT_EQ(lada->state.kind, K::Installed);
  // A valid deployment on disk makes LADA installed but not yet ready. The active backend stays
  // empty while the verification is outstanding.
  EXPECT_EQ(lada->readiness->status, LadaReadinessStatus::Probing);
  EXPECT_EQ(lada->readiness->reason, "Scheduling LADA verification for this app session");
  EXPECT_EQ(lada->readiness->configured_backend, LadaBackendPreference::Xpu);
  EXPECT_FALSE(lada->readiness->active_backend);
  EXPECT_FALSE(m.entry("cast")->readiness);
  // An id outside the catalog yields an empty result, unlike a known add-on that is merely not
  // installed.
  EXPECT_FALSE(m.entry("unknown"));
}

TEST(AddonManager, LadaWithoutLoadableDeploymentIsNotInstalled) {
  TempDir tmp;
  // The file exists and is valid JSON, so this covers a deployment rejected for its content rather
  // than one that is absent.
  write_file(tmp / "addons/lada/deployment.json", "{\"addon_version\":\"1\"}");  // lacks keys
  AddonManager m(tmp.path());
  auto lada = m.entry("lada");
  EXPECT_EQ(lada->state.kind, K::NotInstalled);
  EXPECT_EQ(lada->readiness->status, LadaReadinessStatus::NotInstalled);
  EXPECT_EQ(lada->readiness->reason, "Install the LADA add-on to enable video restoration");

  // Verification of a missing bundle says the same.
  auto verified = run_coroutine(verify_lada_deployment(m, std::chrono::seconds(300)));
  EXPECT_EQ(verified.status, LadaReadinessStatus::NotInstalled);
  EXPECT_EQ(verified.reason, "Install the LADA add-on to enable video restoration");
}

// With no active folder and exactly one backup, the constructor moves the backup to addons/lada
// and drops the staging folder. The content "old" is no valid deployment, so recovery goes by the
// folders and not by what they hold.
TEST(LadaRecovery, SingleRollbackCopyIsRestored) {
  TempDir tmp;
  write_file(tmp / "addons/.lada-backup-1/deployment.json", "old");
  write_file(tmp / "addons/.lada-staging-2/partial", "x");
  // Capture starts before the manager is built, because recovery runs, and would log its failure,
  // inside the constructor.
  core::log::Capture cap;
  AddonManager m(tmp.path());
  EXPECT_EQ(read_file(tmp / "addons/lada/deployment.json"), "old");
  EXPECT_FALSE(fs::exists(tmp / "addons/.lada-backup-1"));
  EXPECT_FALSE(fs::exists(tmp / "addons/.lada-staging-2"));
  EXPECT_EQ(cap.count("Failed to recover"), 0u);
}

TEST(LadaRecovery, ActiveDeploymentKeptAndLeftoversRemoved) {
  TempDir tmp;
  write_file(tmp / "addons/lada/deployment.json", "active");
  write_file(tmp / "addons/.lada-backup-a/f", "b");
  // A plain file directly under the staging name, where the other tests use a folder; the clean-up
  // has to remove both forms.
  write_file(tmp / "addons/.lada-staging-b", "a file counts too");
  AddonManager m(tmp.path());
  EXPECT_EQ(read_file(tmp / "addons/lada/deployment.json"), "active");
  EXPECT_FALSE(fs::exists(tmp / "addons/.lada-backup-a"));
  EXPECT_FALSE(fs::exists(tmp / "addons/.lada-staging-b"));
}

// Without an active folder nothing tells which of two backups is the right one. Recovery then
// touches nothing, not even the staging folder, and the failure is logged while the constructor
// still completes.
TEST(LadaRecovery, TwoRollbackCopiesAreLeftAlone) {
  TempDir tmp;
  write_file(tmp / "addons/.lada-backup-1/f", "1");
  write_file(tmp / "addons/.lada-backup-2/f", "2");
  write_file(tmp / "addons/.lada-staging-3/f", "3");
  core::log::Capture cap;
  AddonManager m(tmp.path());
  EXPECT_TRUE(fs::exists(tmp / "addons/.lada-backup-1/f"));
  EXPECT_TRUE(fs::exists(tmp / "addons/.lada-backup-2/f"));
  EXPECT_TRUE(fs::exists(tmp / "addons/.lada-staging-3/f"));
  EXPECT_FALSE(fs::exists(tmp / "addons/lada"));
  EXPECT_EQ(cap.count("[ERROR] [AddonManager] Failed to recover interrupted LADA activation: Multiple LADA rollback "
                      "deployments exist; refusing to discard them"),
            1u);
}

// A starter that records calls and fails for the ids in `failing`.
struct FakeStarter {
  std::vector<std::string> calls;
  std::vector<std::string> failing;
  // The returned starter points back to this object, and its coroutine reads the captured pointer
  // through the closure. Both must therefore outlive the run.
  AddonStarter fn() {
    return [this](AddonManager&, std::string id) -> boost::asio::awaitable<void> {
      // Recorded before the failure check, so an id that fails still shows up in calls.
      calls.push_back(id);
      for (const auto& f : failing)
        if (f == id) throw std::runtime_error("port 18001 is busy");
      co_return;
    };
  }
};

TEST(AddonResume, OnlyInstalledEnabledPythonAddonsAreStarted) {
  TempDir tmp;
  auto addon = [&](const std::string& id, bool venv, const char* state) {
    if (venv) fs::create_directories(tmp / "addons" / id / "venv");
    if (state) write_file(tmp / "addons" / id / "state.json", state);
  };
  // Only the first two qualify. The others drop out one by one: enabled is false, the key is
  // missing, there is no venv, the key appears twice, and curation-game is installed but is no
  // Python add-on.
  addon("auto-tagger", true, R"({"enabled":true,"other":1})");
  addon("age-detector", true, R"({"enabled":true})");
  addon("whisper-subtitles", true, R"({"enabled":false})");
  addon("cast", true, R"({})");
  addon("svp", false, R"({"enabled":true})");
  addon("brindle-create", true, R"({"enabled":true,"enabled":true})");
  write_file(tmp / "addons/curation-game/installed.json", "{}");
  write_file(tmp / "addons/curation-game/state.json", R"({"enabled":true})");

  AddonManager m(tmp.path());
  FakeStarter starter;
  starter.failing = {"age-detector"};
  core::log::Capture cap;
  run_coroutine(resume_enabled_addons(m, starter.fn()));

  // Catalog order. The throw for age-detector does not escape the resume: it becomes a log line,
  // and the closing line counts one started add-on out of two attempts.
  EXPECT_EQ(starter.calls, (std::vector<std::string>{"auto-tagger", "age-detector"}));
  auto lines = cap.lines();
  std::vector<std::string> messages;
  // Cuts the log prefix, which varies, by starting two characters after the first "] [". For
  // example "...[INFO] [AddonManager] Checking" becomes "[AddonManager] Checking".
  for (auto& l : lines) messages.push_back(l.substr(l.find("] [") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "[AddonManager] Checking for previously-enabled addons to resume...",
                          "[AddonManager] Resuming previously-enabled addon 'auto-tagger'",
                          "[AddonManager] Successfully resumed addon 'auto-tagger'",
                          "[AddonManager] Resuming previously-enabled addon 'age-detector'",
                          "[AddonManager] Failed to resume addon 'age-detector': port 18001 is busy",
                          "[AddonManager] Addon resume complete (1 addon(s) started)",
                      }));
  EXPECT_NE(lines.front().find("[tessara_lib::addons::manager][INFO]"), std::string::npos);
  // Unreadable JSON, a number in place of a boolean and an array at the top level all give
  // nullopt, which is distinct from a stored false.
  EXPECT_EQ(parse_addon_enabled("not json"), std::nullopt);
  EXPECT_EQ(parse_addon_enabled(R"({"enabled":1})"), std::nullopt);
  EXPECT_EQ(parse_addon_enabled(R"([true])"), std::nullopt);
}

TEST(AddonResume, InstalledLadaIsVerifiedAfterTheResume) {
  TempDir tmp;
  write_file(tmp / "addons/lada/deployment.json", kValidDeployment);
  AddonManager m(tmp.path());
  FakeStarter starter;
  core::log::Capture cap;
  run_coroutine(resume_enabled_addons(m, starter.fn()));
  // Only the start of the line is compared and the status need only have left Probing, so the test
  // does not depend on which result the verification reaches.
  EXPECT_EQ(cap.count("[AddonManager] LADA startup verification finished with "), 1u);
  EXPECT_NE(m.entry("lada")->readiness->status, LadaReadinessStatus::Probing);
}

// The pid is that of the shell unless the script uses exec, which puts the program in the shell's
// place under the same pid.
platform::Child spawn(const std::string& script) {
  platform::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.stdout_mode = platform::Stdio::Null;
  o.stderr_mode = platform::Stdio::Null;
  return platform::Child::spawn(o);
}

TEST(AddonExit, RunningProcessesAreKilledAndEntriesStopped) {
  TempDir tmp;
  fs::create_directories(tmp / "addons/auto-tagger/venv");
  fs::create_directories(tmp / "addons/cast/venv");
  AddonManager m(tmp.path());
  // The shell waits on a background sleep, so it would not end by itself during the test. The
  // shared pointer kept here lets the test inspect the child after the entry has dropped its own.
  auto child = std::make_shared<AddonProcess>(spawn("sleep 300 & wait"));
  pid_t pid = child->child.pid();
  m.update_entry("auto-tagger", [&](AddonRunEntry& e) {
    e.state = AddonRunState::of(K::Running);
    e.process = child;
  });
  // An entry in an error state with no process; the exit sets it to Stopped as well, whereas svp
  // below keeps NotInstalled.
  m.update_entry("cast", [&](AddonRunEntry& e) { e.state = AddonRunState::error("crashed"); });

  core::log::Capture cap;
  run_coroutine(stop_all_addons_for_exit(m));

  EXPECT_TRUE(child->child.reaped());
  EXPECT_EQ(cap.count("[AddonManager] Killing addon 'auto-tagger' (PID " + std::to_string(pid) + ")"), 1u);
  EXPECT_EQ(cap.count("Timed out"), 0u);
  EXPECT_EQ(m.entry("auto-tagger")->state.kind, K::Stopped);
  EXPECT_EQ(m.entry("auto-tagger")->process, nullptr);
  EXPECT_EQ(m.entry("cast")->state.kind, K::Stopped);
  EXPECT_EQ(m.entry("svp")->state.kind, K::NotInstalled);
  EXPECT_TRUE(m.shutting_down());
  EXPECT_TRUE(m.stop_flag());

  // After the exit's clean-up, starts are refused.
  try {
    // auto-tagger has its venv folder, so the refusal is due to the shutdown and not to a missing
    // installation, as the message confirms.
    run_coroutine(start_addon_sidecar(m, "auto-tagger"));
    FAIL() << "start admitted after shutdown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Application shutdown is in progress");
  }
}

TEST(AddonExit, NothingRunningLogsFirstAndLastLineOnly) {
  TempDir tmp;
  AddonManager m(tmp.path());
  core::log::Capture cap;
  run_coroutine(stop_all_addons_for_exit(m));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[AddonManager] Stopping all running addons..."), std::string::npos);
  EXPECT_NE(lines[1].find("[AddonManager] All addons stopped"), std::string::npos);
}

// A child that a tracer holds cannot be reaped by its parent after the kill until the tracer lets
// go: the exit then meets an add-on that does not end within its wait.
TEST(AddonExit, AChildThatCannotBeReapedIsReportedAndLeftBehind) {
  TempDir tmp;
  AddonManager m(tmp.path());
  // exec makes the pid belong to sleep itself, which is the process the tracer must hold.
  auto child = std::make_shared<AddonProcess>(spawn("exec sleep 300"));
  const fs::path seized = tmp / "seized.txt";
  // The script writes its result under a .part name and renames it, so the polling loop below
  // cannot see a half-written file. It then sleeps to keep its hold on the child.
  write_file(tmp / "tracer.py",
             "import ctypes, os, sys, time\n"
             "libc = ctypes.CDLL(None, use_errno=True)\n"
             "rc = libc.ptrace(0x4206, int(sys.argv[1]), None, None)  # PTRACE_SEIZE; never waits on it\n"
             "open(sys.argv[2] + '.part', 'w').write(str(rc) + ' ' + str(ctypes.get_errno()))\n"
             "os.rename(sys.argv[2] + '.part', sys.argv[2])\n"
             "time.sleep(600)\n");
  auto tracer = spawn("exec /usr/bin/python3 '" + (tmp / "tracer.py").string() + "' " +
                      std::to_string(child->child.pid()) + " '" + seized.string() + "'");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(seized) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(seized)) << "the tracer did not start";
  // The file holds the return code and errno. "0 0" means the child is held; a code of -1 means
  // the system refused, and the test is skipped because the situation cannot be produced.
  if (read_file(seized).rfind("0 ", 0) != 0) GTEST_SKIP() << "ptrace is not allowed here: " << read_file(seized);
  m.update_entry("cast", [&](AddonRunEntry& e) {
    e.state = AddonRunState::of(K::Running);
    e.process = child;
  });

  core::log::Capture cap;
  // The child cannot be reaped while it is held, so the whole wait is used up; 300ms keeps the
  // test short.
  run_coroutine(stop_all_addons_for_exit(m, 300ms));

  EXPECT_EQ(cap.count("[AddonManager] Killing addon 'cast' (PID " + std::to_string(child->child.pid()) + ")"), 1u);
  EXPECT_EQ(cap.count("[AddonManager] Timed out waiting for addon 'cast' to exit"), 1u);
  EXPECT_EQ(cap.count("[AddonManager] All addons stopped"), 1u);
  // The child is still unreaped, yet the entry is Stopped and has let go of its process: one stuck
  // add-on must not hold up the exit.
  EXPECT_FALSE(child->child.reaped());
  EXPECT_EQ(m.entry("cast")->state.kind, K::Stopped);
  EXPECT_EQ(m.entry("cast")->process, nullptr);
  // Ending the tracer releases its hold on the child; otherwise it would sleep on for up to 600
  // seconds.
  tracer.kill_group();
}

TEST(AddonExit, AlreadyEndedChildGetsNoKillLine) {
  TempDir tmp;
  AddonManager m(tmp.path());
  auto child = std::make_shared<AddonProcess>(spawn("exit 0"));
  // Reaped before the exit begins, while the entry still says Running. The exit must look at the
  // process itself, or it would log a kill for a pid that is no longer its child.
  child->child.wait();
  m.update_entry("cast", [&](AddonRunEntry& e) {
    e.state = AddonRunState::of(K::Running);
    e.process = child;
  });
  core::log::Capture cap;
  run_coroutine(stop_all_addons_for_exit(m));
  EXPECT_EQ(cap.count("Killing addon"), 0u);
  EXPECT_EQ(m.entry("cast")->state.kind, K::Stopped);
}

}  // namespace
}  // namespace tessara::addons
