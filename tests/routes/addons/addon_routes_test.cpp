// The /api/addons routes on the real listener, over an add-on manager whose sidecar is the fixture
// FastAPI app in a venv over Debian's Python, started by the start-up resume.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "addons/addon_install.h"
#include "addons/addon_lifecycle.h"
#include "addons/addon_paths.h"
#include "addons/addon_resume.h"
#include "addons/inference_runtime.h"
#include "addons/requirements.h"
#include "core/json.h"
#include "core/log.h"
#include "core/run_coroutine.h"
#include "core/runtime.h"
#include "routes/addons/routes.h"
#include "server/listener.h"
#include "core/app_state.h"
#include "support/lada_bundle.h"
#include "support/pip_index.h"
#include "support/sidecar_fixture.h"
#include "support/tool_fakes.h"
#include "support/test_env.h"
#include "support/program_fixture.h"

namespace tessara::routes::addons {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ta = tessara::addons;
using namespace std::chrono_literals;
using tessara::testing::plain_http;
using tessara::testing::read_file;
using tessara::testing::write_file;
using K = ta::AddonRunState::Kind;

// Runs the real listener on its own two-thread runtime, with an add-on manager whose sidecars come
// from the fixture sources and listen on free loopback ports. Tests reach the same manager two
// ways: over HTTP with post() and get(), and directly through manager(), mostly to force a state
// that would take a long operation to reach. The server works on a data folder owned by the
// caller, so a second instance over the same folder acts as a restart of the program.
class AddonServer {
 public:
  explicit AddonServer(const fs::path& data, ta::LadaOptions lada = ta::production_lada_options()) : data_(data) {
    core::log::set_stdout(false);
    // Add-ons without a port get no entry, so sidecar_port() throws for them (std::map::at)
    // instead of returning a made-up number.
    for (const auto& d : ta::addon_catalog())
      if (d.port) ports_[std::string(d.id)] = tessara::testing::free_loopback_port();
    runtime_ = std::make_unique<core::Runtime>(2);
    state_ = std::make_shared<core::AppState>();
    state_->addon_manager = std::make_shared<ta::AddonManager>(data, std::move(lada));
    auto& c = state_->addon_manager->sidecar_config();
    // The callback gets a copy of the map, so it does not depend on this object's address or
    // lifetime.
    auto ports = ports_;
    c.port = [ports](const ta::AddonDescriptor& d) -> std::optional<std::uint16_t> {
      if (!d.port) return std::nullopt;
      return ports.at(std::string(d.id));
    };
    c.sources = &tessara::testing::fixture_sidecar_sources;
    c.health_pause = 50ms;

    server::ServerConfig cfg;
    // Port 0 lets the system choose a free port; on_listening reports which one it was.
    cfg.port = 0;
    cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
    cfg.router.data_dir = data;
    auto state = state_;
    cfg.router.groups.push_back(
        server::RouteGroupSpec{"/api/addons", [state](server::RouteGroup& g) { register_addon_routes(g, state); }});
    // Shared ownership, because the listener's callback holds it beyond the end of this
    // constructor.
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
    cfg.on_listening = [bound](std::uint16_t p) { bound->store(p); };
    // Taken before cfg is moved into the server; afterwards cfg.server_ready can no longer be
    // relied on.
    auto ready = cfg.server_ready;
    server::spawn_serve_http(runtime_->executor(), std::move(cfg));
    // The outcome of the wait is judged by reading the flag again on the next line, so a server
    // that is not up within two minutes makes the constructor throw and the test never talks to
    // port 0.
    tessara::testing::eventually([&] { return ready->load(); }, 2min, 10ms);
    if (!ready->load()) throw std::runtime_error("the test server did not start");
    port_ = bound->load();
  }
  // The add-ons must be stopped while the runtime still runs, since exit() executes its coroutine
  // there. Stopping the runtime first would leave nothing to carry that coroutine out.
  ~AddonServer() {
    exit();
    runtime_->stop();
  }

  ta::AddonManager& manager() { return *state_->addon_manager; }
  std::uint16_t sidecar_port(const std::string& id) const { return ports_.at(id); }
  tessara::testing::PlainReply post(const std::string& target, const std::string& content_type = {},
                                    const std::string& body = {}) const {
    // An install builds a virtual environment and runs pip: minutes on a loaded machine.
    return plain_http(port_, "POST", target, content_type, body, std::chrono::seconds(240));
  }
  tessara::testing::PlainReply get(const std::string& target) const { return plain_http(port_, "GET", target); }

  // Runs a coroutine on the server's own executor and blocks the calling thread until it is done.
  // Call it from the test's thread: on a runtime thread it would hold up one of the two threads
  // that the coroutine and the server need.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(runtime_->executor(), std::move(a), asio::use_future);
    return tessara::testing::await_future(f);
  }
  // What the program's exit does to the add-ons (state.json is left as it is).
  void exit() {
    if (exited_) return;
    // Set before the stop runs, so that if the stop throws, the destructor does not try it a
    // second time.
    exited_ = true;
    run(ta::stop_all_addons_for_exit(manager(), 5s));
  }

 private:
  fs::path data_;
  // Written only in the constructor. The port callback works on its own copy, so a later change
  // here would not reach the manager.
  std::map<std::string, std::uint16_t> ports_;
  std::unique_ptr<core::Runtime> runtime_;
  // Shared with the route group callback, which keeps the state alive as long as the server
  // configuration holds it.
  std::shared_ptr<core::AppState> state_;
  std::uint16_t port_ = 0;
  bool exited_ = false;
};

// The error text of a JSON reply, or an empty string when the object has no "detail". It parses
// the body, so it is not meant for replies in plain text.
std::string detail(const tessara::testing::PlainReply& r) { return core::Json::parse(r.body).value("detail", ""); }

// Follows the enabled flag in state.json through two server lifetimes: the program's exit keeps it
// true, so the next server resumes the add-on, while a stop over HTTP writes false. The venv and
// state.json are put in place by hand, which spares the test a real install.
TEST(AddonRoutes, ResumedSidecarStopsOverHttpAndComesBackWhenEnabled) {
  tessara::testing::TempDir tmp;
  const fs::path data = tmp.path();
  tessara::testing::make_fixture_venv(ta::addon_venv_dir(data, "cast"));
  write_file(ta::addon_state_path(data, "cast"), R"({"enabled": true})");
  core::log::Capture cap;

  // The first run resumes it; its exit leaves state.json enabled.
  {
    // The inner scope matters: its end runs the destructor, so the first sidecar is stopped before
    // the second server starts its own.
    AddonServer first(data);
    first.run(ta::resume_enabled_addons(first.manager()));
    EXPECT_EQ(cap.count("[AddonManager] Successfully resumed addon 'cast'"), 1u);
    EXPECT_EQ(cap.count("[AddonManager] Addon resume complete (1 addon(s) started)"), 1u);
    EXPECT_EQ(plain_http(first.sidecar_port("cast"), "GET", "/health").status, 200);
    // The test wrote this file on one line, so the indented text shows that the resume saved the
    // state again, still enabled.
    EXPECT_EQ(read_file(ta::addon_state_path(data, "cast")), "{\n  \"enabled\": true\n}");
  }

  // A new state over the same data folder resumes it again.
  AddonServer s(data);
  s.run(ta::resume_enabled_addons(s.manager()));
  ASSERT_EQ(ta::addon_status_by_id(s.manager(), "cast"), ta::AddonRunState::of(K::Running));
  const std::uint16_t port = s.sidecar_port("cast");
  ASSERT_EQ(plain_http(port, "GET", "/health").status, 200);
  // Read before the stop, while the entry still has its process. The pid also serves as the
  // process group's id further down.
  const int pid = s.manager().entry("cast")->process->child.pid();
  const int grandchild = core::Json::parse(plain_http(port, "GET", "/spawn").body)["pid"].get<int>();
  // Signal 0 delivers nothing and only checks that the pid exists, so the later check for an empty
  // group does not pass merely because no grandchild was ever started.
  ASSERT_EQ(::kill(grandchild, 0), 0);

  auto r = s.post("/api/addons/cast/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"addon_id":"cast","status":"stopped"})");
  // Polled, because killed processes may take a moment to disappear from the group.
  EXPECT_TRUE(tessara::testing::eventually([&] { return tessara::testing::live_group_members(pid).empty(); }, 2min, 10ms))
      << "group " << pid << " still has processes";
  // Status 0 stands for no HTTP reply at all: nothing answers on the sidecar's port any more.
  EXPECT_EQ(plain_http(port, "GET", "/health").status, 0);
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "cast"), ta::AddonRunState::of(K::Installed));
  EXPECT_EQ(read_file(ta::addon_state_path(data, "cast")), "{\n  \"enabled\": false\n}");

  // Again: the same answer, nothing to kill.
  auto again = s.post("/api/addons/cast/stop");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"addon_id":"cast","status":"stopped"})");
  // The capture was opened before the first server, so a count of one also says that neither that
  // server's exit nor the repeated stop logged this line.
  EXPECT_EQ(cap.count("[AddonManager] Stopping addon 'cast' (PID"), 1u);
}

// Covers the requests that are turned away without any sidecar running. No add-on is installed
// here; the one state that matters is set by hand.
TEST(AddonRoutes, StopRefusalsAndTheProbe) {
  tessara::testing::TempDir tmp;
  AddonServer s(tmp.path());
  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  // A refused stop is a 500 whose text wraps the reason, even for an unknown id, while a refused
  // probe is a plain 400. The probe gives an unknown id the same answer as a known add-on that has
  // no probe.
  const std::vector<Case> cases = {
      {"/api/addons/lada/stop", 500,
       "Failed to stop addon 'lada': Addon 'lada' is stopped with its owned playback session"},
      {"/api/addons/nope/stop", 500, "Failed to stop addon 'nope': Unknown addon: nope"},
      {"/api/addons/curation-game/stop", 500,
       "Failed to stop addon 'curation-game': Addon 'curation-game' does not require a sidecar"},
      {"/api/addons/auto-tagger/probe", 400, "Addon 'auto-tagger' does not expose a managed runtime probe"},
      {"/api/addons/nope/probe", 400, "Addon 'nope' does not expose a managed runtime probe"},
  };
  for (const auto& c : cases) {
    auto r = s.post(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(detail(r), c.detail) << c.target;
  }

  // Only the recorded state changes; no repair is running. The refusal therefore rests on the
  // state alone.
  s.manager().update_entry("cast", [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::of(K::Repairing); });
  auto repairing = s.post("/api/addons/cast/stop");
  EXPECT_EQ(repairing.status, 500);
  EXPECT_EQ(detail(repairing), "Failed to stop addon 'cast': Addon 'cast' is being repaired");

  // Without a deployment the restoration add-on reports that it is not installed.
  auto probe = s.post("/api/addons/lada/probe");
  EXPECT_EQ(probe.status, 200);
  // Compared as text, which also pins the key order and the fact that absent values are sent as
  // null instead of being left out.
  EXPECT_EQ(probe.body, core::dump_compact(core::Json{
                            {"readiness",
                             {{"active_backend", nullptr},
                              {"configured_backend", "auto"},
                              {"probe_evidence", nullptr},
                              {"reason", "Install the LADA add-on to enable video restoration"},
                              {"status", "not_installed"}}}}));
}

// A deployment made by the install steps from package archives, probed over HTTP.
TEST(AddonRoutes, InstalledRestorationBundleProbesReady) {
  tessara::testing::TempDir tmp;
  const fs::path data = tmp.path();
  tessara::testing::LadaBundle bundle;
  // deploy() returns an error text on failure, so nullopt is the success case.
  ASSERT_EQ(bundle.deploy(data), std::nullopt);
  // Both servers in this test get the same options, so the second one judges the deployment by the
  // same bundle as the first.
  ta::LadaOptions options{bundle.root, std::nullopt, {}, false, {}};
  core::log::Capture cap;
  {
    AddonServer s(data, options);
    auto probe = s.post("/api/addons/lada/probe");
    ASSERT_EQ(probe.status, 200) << probe.body;
    const auto readiness = core::Json::parse(probe.body)["readiness"];
    EXPECT_EQ(readiness["status"], "ready") << probe.body;
    EXPECT_EQ(readiness["active_backend"], "cuda");
    EXPECT_EQ(readiness["probe_evidence"]["backend_evidence"]["tensor_operation"], true);
    const std::string list = s.get("/api/addons").body;
    const auto records = core::Json::parse(list)["addons"];
    bool listed = false;
    // The listing must carry the very readiness object that the probe returned. Parsed values are
    // compared, so formatting plays no part.
    for (const auto& a : records)
      if (a.value("id", "") == "lada") listed = a["readiness"] == readiness;
    EXPECT_TRUE(listed) << list;

    // While one probe runs (held by its program), a second is turned away at once.
    write_file(data / "addons/lada/hold", "");
    // Needs its own thread, because post() blocks until the reply arrives and this reply is held
    // back.
    auto first = std::async(std::launch::async, [&] { return s.post("/api/addons/lada/probe"); });
    // Waits up to 30 seconds (3000 rounds of 10 ms) for the first probe to take the lock. Without
    // this the second request could get there first and become the held one.
    for (int i = 0; i < 3000 && !s.manager().operation_lock().is_locked(); ++i) std::this_thread::sleep_for(10ms);
    auto second = s.post("/api/addons/lada/probe");
    // Being turned away is not an HTTP error here: the reply is a readiness record with the status
    // "probing".
    EXPECT_EQ(core::Json::parse(second.body)["readiness"]["status"], "probing");
    EXPECT_EQ(core::Json::parse(second.body)["readiness"]["reason"], "Another LADA operation is already in progress");
    // Has to come before first.get(), which would otherwise wait for a probe that nothing lets go.
    write_file(data / "addons/lada/release", "");
    EXPECT_EQ(core::Json::parse(first.get().body)["readiness"]["status"], "ready");
    // Removed so that the start-up verification below does not meet the hold file.
    fs::remove(data / "addons/lada/hold");

    auto cast = s.post("/api/addons/cast/probe");
    EXPECT_EQ(cast.status, 400);
    EXPECT_EQ(detail(cast), "Addon 'cast' does not expose a managed runtime probe");
  }
  // A new state over the same data folder verifies the deployment at start-up.
  AddonServer next(data, options);
  next.run(ta::resume_enabled_addons(next.manager()));
  // The first server never ran the resume, so the single line comes from the second one, although
  // the capture covers both.
  EXPECT_EQ(cap.count("[AddonManager] LADA startup verification finished with Ready"), 1u);
}

// Checks the conversion alone, without a server. The reason is left unset to show that it becomes
// null, the enum values turn into lower-case words, and the evidence is passed through unchanged.
TEST(AddonRoutes, ReadinessJsonForms) {
  ta::LadaReadiness r;
  r.status = ta::LadaReadinessStatus::RuntimeFailure;
  r.configured_backend = ta::LadaBackendPreference::Xpu;
  r.active_backend = ta::LadaBackend::Cuda;
  r.probe_evidence = core::Json{{"gpu", "x"}};
  EXPECT_EQ(core::dump_compact(readiness_json(r)),
            R"({"active_backend":"cuda","configured_backend":"xpu","probe_evidence":{"gpu":"x"},"reason":null,"status":"runtime_failure"})");
}

// Object keys of a JSON text in the order written, at every level.
void expect_sorted_keys(const core::OrderedJson& v, const std::string& where) {
  // The caller must parse into OrderedJson, which keeps the order of the text. A plain Json object
  // sorts its keys, so the check could never fail on it.
  if (v.is_object()) {
    std::string previous;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The flag, not an empty previous key, marks the start, so an object whose first key is the
      // empty string would not be reported.
      if (!first) {
        EXPECT_LT(previous, it.key()) << where;
      }
      previous = it.key();
      first = false;
      // The path grows with the depth, to name the failing object: "list" becomes "list.addons",
      // then "list.addons[]" for an element and "list.addons[].readiness" for the object inside
      // it.
      expect_sorted_keys(it.value(), where + "." + it.key());
    }
  } else if (v.is_array()) {
    for (const auto& e : v) expect_sorted_keys(e, where + "[]");
  }
}

// Checks the listing record by record and then the single-record route. States and progress are
// written into the manager by hand, so no download or install takes place.
TEST(AddonRoutes, ListAndSingleStatusRecords) {
  tessara::testing::TempDir tmp;
  AddonServer s(tmp.path());
  s.manager().update_entry("lada", [](ta::AddonRunEntry& e) {
    e.state = ta::AddonRunState::of(K::Repairing);
    // 5 of 10 bytes with no package name; the record below must show these numbers and a null
    // package.
    e.installation_progress = ta::InstallationProgress{ta::InstallationProgress::Stage::Downloading, 5, 10, {}};
  });

  auto list = s.get("/api/addons");
  ASSERT_EQ(list.status, 200);
  expect_sorted_keys(core::OrderedJson::parse(list.body), "list");
  const core::Json records = core::Json::parse(list.body).at("addons");
  // An ASSERT, because the loop and the fixed indexes below read up to records[8].
  ASSERT_EQ(records.size(), 9u);
  // The listing's order is part of the contract, so each record is compared by position and not
  // looked up by id.
  const std::vector<std::string> order = {"auto-tagger", "age-detector", "whisper-subtitles",
                                          "cast",        "svp",          "lada",
                                          "brindle-create", "curation-game", "wd14-sidecar"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const core::Json& r = records[i];
    const std::string& id = order[i];
    EXPECT_EQ(r["id"], id);
    // These three have no port and, in step with that, must not claim to need a start. For lada
    // this holds although its runtime is a sidecar.
    const bool portless = id == "lada" || id == "curation-game" || id == "wd14-sidecar";
    EXPECT_EQ(r["port"].is_null(), portless) << id;
    EXPECT_EQ(r.contains("license"), id == "lada") << id;
    EXPECT_EQ(r.contains("source_url"), id == "lada") << id;
    EXPECT_EQ(r.contains("readiness"), id == "lada") << id;
    EXPECT_EQ(r.contains("installation_progress"), id == "lada") << id;
    EXPECT_EQ(r["requires_start"], !portless) << id;
    // Holds for lada too: the state "repairing" set above does not make it count as installed.
    EXPECT_EQ(r["installed"], false) << id;
    // lada is left out because its state was changed above; its status is checked on its own
    // below.
    if (id != "lada") {
      EXPECT_EQ(r["status"], "not_installed") << id;
    }
  }
  // Position 5 is lada and position 7, used further down, is curation-game, as in the order list.
  const core::Json& lada = records[5];
  EXPECT_EQ(lada["installation"], "managed_bundle");
  EXPECT_EQ(lada["runtime"], "sidecar");
  EXPECT_EQ(lada["license"], "AGPL-3.0-only");
  EXPECT_EQ(lada["status"], "repairing");
  EXPECT_EQ(lada["installation_progress"],
            (core::Json{{"completed_bytes", 5}, {"package", nullptr}, {"stage", "downloading"}, {"total_bytes", 10}}));
  EXPECT_EQ(records[7]["runtime"], "builtin");
  EXPECT_EQ(records[7]["installation"], "builtin");
  EXPECT_EQ(records[7]["name"], "Curation Game");

  // The single record, and a failed state change shows as an error object.
  s.manager().update_entry("cast", [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::error("Internal error: x"); });
  auto one = s.get("/api/addons/cast");
  ASSERT_EQ(one.status, 200);
  expect_sorted_keys(core::OrderedJson::parse(one.body), "one");
  const core::Json j = core::Json::parse(one.body);
  // Other states are sent as a plain string such as "repairing"; an error is an object with its
  // message. Clients have to expect both forms.
  EXPECT_EQ(j["status"], (core::Json{{"error", "Internal error: x"}}));
  EXPECT_EQ(j["addon"]["status"], j["status"]);
  EXPECT_EQ(j["addon"]["name"], "Chromecast/DLNA");

  // Ids are matched exactly: "auto-tagger" exists, but another spelling of its case is a 404.
  auto wrong_case = s.get("/api/addons/Auto-Tagger");
  EXPECT_EQ(wrong_case.status, 404);
  EXPECT_EQ(detail(wrong_case), "Addon 'Auto-Tagger' not found");
}

// Installs that need neither Python nor a download: a built-in add-on is only a marker file in its
// folder. The second half uninstalls add-ons whose folders the test fills with dummy files.
TEST(AddonRoutes, BuiltinInstallAndUninstall) {
  tessara::testing::TempDir tmp;
  AddonServer s(tmp.path());
  auto installed = s.post("/api/addons/curation-game/install");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, R"({"addon_id":"curation-game","status":"installed"})");
  EXPECT_EQ(read_file(ta::addon_install_marker_path(tmp.path(), "curation-game")), "{\"installed\":true}\n");
  auto one = core::Json::parse(s.get("/api/addons/curation-game").body);
  EXPECT_EQ(one["addon"]["installed"], true);
  EXPECT_EQ(one["status"], "installed");

  // Opened after the first install, so the count below belongs to the repeated one, which succeeds
  // without doing the work again.
  core::log::Capture cap;
  EXPECT_EQ(s.post("/api/addons/curation-game/install").status, 200);
  EXPECT_EQ(cap.count("[AddonManager] Addon 'curation-game' already installed"), 1u);

  auto removed = s.post("/api/addons/curation-game/uninstall");
  EXPECT_EQ(removed.body, R"({"addon_id":"curation-game","status":"uninstalled"})");
  // The whole folder goes, not just the marker, and the status falls back to "not_installed".
  EXPECT_FALSE(fs::exists(ta::addon_dir(tmp.path(), "curation-game")));
  EXPECT_EQ(core::Json::parse(s.get("/api/addons/curation-game").body)["status"], "not_installed");
  EXPECT_EQ(cap.count("[AddonManager] Addon 'curation-game' uninstalled"), 1u);

  // A Python add-on that is not running: the stop finds nothing and the folder goes.
  write_file(ta::addon_venv_dir(tmp.path(), "cast") / "marker", "x");
  // Files placed by hand do not change the manager's state, so it is set to match them.
  s.manager().update_entry("cast", [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::of(K::Installed); });
  EXPECT_EQ(s.post("/api/addons/cast/uninstall").status, 200);
  EXPECT_FALSE(fs::exists(ta::addon_dir(tmp.path(), "cast")));
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "cast"), ta::AddonRunState::of(K::NotInstalled));

  // The restoration add-on's uninstall also clears its staging and backup leftovers.
  const fs::path addons = tmp.path() / "addons";
  // Two names with the staging and backup prefixes, the deployment itself, and two near misses
  // that share only part of the name and must survive.
  for (const char* name : {".lada-staging-a1", ".lada-backup-b2", "lada", ".lada-other", "cast-keep"})
    write_file(addons / name / "f", "x");
  EXPECT_EQ(s.post("/api/addons/lada/uninstall").status, 200);
  EXPECT_FALSE(fs::exists(addons / ".lada-staging-a1"));
  EXPECT_FALSE(fs::exists(addons / ".lada-backup-b2"));
  EXPECT_FALSE(fs::exists(addons / "lada"));
  EXPECT_TRUE(fs::exists(addons / ".lada-other" / "f"));
  EXPECT_TRUE(fs::exists(addons / "cast-keep" / "f"));
  EXPECT_EQ(core::Json::parse(s.get("/api/addons/lada").body)["addon"]["readiness"]["reason"],
            "Install the LADA add-on to enable video restoration");
}

// Goes through the requests that must be refused, then the failures that are recorded, and last
// the lock and the cancel flag. The order matters: the table expects no restoration install to be
// in progress, and that is only faked after it.
TEST(AddonRoutes, ChangeStartAndCancelRefusals) {
  tessara::testing::TempDir tmp;
  AddonServer s(tmp.path());
  // Stays in this state for the whole test; a check after the table makes sure that the refused
  // requests did not alter it.
  s.manager().update_entry("age-detector", [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::of(K::Repairing); });
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string json = "application/json";
  // The rows also pin which check wins. For lada the licence comes first: no body, or a false
  // value, is a 400, and only an accepted licence reaches the error about this build. An unknown
  // field is ignored. A wrong content type is a 415, broken JSON a 400 and a repeated field a 422.
  const std::vector<Case> cases = {
      {"/api/addons/nope/install", "", "", 404, "Addon 'nope' not found"},
      {"/api/addons/nope/uninstall", "", "", 404, "Addon 'nope' not found"},
      {"/api/addons/nope/update", "", "", 500, "No state for addon 'nope'"},
      {"/api/addons/age-detector/install", "", "", 500, "Addon 'age-detector' is already changing state"},
      {"/api/addons/age-detector/uninstall", "", "", 500, "Addon 'age-detector' is already changing state"},
      {"/api/addons/lada/install", "", "", 400, "You must accept AGPL-3.0-only before installing LADA"},
      {"/api/addons/lada/update", json, R"({"accepted_license":false})", 400,
       "You must accept AGPL-3.0-only before installing LADA"},
      {"/api/addons/lada/install", json, R"({"accepted_license":true,"other":1})", 500,
       "Failed to install addon 'lada': LADA installation is not available in this build"},
      {"/api/addons/lada/update", json, R"({"accepted_license":true})", 500,
       "Failed to repair addon 'lada': LADA installation is not available in this build"},
      {"/api/addons/lada/install", "text/plain", "{}", 415, ""},
      {"/api/addons/lada/install", json, "{", 400, ""},
      {"/api/addons/lada/install", json, R"({"accepted_license":true,"accepted_license":true})", 422, ""},
      {"/api/addons/curation-game/start", "", "", 500,
       "Failed to start addon 'curation-game': Addon 'curation-game' does not require a sidecar"},
      {"/api/addons/cast/start", "", "", 500, "Failed to start addon 'cast': Addon 'cast' is not installed"},
      {"/api/addons/age-detector/start", "", "", 500,
       "Failed to start addon 'age-detector': Addon 'age-detector' is already changing state"},
      {"/api/addons/cast/install/cancel", "", "", 400,
       "Addon 'cast' does not expose a cancellable managed installer"},
      {"/api/addons/lada/install/cancel", "", "", 400, "No LADA installation is in progress"},
  };
  for (const auto& c : cases) {
    auto r = s.post(c.target, c.content_type, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    // An empty text means that only the status is checked. Calling detail() there would fail on
    // the 415 row, whose body is plain text and not JSON.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.target << " " << c.body;
    }
  }
  // The body reader's own texts.
  EXPECT_EQ(s.post("/api/addons/lada/install", "text/plain", "{}").body,
            "Expected request with `Content-Type: application/json`");
  // Only part of the text is compared, because the message holds more than the words that matter
  // here.
  EXPECT_NE(s.post("/api/addons/lada/install", json, R"({"accepted_license":true,"accepted_license":true})")
                .body.find("duplicate field `accepted_license`"),
            std::string::npos);
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "age-detector"), ta::AddonRunState::of(K::Repairing));

  // A repair of a built-in add-on fails in the job and is recorded.
  auto update = s.post("/api/addons/wd14-sidecar/update");
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(detail(update), "Failed to repair addon 'wd14-sidecar': Addon 'wd14-sidecar' does not require a sidecar");
  // Unlike the refusals above, which leave the state alone, a job that started and failed becomes
  // the add-on's error, with "Internal error: " before the text of the reply.
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "wd14-sidecar"),
            ta::AddonRunState::error(
                "Internal error: Failed to repair addon 'wd14-sidecar': Addon 'wd14-sidecar' does not require a sidecar"));

  // A restoration operation holding the lock refuses a second one at once.
  {
    // Held by this block only. The install at the end of the test needs the lock free again.
    auto held = s.manager().operation_lock().try_lock();
    ASSERT_TRUE(held.owns_lock());
    auto busy = s.post("/api/addons/lada/install", json, R"({"accepted_license":true})");
    EXPECT_EQ(detail(busy), "Failed to install addon 'lada': Another LADA operation is already in progress");
  }

  // While an install is under way the cancel is taken and raises the flag.
  s.manager().update_entry("lada", [](ta::AddonRunEntry& e) { e.installation_progress = ta::InstallationProgress{}; });
  // The table got a 400 for this same request; the progress entry added just above is what makes
  // the difference.
  auto cancel = s.post("/api/addons/lada/install/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, R"({"addon_id":"lada","status":"cancelling"})");
  EXPECT_TRUE(s.manager().restoration_cancel_flag().load());
  // The next operation clears it as soon as it holds the lock.
  s.post("/api/addons/lada/install", json, R"({"accepted_license":true})");
  // That install fails in this build, yet the flag is down: it is cleared before the work begins,
  // so an old cancel cannot stop a later operation.
  EXPECT_FALSE(s.manager().restoration_cancel_flag().load());
}

// A real install: Debian's python3 found on the search path, a venv, pip against a loopback index
// with a lock for a wheel built here, the carried sources; then a wrong digest, two installs at
// once, a reinstall of the running add-on and the uninstall.
TEST(AddonRoutes, RealPythonInstall) {
  using namespace tessara::testing;
  // Skipped, not failed, on machines without this interpreter.
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  TempDir tmp;
  const fs::path index = tmp / "index";
  std::string digest = run_ok({kPython, "-c", kBuildWheel, index.string(), "1.0"});
  // The program's output ends in a newline, which would otherwise end up inside the lock line
  // after the digest.
  digest.pop_back();
  std::string port;
  // The call fills in port. The returned object must stay in scope, since pip fetches from this
  // process throughout the test.
  auto server = serve_package_index(index, port);
  ASSERT_FALSE(port.empty());
  ScopedEnv env;
  use_package_index(env, port);
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  // The folder holds nothing but this link, so the search for an interpreter cannot pick up
  // another one from the machine.
  fs::create_symlink(kPython, bin / "python3");

  const fs::path data = tmp / "data";
  AddonServer s(data);
  s.manager().python_runtime_config().path_list = bin.string();
  std::string lock = "tessara-fixture-pkg==1.0 --hash=sha256:" + digest + "\n";
  // Guards seen and hold, which the lock provider uses while the test's thread reads them. The
  // lock text is not covered: it is changed only between installs, when no provider call is
  // running.
  std::mutex mu;
  std::vector<ta::AddonRunState> seen;
  std::promise<void> hold_release;
  std::shared_future<void> hold;  // set: the lock provider waits for it
  // The provider is called from inside an install, which makes it the test's window into one: it
  // notes the add-on's state at that moment and, when hold is set, keeps the install waiting
  // there.
  s.manager().sidecar_config().locks = [&](std::string_view id, ta::LockSet) -> std::optional<std::string> {
    std::unique_lock lk(mu);
    seen.push_back(ta::addon_status_by_id(s.manager(), id));
    // The future is copied under the mutex and waited on after the unlock. Waiting with the mutex
    // held would block the test's thread, which has to read seen before it releases the install.
    auto wait = hold;
    lk.unlock();
    // A default-made future is not valid, so installs pass straight through until hold is set.
    if (wait.valid()) wait.wait();
    return lock;
  };

  core::log::Capture cap;
  auto installed = s.post("/api/addons/cast/install");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, R"({"addon_id":"cast","status":"installed"})");
  ASSERT_EQ(seen.size(), 1u);
  // While the install runs, the add-on is in the same state as during a repair; this is what makes
  // a second install refusable.
  EXPECT_EQ(seen[0], ta::AddonRunState::of(K::Repairing));
  const fs::path venv = ta::addon_venv_dir(data, "cast");
  // Importing the package with the environment's own interpreter shows that pip installed it
  // there, not merely that pip reported success.
  EXPECT_EQ(run_ok({ta::venv_python_path(venv).string(), "-c", "import tessara_fixture_pkg as p; print(p.VALUE)"}),
            "1.0\n");
  EXPECT_EQ(read_file(ta::addon_dir(data, "cast") / "app.py"), tessara::testing::kFixtureSidecarApp);
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "cast"), ta::AddonRunState::of(K::Installed));
  EXPECT_EQ(cap.count("[Addon] Creating venv at "), 1u);
  EXPECT_EQ(cap.count("[AddonManager] Addon 'cast' installed successfully"), 1u);

  // A lock whose digest differs: nothing is installed, and nothing is left of the first install
  // (not the lock handed to pip either), so the add-on is not installed again.
  lock = "tessara-fixture-pkg==1.0 --hash=sha256:" + std::string(64, '0') + "\n";
  auto bad = s.post("/api/addons/svp/install");
  EXPECT_EQ(bad.status, 500);
  // rfind with start 0 can match only at the beginning, so this is a prefix test. What follows is
  // pip's own output, which varies.
  EXPECT_EQ(detail(bad).rfind("Failed to install addon 'svp': pip install failed: ", 0), 0u) << bad.body;
  EXPECT_FALSE(fs::exists(ta::addon_dir(data, "svp")));
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "svp"), ta::AddonRunState::of(K::NotInstalled));
  // Over a folder that holds something else, the same failure is the add-on's error, and the
  // folder stays as it was.
  write_file(ta::addon_dir(data, "svp") / "notes.txt", "mine");
  auto again_bad = s.post("/api/addons/svp/install");
  EXPECT_EQ(again_bad.status, 500);
  EXPECT_FALSE(fs::exists(ta::addon_venv_dir(data, "svp")));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(ta::addon_dir(data, "svp"))) kept.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  // The environment is gone, while the lock handed to pip stays beside the file that was there
  // before.
  EXPECT_EQ(kept, (std::vector<std::string>{"notes.txt", "requirements.lock"}));
  const auto svp = ta::addon_status_by_id(s.manager(), "svp");
  EXPECT_EQ(svp.kind, K::Error);
  // The stored message is the reply's text with a prefix, so the list later shows the same reason
  // the caller was given.
  EXPECT_EQ(svp.message, "Internal error: " + detail(again_bad));

  // Two installs at once: the second is refused while the first waits inside its install.
  lock = "tessara-fixture-pkg==1.0 --hash=sha256:" + digest + "\n";
  {
    std::lock_guard lk(mu);
    hold = hold_release.get_future().share();
    // Emptied so that a new entry can only mean that the install started below has reached the
    // provider.
    seen.clear();
  }
  auto first = std::async(std::launch::async, [&] { return s.post("/api/addons/age-detector/install"); });
  // Waits up to 30 seconds for the first install to arrive in the provider. Sending the second one
  // earlier would leave it to chance which of the two is refused.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lk(mu);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  auto second = s.post("/api/addons/age-detector/install");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(detail(second), "Addon 'age-detector' is already changing state");
  // Must come before first.get(): the first install is still waiting on this promise and could not
  // answer.
  hold_release.set_value();
  EXPECT_EQ(first.get().status, 200);
  {
    std::lock_guard lk(mu);
    // Back to an invalid future, so later provider calls do not wait.
    hold = {};
  }

  // Installing the running add-on stops it, installs, and starts it again before answering.
  tessara::testing::make_fixture_venv(ta::addon_venv_dir(data, "whisper-subtitles"));
  // The fixture venv and this state take the place of a real install, so that the start below is
  // accepted.
  s.manager().update_entry("whisper-subtitles",
                           [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::of(K::Installed); });
  ASSERT_EQ(s.post("/api/addons/whisper-subtitles/start").status, 200);
  // Kept to tell a restarted sidecar from one that was never stopped; both would be running and
  // answer the health check.
  const int before = s.manager().entry("whisper-subtitles")->process->child.pid();
  auto again = s.post("/api/addons/whisper-subtitles/install");
  EXPECT_EQ(again.status, 200) << again.body;
  ASSERT_EQ(ta::addon_status_by_id(s.manager(), "whisper-subtitles"), ta::AddonRunState::of(K::Running));
  EXPECT_NE(s.manager().entry("whisper-subtitles")->process->child.pid(), before);
  EXPECT_EQ(plain_http(s.sidecar_port("whisper-subtitles"), "GET", "/health").status, 200);
  // The existing environment was found and kept, so this install went without building one.
  EXPECT_EQ(cap.count("[AddonManager] Addon 'whisper-subtitles' already installed"), 1u);

  auto removed = s.post("/api/addons/cast/uninstall");
  EXPECT_EQ(removed.status, 200);
  EXPECT_FALSE(fs::exists(ta::addon_dir(data, "cast")));
}

// Debian's python3 as the only interpreter on the search path, and pip pointed at the loopback
// index served from `index` (for the test's lifetime).
struct LoopbackPip {
  // The order of the steps counts: serving the index fills in port, which the pip settings then
  // need. Callers check that port is not empty before they go on.
  explicit LoopbackPip(const fs::path& tmp, const fs::path& index) : bin(tmp / "bin") {
    server.emplace(tessara::testing::serve_package_index(index, port));
    tessara::testing::use_package_index(env, port);
    fs::create_directories(bin);
    fs::create_symlink(tessara::testing::kPython, bin / "python3");
  }
  fs::path bin;
  std::string port;
  // Optional because it is started in the constructor's body, when port already exists to take the
  // result. Its lifetime is that of the index server.
  std::optional<platform::Child> server;
  // Declared last and so destroyed first: the environment variables are put back before the index
  // server goes away.
  tessara::testing::ScopedEnv env;
};

// What the environment's own interpreter prints for `program`.
std::string venv_says(const fs::path& venv, const std::string& program) {
  return tessara::testing::run_ok({ta::venv_python_path(venv).string(), "-c", program});
}

// An install finds the environment and leaves its packages; the update (repair) installs the
// current lock into that same environment, and both rewrite the carried sources.
TEST(AddonRoutes, RealPythonRepairReinstallsIntoTheKeptEnvironment) {
  using namespace tessara::testing;
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  TempDir tmp;
  const fs::path index = tmp / "index";
  std::string v1 = run_ok({kPython, "-c", kBuildWheel, index.string(), "1.0"});
  std::string v2 = run_ok({kPython, "-c", kBuildWheel, index.string(), "2.0"});
  // Both digests are printed with a newline at the end, which has to go before they are put into a
  // lock line.
  v1.pop_back();
  v2.pop_back();
  LoopbackPip pip(tmp.path(), index);
  ASSERT_FALSE(pip.port.empty());

  const fs::path data = tmp / "data";
  AddonServer s(data);
  s.manager().python_runtime_config().path_list = pip.bin.string();
  std::mutex mu;
  std::string lock = "tessara-fixture-pkg==1.0 --hash=sha256:" + v1 + "\n";
  // Counts the calls for a lock, one for each time packages are really installed. That tells an
  // install that kept the packages from a repair that replaced them.
  int lock_reads = 0;
  s.manager().sidecar_config().locks = [&](std::string_view, ta::LockSet) -> std::optional<std::string> {
    std::lock_guard lk(mu);
    ++lock_reads;
    return lock;
  };
  const fs::path venv = ta::addon_venv_dir(data, "cast");
  const fs::path app = ta::addon_dir(data, "cast") / "app.py";
  const std::string version = "import tessara_fixture_pkg as p; print(p.VALUE)";

  ASSERT_EQ(s.post("/api/addons/cast/install").status, 200);
  ASSERT_EQ(venv_says(venv, version), "1.0\n");
  // A file no installer knows about: it survives only if the environment is reused and not built
  // anew.
  write_file(venv / "kept", "x");
  // A second sign of reuse: this file is written when an environment is created, so its text is
  // compared after the repair.
  const std::string config = read_file(venv / "pyvenv.cfg");

  core::log::Capture cap;
  {
    std::lock_guard lk(mu);
    // From here on the current lock asks for 2.0 while 1.0 is installed, so the version found
    // tells whether the lock was applied.
    lock = "tessara-fixture-pkg==2.0 --hash=sha256:" + v2 + "\n";
  }
  write_file(app, "edited");
  auto again = s.post("/api/addons/cast/install");
  ASSERT_EQ(again.status, 200) << again.body;
  // Still the call from the first install: the repeated one never asked for a lock, and therefore
  // the version below is still 1.0.
  EXPECT_EQ(lock_reads, 1);
  EXPECT_EQ(venv_says(venv, version), "1.0\n");
  // The edited text is gone, so the sources are rewritten even when the packages are left alone.
  EXPECT_EQ(read_file(app), kFixtureSidecarApp);
  EXPECT_EQ(cap.count("[AddonManager] Addon 'cast' already installed"), 1u);

  fs::remove(app);
  // A repair has to work from an error state as well; after it the add-on must be back to
  // installed.
  s.manager().update_entry("cast", [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::error("Internal error: x"); });
  auto repaired = s.post("/api/addons/cast/update");
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  EXPECT_EQ(repaired.body, R"({"addon_id":"cast","status":"updated"})");
  // The repair did ask for the current lock, which is how 2.0 arrives in the same environment.
  EXPECT_EQ(lock_reads, 2);
  EXPECT_EQ(venv_says(venv, version), "2.0\n");
  EXPECT_TRUE(fs::exists(venv / "kept"));
  EXPECT_EQ(read_file(venv / "pyvenv.cfg"), config);
  EXPECT_EQ(read_file(app), kFixtureSidecarApp);
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "cast"), ta::AddonRunState::of(K::Installed));
  EXPECT_EQ(cap.count("[Addon] Creating venv at "), 0u);
  // The line is still there once, from the repeated install; the repair does not take that path.
  EXPECT_EQ(cap.count("[AddonManager] Addon 'cast' already installed"), 1u);
}

// The tagger against the loopback index, whose only package is the runtime stand-in: the GPU lock
// cannot be met, so every deployment ends on the CPU build with its warning. An install over an
// environment without a dependency record runs the repair; a repair over an environment whose
// interpreter the tagger does not support builds a new one from the interpreter on the search path.
TEST(AddonRoutes, RealTaggerInstallRepairsAStaleRecordAndRepairRebuildsAnUnsupportedEnvironment) {
  using namespace tessara::testing;
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  TempDir tmp;
  const fs::path index = tmp / "index";
  const fs::path sidecars(TESSARA_SIDECARS_DIR);
  const std::string cpu_lock = add_source_wheel(sidecars / "test_support/source_wheel.py", index, "onnxruntime",
                                                "1.23.2", {sidecars / "auto-tagger/tests/standins/onnxruntime"});
  LoopbackPip pip(tmp.path(), index);
  ASSERT_FALSE(pip.port.empty());

  const fs::path data = tmp / "data";
  const fs::path folder = ta::addon_dir(data, "auto-tagger");
  const fs::path venv = ta::addon_venv_dir(data, "auto-tagger");
  // A working environment made outside the add-on manager, so no dependency record exists for it.
  run_ok({kPython, "-m", "venv", venv.string()});
  write_file(venv / "kept", "x");
  write_file(folder / "app.py", "stale");

  AddonServer s(data);
  s.manager().python_runtime_config().path_list = pip.bin.string();
  std::mutex mu;
  // The order in which lock sets are asked for shows the path taken: GPU first, then CPU as the
  // fallback.
  std::vector<ta::LockSet> asked;
  s.manager().sidecar_config().locks = [&](std::string_view, ta::LockSet set) -> std::optional<std::string> {
    std::lock_guard lk(mu);
    asked.push_back(set);
    if (set == ta::LockSet::Cpu) return cpu_lock;
    // No package has this all-zero digest, so pip rejects the GPU set every time and the fallback
    // has to run.
    return "onnxruntime==1.23.2 --hash=sha256:" + std::string(64, '0') + "\n";
  };
  // Hands over the calls noted so far and empties the list, so each step of the test sees only its
  // own.
  auto take_asked = [&] {
    std::lock_guard lk(mu);
    return std::exchange(asked, {});
  };
  const std::vector<ta::LockSet> gpu_then_cpu = {ta::LockSet::Gpu, ta::LockSet::Cpu};
  const ta::Requirements list =
      ta::sidecar_pip_packages(ta::kAutoTaggerId, ta::find_addon(ta::kAutoTaggerId)->python_packages);
  // The record keeps two revisions apart: desired is that of the full list, installed that of its
  // CPU form. After a fallback they come from different lists, and the warning says why. An ASSERT
  // in here leaves only the lambda, not the test.
  auto expect_cpu_record = [&](const std::string& when) {
    auto record = ta::read_dependency_deployment(folder);
    ASSERT_TRUE(record) << when;
    EXPECT_EQ(record->runtime, "cpu") << when;
    EXPECT_EQ(record->desired_revision, ta::dependency_revision(list)) << when;
    EXPECT_EQ(record->installed_revision, ta::dependency_revision(ta::cpu_requirements(list))) << when;
    // A missing warning is read as an empty text, so it fails the check instead of throwing.
    EXPECT_NE(record->warning.value_or("").find("restored the CPU inference runtime"), std::string::npos) << when;
    EXPECT_EQ(venv_says(venv, "import onnxruntime; print(onnxruntime.__version__)"), "1.23.2\n") << when;
  };
  core::log::Capture cap;

  auto installed = s.post("/api/addons/auto-tagger/install");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, R"({"addon_id":"auto-tagger","status":"installed"})");
  EXPECT_EQ(take_asked(), gpu_then_cpu);
  expect_cpu_record("install over a stale record");
  EXPECT_TRUE(fs::exists(venv / "kept"));  // its interpreter is supported: the environment stays
  EXPECT_EQ(read_file(folder / "app.py"), kFixtureSidecarApp);
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "auto-tagger"), ta::AddonRunState::of(K::Installed));
  // Neither of the two install messages appears, because the request was carried out as a repair.
  EXPECT_EQ(cap.count("[AddonManager] Addon 'auto-tagger' already installed"), 0u);
  EXPECT_EQ(cap.count("[AddonManager] Addon 'auto-tagger' installed successfully"), 0u);

  // Now current and proven by its probe: the next install only rewrites the sources.
  ASSERT_EQ(s.post("/api/addons/auto-tagger/install").status, 200);
  // No lock was asked for: a record that stands on the CPU fallback still counts as current, so
  // the GPU set is not tried again on each install.
  EXPECT_TRUE(take_asked().empty());
  EXPECT_EQ(cap.count("[AddonManager] Addon 'auto-tagger' already installed"), 1u);

  // In a venv this path is normally a symbolic link. It is removed first, because writing through
  // it would go to the interpreter it points to.
  fs::remove(ta::venv_python_path(venv));
  // The replacement only prints a version, which is enough to make the environment count as
  // unsupported.
  write_script(ta::venv_python_path(venv), "echo 'Python 3.9.18'\n");
  auto repaired = s.post("/api/addons/auto-tagger/update");
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  EXPECT_EQ(repaired.body, R"({"addon_id":"auto-tagger","status":"updated"})");
  EXPECT_EQ(take_asked(), gpu_then_cpu);
  // Unlike after the first install, the marker is gone: this time the environment was replaced.
  EXPECT_FALSE(fs::exists(venv / "kept"));
  // This check returns an error on a bad version, so nullopt means that the new interpreter is
  // accepted.
  EXPECT_EQ(ta::check_python_version(ta::venv_python_path(venv)), std::nullopt);
  expect_cpu_record("repair of an unsupported environment");
  // The capture covers the first install too, so one line means that only this repair built an
  // environment.
  EXPECT_EQ(cap.count("[Addon] Creating venv at "), 1u);
  // No half-built environment may stay behind: a name that starts with the build prefix gives 0
  // here, any other gives npos.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().rfind(".venv-build-", 0), std::string::npos) << e.path();
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "auto-tagger"), ta::AddonRunState::of(K::Installed));
}

}  // namespace
}  // namespace tessara::routes::addons
