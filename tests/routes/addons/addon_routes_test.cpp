// The /api/addons routes on the real listener, over an add-on manager whose sidecar is the fixture
// FastAPI app in a venv over Debian's Python, started by the start-up resume.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "addons/addon_lifecycle.h"
#include "addons/addon_paths.h"
#include "addons/addon_resume.h"
#include "core/json.h"
#include "core/log.h"
#include "core/run_coroutine.h"
#include "core/runtime.h"
#include "routes/addons/routes.h"
#include "server/listener.h"
#include "server/state.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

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

class AddonServer {
 public:
  explicit AddonServer(const fs::path& data) : data_(data) {
    core::log::set_stdout(false);
    for (const auto& d : ta::addon_catalog())
      if (d.port) ports_[std::string(d.id)] = tessara::testing::free_loopback_port();
    runtime_ = std::make_unique<core::Runtime>(2);
    state_ = std::make_shared<server::AppState>();
    state_->addon_manager = std::make_shared<ta::AddonManager>(data);
    auto& c = state_->addon_manager->sidecar_config();
    auto ports = ports_;
    c.port = [ports](const ta::AddonDescriptor& d) -> std::optional<std::uint16_t> {
      if (!d.port) return std::nullopt;
      return ports.at(std::string(d.id));
    };
    c.sources = &tessara::testing::fixture_sidecar_sources;
    c.health_pause = 50ms;

    server::ServerConfig cfg;
    cfg.port = 0;
    cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
    cfg.router.data_dir = data;
    auto state = state_;
    cfg.router.groups.push_back(
        server::RouteGroupSpec{"/api/addons", [state](server::RouteGroup& g) { register_addon_routes(g, state); }});
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
    cfg.on_listening = [bound](std::uint16_t p) { bound->store(p); };
    auto ready = cfg.server_ready;
    server::spawn_serve_http(runtime_->executor(), std::move(cfg));
    for (int i = 0; i < 3000 && !ready->load(); ++i) std::this_thread::sleep_for(10ms);
    if (!ready->load()) throw std::runtime_error("the test server did not start");
    port_ = bound->load();
  }
  ~AddonServer() {
    exit();
    runtime_->stop();
  }

  ta::AddonManager& manager() { return *state_->addon_manager; }
  std::uint16_t sidecar_port(const std::string& id) const { return ports_.at(id); }
  tessara::testing::PlainReply post(const std::string& target) const { return plain_http(port_, "POST", target); }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(runtime_->executor(), std::move(a), asio::use_future);
    return tessara::testing::await_future(f);
  }
  // What the program's exit does to the add-ons (state.json is left as it is).
  void exit() {
    if (exited_) return;
    exited_ = true;
    run(ta::stop_all_addons_for_exit(manager(), 5s));
  }

 private:
  fs::path data_;
  std::map<std::string, std::uint16_t> ports_;
  std::unique_ptr<core::Runtime> runtime_;
  std::shared_ptr<server::AppState> state_;
  std::uint16_t port_ = 0;
  bool exited_ = false;
};

std::string detail(const tessara::testing::PlainReply& r) { return core::Json::parse(r.body).value("detail", ""); }

TEST(AddonRoutes, ResumedSidecarStopsOverHttpAndComesBackWhenEnabled) {
  tessara::testing::TempDir tmp;
  const fs::path data = tmp.path();
  tessara::testing::make_fixture_venv(ta::addon_venv_dir(data, "cast"));
  write_file(ta::addon_state_path(data, "cast"), R"({"enabled": true})");
  core::log::Capture cap;

  // The first run resumes it; its exit leaves state.json enabled.
  {
    AddonServer first(data);
    first.run(ta::resume_enabled_addons(first.manager()));
    EXPECT_EQ(cap.count("[AddonManager] Successfully resumed addon 'cast'"), 1u);
    EXPECT_EQ(cap.count("[AddonManager] Addon resume complete (1 addon(s) started)"), 1u);
    EXPECT_EQ(plain_http(first.sidecar_port("cast"), "GET", "/health").status, 200);
    EXPECT_EQ(read_file(ta::addon_state_path(data, "cast")), "{\n  \"enabled\": true\n}");
  }

  // A new state over the same data folder resumes it again.
  AddonServer s(data);
  s.run(ta::resume_enabled_addons(s.manager()));
  ASSERT_EQ(ta::addon_status_by_id(s.manager(), "cast"), ta::AddonRunState::of(K::Running));
  const std::uint16_t port = s.sidecar_port("cast");
  ASSERT_EQ(plain_http(port, "GET", "/health").status, 200);
  const int pid = s.manager().entry("cast")->process->child.pid();
  const int grandchild = core::Json::parse(plain_http(port, "GET", "/spawn").body)["pid"].get<int>();
  ASSERT_EQ(::kill(grandchild, 0), 0);

  auto r = s.post("/api/addons/cast/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"addon_id":"cast","status":"stopped"})");
  for (int i = 0; i < 500 && !tessara::testing::live_group_members(pid).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tessara::testing::live_group_members(pid).empty()) << "group " << pid << " still has processes";
  EXPECT_EQ(plain_http(port, "GET", "/health").status, 0);
  EXPECT_EQ(ta::addon_status_by_id(s.manager(), "cast"), ta::AddonRunState::of(K::Installed));
  EXPECT_EQ(read_file(ta::addon_state_path(data, "cast")), "{\n  \"enabled\": false\n}");

  // Again: the same answer, nothing to kill.
  auto again = s.post("/api/addons/cast/stop");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"addon_id":"cast","status":"stopped"})");
  EXPECT_EQ(cap.count("[AddonManager] Stopping addon 'cast' (PID"), 1u);
}

TEST(AddonRoutes, StopRefusalsAndTheProbe) {
  tessara::testing::TempDir tmp;
  AddonServer s(tmp.path());
  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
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

  s.manager().update_entry("cast", [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::of(K::Repairing); });
  auto repairing = s.post("/api/addons/cast/stop");
  EXPECT_EQ(repairing.status, 500);
  EXPECT_EQ(detail(repairing), "Failed to stop addon 'cast': Addon 'cast' is being repaired");

  // Without a deployment the restoration add-on reports that it is not installed.
  auto probe = s.post("/api/addons/lada/probe");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, core::dump_compact(core::Json{
                            {"readiness",
                             {{"active_backend", nullptr},
                              {"configured_backend", "auto"},
                              {"probe_evidence", nullptr},
                              {"reason", "Install the LADA add-on to enable video restoration"},
                              {"status", "not_installed"}}}}));
}

TEST(AddonRoutes, ReadinessJsonForms) {
  ta::LadaReadiness r;
  r.status = ta::LadaReadinessStatus::RuntimeFailure;
  r.configured_backend = ta::LadaBackendPreference::Xpu;
  r.active_backend = ta::LadaBackend::Cuda;
  r.probe_evidence = core::Json{{"gpu", "x"}};
  EXPECT_EQ(core::dump_compact(readiness_json(r)),
            R"({"active_backend":"cuda","configured_backend":"xpu","probe_evidence":{"gpu":"x"},"reason":null,"status":"runtime_failure"})");
}

}  // namespace
}  // namespace tessara::routes::addons
