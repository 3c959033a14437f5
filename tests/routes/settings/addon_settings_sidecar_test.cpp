// The add-on settings routes with real sidecars: the fixture FastAPI app served by Debian's uvicorn
// from a venv, on ports the kernel hands out, and real installs against a loopback package index.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "addons/addon_lifecycle.h"
#include "addons/addon_manager.h"
#include "addons/addon_paths.h"
#include "core/log.h"
#include "core/run_coroutine.h"
#include "core/runtime.h"
#include "settings_fixture.h"
#include "support/pip_index.h"
#include "support/sidecar_fixture.h"

namespace tessara::routes::settings::testing {
namespace {

using core::Json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using K = addons::AddonRunState::Kind;

// Settings routes over an add-on manager that runs the fixture sidecar on free ports.
class SidecarSettingsServer : public SettingsServer {
 public:
  // The base class is complete at this point, so its state can be given a manager rooted in the
  // primary library before the sidecar hooks are set on that manager.
  SidecarSettingsServer() {
    core::log::set_stdout(false);
    runtime_ = std::make_unique<core::Runtime>(2);
    state().addon_manager = std::make_shared<addons::AddonManager>(primary().root);
    // Ports are drawn once per catalogue entry that needs one, so each later lookup for an add-on
    // gives the same number, also after a restart.
    for (const auto& d : addons::addon_catalog())
      if (d.port) ports_[std::string(d.id)] = tessara::testing::free_loopback_port();
    auto& c = manager().sidecar_config();
    // The hook captures its own copy of the map. The manager lives in the base class's state,
    // which outlives ports_, so a reference to the member could be left dangling during teardown.
    auto ports = ports_;
    c.port = [ports](const addons::AddonDescriptor& d) -> std::optional<std::uint16_t> {
      if (!d.port) return std::nullopt;
      // The map was filled under the same d.port condition, so at() finds every catalogue add-on
      // that gets this far; an unknown id would throw.
      return ports.at(std::string(d.id));
    };
    c.sources = &tessara::testing::fixture_sidecar_sources;
    // Short pauses keep the tests quick, while the long limit leaves room for a slow machine. The
    // tagger test lowers the limit for the start it wants to fail.
    c.health_pause = 50ms;
    c.health_limit = 120s;
    // The tagger's inference packages come from an index this machine cannot reach.
    c.reconcile = [](addons::Requirements, fs::path, fs::path) -> asio::awaitable<std::optional<std::string>> {
      co_return std::nullopt;
    };
  }
  // The stop coroutine runs on the runtime's executor, so it has to finish before the runtime is
  // stopped. Exceptions are swallowed because one leaving a destructor would end the whole test
  // program.
  ~SidecarSettingsServer() {
    try {
      run(addons::stop_all_addons_for_exit(manager(), 5s));
    } catch (...) {
    }
    runtime_->stop();
  }

  addons::AddonManager& manager() { return *state().addon_manager; }
  fs::path folder(const std::string& id) const { return addons::addon_dir(primary().root, id); }
  // A venv over Debian's Python, recorded in the run table as an install would.
  void install(const std::string& id) {
    tessara::testing::make_fixture_venv(addons::addon_venv_dir(primary().root, id));
    manager().update_entry(id, [](addons::AddonRunEntry& e) { e.state = addons::AddonRunState::of(K::Installed); });
  }
  // Spawns the coroutine on the runtime's threads and waits for its future on the calling thread.
  // The caller is the test's own thread, so the wait takes no worker away from the coroutine.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(runtime_->executor(), std::move(a), asio::use_future);
    return tessara::testing::await_future(f);
  }
  void start(const std::string& id) { run(addons::start_addon_sidecar(manager(), id)); }
  void stop(const std::string& id) { run(addons::stop_addon(manager(), id, false)); }
  // Gives 0 both when the add-on has no run entry and when its entry holds no process, so tests
  // can use 0 as "nothing is running".
  int pid(const std::string& id) {
    auto e = manager().entry(id);
    return e && e->process ? e->process->child.pid() : 0;
  }
  K kind(const std::string& id) { return addons::addon_status_by_id(manager(), id).kind; }

 private:
  std::unique_ptr<core::Runtime> runtime_;
  std::map<std::string, std::uint16_t> ports_;
};

// The environment a process started with.
std::map<std::string, std::string> process_environment(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> out;
  std::string entry;
  // Entries in environ are separated by NUL bytes, so splitting on them keeps a value that
  // contains a line break whole.
  while (std::getline(in, entry, '\0')) {
    const auto eq = entry.find('=');
    // Only the first '=' separates name from value: "A=b=c" gives A the value "b=c". If the file
    // could not be opened the map stays empty, and looking up a name then yields an empty string.
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// The process id is the evidence throughout: 0 while stopped, unchanged after a refused save, and
// different after an accepted one. The environment of the process then shows which settings it was
// started with.
TEST(AddonSettingsSidecars, AutoTaggerSaveRestartsOnlyARunningTagger) {
  if (!fs::exists(tessara::testing::kPython)) GTEST_SKIP() << "no " << tessara::testing::kPython;
  SidecarSettingsServer s;
  s.install("auto-tagger");

  // Stopped: saved, nothing starts.
  Reply r = s.post("/api/settings/auto-tagger", R"({"model":"eva02-large-v3"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(s.kind("auto-tagger"), K::Installed);
  EXPECT_EQ(s.pid("auto-tagger"), 0);

  s.start("auto-tagger");
  const int first = s.pid("auto-tagger");
  ASSERT_NE(first, 0);
  // The model saved while the add-on was stopped reaches the process at its next start.
  EXPECT_EQ(process_environment(first)["TAGGER_MODEL"], "eva02-large-v3");

  // A refused save leaves the same process running.
  r = s.post("/api/settings/auto-tagger", R"({"model":"vit-v9"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(s.pid("auto-tagger"), first);
  EXPECT_EQ(s.kind("auto-tagger"), K::Running);

  // Running: the answer comes once a new process with the new settings is healthy.
  r = s.post("/api/settings/auto-tagger", R"({"model":"swinv2-v3","general_threshold":0.5})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["model"], "swinv2-v3");
  EXPECT_EQ(s.kind("auto-tagger"), K::Running);
  const int second = s.pid("auto-tagger");
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  auto env = process_environment(second);
  EXPECT_EQ(env["TAGGER_MODEL"], "swinv2-v3");
  EXPECT_TRUE(env["TAGGER_MODEL_DIR"].ends_with("models/tagger/swinv2-v3")) << env["TAGGER_MODEL_DIR"];
  EXPECT_EQ(env["TAGGER_THRESHOLD"], "0.5");
  // Asks the sidecar's own port, so the 200 comes from the new process and not from what the
  // manager has recorded about it.
  EXPECT_EQ(tessara::testing::plain_http(s.manager().sidecar_config().port_of(*addons::find_addon("auto-tagger")).value(),
                                         "GET", "/health")
                .status,
            200);

  // A start that fails: its text as 500, the new settings stay saved.
  tessara::testing::write_file(s.folder("auto-tagger") / "health_mode", "404");
  // Replaces the fixture's 120 s limit, so a sidecar that does not become healthy fails the
  // request after about 2 s.
  s.manager().sidecar_config().health_limit = 2s;
  r = s.post("/api/settings/auto-tagger", R"({"model":"vit-v3"})");
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_FALSE(r.detail().empty());
  EXPECT_NE(s.kind("auto-tagger"), K::Running);
  EXPECT_EQ(s.stored()["auto_tagger"]["model"], "vit-v3");
}

// Takes two add-ons through the states not installed, installed, running and stopped, and asks the
// settings route after each change.
TEST(AddonSettingsSidecars, InstalledAndRunningFlagsFollowTheAddon) {
  if (!fs::exists(tessara::testing::kPython)) GTEST_SKIP() << "no " << tessara::testing::kPython;
  SidecarSettingsServer s;
  // Id and route are kept as a pair because one cannot be built from the other: whisper-subtitles
  // is served under /whisper.
  struct Member {
    const char* id;
    const char* route;
  };
  for (const auto& m : {Member{"svp", "/api/settings/svp"}, Member{"whisper-subtitles", "/api/settings/whisper"}}) {
    // Fetches the status anew on every call, so each expectation sees the state after the step
    // just before it.
    auto status = [&] { return s.get(m.route).json()["status"]; };
    EXPECT_EQ(status()["installed"], false) << m.id;
    s.install(m.id);
    EXPECT_EQ(status()["installed"], true) << m.id;
    EXPECT_EQ(status()["running"], false) << m.id;
    s.start(m.id);
    Json running = status();
    EXPECT_EQ(running["running"], true) << m.id;
    // The two routes do not have to answer the same members. The default equals the expected
    // value, so an absent member passes and a present one must be true; the stopped check below
    // does the same with false.
    EXPECT_EQ(running.value("ready", true), true) << m.id;
    EXPECT_EQ(running.value("faster_whisper_installed", true), true) << m.id;
    s.stop(m.id);
    Json stopped = status();
    EXPECT_EQ(stopped["installed"], true) << m.id;
    EXPECT_EQ(stopped["running"], false) << m.id;
    EXPECT_EQ(stopped.value("ready", false), false) << m.id;
  }
}

TEST(AddonSettingsSidecars, InstallsDeployThroughTheLoopbackIndexAndStartNothing) {
  using namespace tessara::testing;
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  // Declared first and therefore destroyed last: the server, the environment changes and the
  // package index that use this folder are gone before it is removed.
  TempDir tmp;
  const fs::path index = tmp.path() / "index";
  std::string digest = run_ok({kPython, "-c", kBuildWheel, index.string(), "1.0"});
  // Drops the line end after the printed digest, which would otherwise end up inside the lock line
  // built below.
  digest.pop_back();
  std::string port;
  auto index_server = serve_package_index(index, port);
  ASSERT_FALSE(port.empty());
  ScopedEnv env;
  use_package_index(env, port);
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // The folder holds nothing but this link. With path_list set to it below, the manager's search
  // for Python has a single candidate.
  fs::create_symlink(kPython, bin / "python3");

  SidecarSettingsServer s;
  s.manager().python_runtime_config().path_list = bin.string();
  // With a hash in the requirement, pip accepts only the wheel that was just built, not merely one
  // with the same name and version.
  const std::string lock = "tessara-fixture-pkg==1.0 --hash=sha256:" + digest + "\n";
  // Every add-on and lock set gets this one requirement, so each install in the test can be served
  // from the fixture index.
  s.manager().sidecar_config().locks = [lock](std::string_view, addons::LockSet) -> std::optional<std::string> {
    return lock;
  };
  // Taken before the first install and compared at the end: installing add-ons must leave the
  // settings file byte for byte as it was.
  const std::string settings_before = tessara::testing::read_file(s.settings_file());

  Reply r = s.post("/api/settings/whisper/install", "", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  // Comparing the raw text also fixes the order of the members and rules out additional ones.
  EXPECT_EQ(r.body,
            R"({"addon_id":"whisper-subtitles","message":"Whisper addon installed successfully","status":"installed"})");
  EXPECT_EQ(s.get("/api/settings/whisper").json()["status"],
            (Json{{"installed", true}, {"running", false}, {"faster_whisper_installed", true}}));
  EXPECT_NE(s.kind("whisper-subtitles"), K::Running);
  // Installed now: the second call deploys nothing.
  const auto venv_time = fs::last_write_time(addons::addon_venv_dir(s.primary().root, "whisper-subtitles"));
  r = s.post("/api/settings/whisper/install", "", std::nullopt);
  EXPECT_EQ(r.json()["message"], "Whisper addon is already installed");
  EXPECT_EQ(fs::last_write_time(addons::addon_venv_dir(s.primary().root, "whisper-subtitles")), venv_time);

  // Age detection deploys every time and answers the same object; cast answers its own.
  for (int round = 0; round < 2; ++round) {
    r = s.post("/api/settings/age-detection/install", "", std::nullopt);
    ASSERT_EQ(r.status, 200u) << round << r.body;
    EXPECT_EQ(r.body,
              R"({"addon_id":"age-detector","message":"Age detection addon installed successfully","status":"installed"})");
  }
  r = s.post("/api/settings/cast/install", "", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"addon_id":"cast","message":"Cast addon installed successfully","status":"installed"})");
  EXPECT_EQ(s.get("/api/settings/age-detection/status").json()["installed"], true);
  EXPECT_NE(s.kind("age-detector"), K::Running);
  EXPECT_EQ(s.get("/api/settings/cast").json()["status"], (Json{{"installed", true}, {"running", false}}));
  EXPECT_NE(s.kind("cast"), K::Running);
  EXPECT_EQ(tessara::testing::read_file(s.settings_file()), settings_before);
}

// Installing an installed cast add-on deploys its sources again (a changed file is put back) and keeps
// its environment.
TEST(AddonSettingsSidecars, CastInstallDeploysAgainWhenInstalled) {
  if (!fs::exists(tessara::testing::kPython)) GTEST_SKIP() << "no " << tessara::testing::kPython;
  SidecarSettingsServer s;
  s.install("cast");
  const fs::path venv = addons::addon_venv_dir(s.primary().root, "cast");
  const auto venv_time = fs::last_write_time(venv);
  const fs::path app = s.folder("cast") / "app.py";
  // The empty string skips the write, so the first round deploys over the folder as install() left
  // it. The second round first overwrites app.py, which the deploy has to restore.
  for (const char* stale : {"", "edited by hand\n"}) {
    if (*stale) tessara::testing::write_file(app, stale);
    Reply r = s.post("/api/settings/cast/install", "", std::nullopt);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"addon_id":"cast","message":"Cast addon installed successfully","status":"installed"})");
    EXPECT_EQ(tessara::testing::read_file(app), tessara::testing::kFixtureSidecarApp) << "after " << stale;
    EXPECT_EQ(s.kind("cast"), K::Installed);
  }
  // Checked after both rounds, so neither deploy may have recreated the environment.
  EXPECT_EQ(fs::last_write_time(venv), venv_time);
  EXPECT_TRUE(fs::exists(venv / "bin" / "python3"));
}

}  // namespace
}  // namespace tessara::routes::settings::testing
