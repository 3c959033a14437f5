// Starting, watching and stopping real sidecars: the fixture FastAPI app served by uvicorn from a
// venv over Debian's Python, on ports the kernel hands out.
#include <algorithm>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "addons/addon_lifecycle.h"
#include "addons/addon_paths.h"
#include "addons/run_state.h"
#include "core/json.h"
#include "core/log.h"
#include "core/run_coroutine.h"
#include "core/runtime.h"
#include "support/fake_http_server.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::addons {

// Readable failures: Running, Error("...").
void PrintTo(const AddonRunState& state, std::ostream* os) { *os << run_state_debug(state); }

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using K = AddonRunState::Kind;

// Polls the condition every 10 ms until it holds or the limit passes. The last call after the loop
// catches a condition that became true during the final sleep, and it also means the condition is
// tested at least once with a limit of zero.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A start looks at its process only once its health wait has ended, and a sidecar that is gone
// never answers: a healthy answer on the sidecar's port, once process `pid` has died, ends that
// wait now rather than at its limit, which a busy machine could reach before the test acts.
std::unique_ptr<tessara::testing::FakeHttpServer> answer_health_once_gone(int pid, std::uint16_t port) {
  // Waits for the process itself, not for its whole group, to go; until then it could still hold
  // the port the fake server needs. The check is EXPECT because gtest's ASSERT macros need a
  // function that returns void.
  EXPECT_TRUE(eventually([&] {
    const auto live = tessara::testing::live_group_members(pid);
    return std::find(live.begin(), live.end(), pid) == live.end();
  })) << "sidecar " << pid << " still runs";
  // The caller keeps the returned server in a local variable until the start's outcome has been
  // read, so that the health wait finds something answering.
  return std::make_unique<tessara::testing::FakeHttpServer>(
      [](const tessara::testing::FakeRequest&) { return tessara::testing::FakeResponse{200, "{}"}; }, port);
}

// A data folder with sidecar add-ons, a manager with test ports and waits, and a runtime to run
// starts and stops on.
class Sidecars {
 public:
  Sidecars() {
    core::log::set_stdout(false);
    // The test thread blocks on futures, so the coroutines need threads of their own. With two of
    // them, a stop can make progress while a start is still under way.
    runtime_ = std::make_unique<core::Runtime>(2);
    // Add-ons without a catalogue port get no entry here, and port() throws for them because it
    // uses at().
    for (const auto& d : addon_catalog())
      if (d.port) ports_[std::string(d.id)] = tessara::testing::free_loopback_port();
  }
  // Children are stopped while the runtime can still run the coroutine and the data folder still
  // exists. There is no manager, and so nothing to stop, when a test never asked for one.
  ~Sidecars() {
    if (manager_) {
      // An exception leaving a destructor would end the whole test program, so a failed clean-up
      // is swallowed.
      try {
        run(stop_all_addons_for_exit(*manager_, 5s));
      } catch (...) {
      }
    }
    runtime_->stop();
  }

  const fs::path& data() const { return tmp_.path(); }
  fs::path folder(const std::string& id) const { return addon_dir(data(), id); }
  std::uint16_t port(const std::string& id) const { return ports_.at(id); }
  // A venv with a working interpreter, or only the folder.
  void install(const std::string& id, bool interpreter = true) {
    if (interpreter) tessara::testing::make_fixture_venv(addon_venv_dir(data(), id));
    else fs::create_directories(addon_venv_dir(data(), id));
  }
  void health_mode(const std::string& id, const std::string& mode) { write_file(folder(id) / "health_mode", mode); }

  // Built on first use, so it sees what install() made.
  AddonManager& manager() {
    // health_limit, sources and reconcile are copied into the config on the first call. A test
    // must set these members before that; afterwards it has to change sidecar_config() directly,
    // as the health and reconciliation tests do.
    if (!manager_) {
      manager_ = std::make_unique<AddonManager>(data());
      SidecarConfig& c = manager_->sidecar_config();
      c.health_limit = health_limit;
      c.health_pause = 50ms;
      c.stop_wait = 5s;
      auto ports = ports_;
      // The lambda holds its own copy of the port map and so does not depend on this object's
      // lifetime. The check for a missing port comes first, because at() would throw for an add-on
      // that is not in the map.
      c.port = [ports](const AddonDescriptor& d) -> std::optional<std::uint16_t> {
        if (!d.port) return std::nullopt;
        return ports.at(std::string(d.id));
      };
      c.sources = sources ? sources : SourceProvider(&tessara::testing::fixture_sidecar_sources);
      c.reconcile = reconcile;
    }
    return *manager_;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // use_future carries the coroutine's result or exception over to the waiting thread. Call this
    // from the test thread and not from inside a coroutine on the runtime, whose thread it would
    // block.
    auto f = asio::co_spawn(runtime_->executor(), std::move(a), asio::use_future);
    return tessara::testing::await_future(f);
  }
  // Returns at once, so a test can act while the start is in progress. The test reads the result
  // later through the outcome overload that takes a future.
  std::future<void> spawn(asio::awaitable<void> a) {
    return asio::co_spawn(runtime_->executor(), std::move(a), asio::use_future);
  }

  // "" on success, else the failure message.
  std::string start(const std::string& id) { return outcome([&] { run(start_addon_sidecar(manager(), id)); }); }
  std::string stop(const std::string& id, bool during_repair = false) {
    return outcome([&] { run(stop_addon(manager(), id, during_repair)); });
  }
  // Turns a std::runtime_error into its text, so a test can compare success and failure with one
  // string. Exceptions of other types pass through and fail the test.
  static std::string outcome(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  static std::string outcome(std::future<void>& f) {
    return outcome([&] { tessara::testing::await_future(f); });
  }

  // Gives 0 while no process is attached, which is what the tests poll on. Check for a value above
  // 0 before passing it to kill, because kill with pid 0 signals the caller's own process group.
  int pid(const std::string& id) {
    auto e = manager().entry(id);
    return e && e->process ? e->process->child.pid() : 0;
  }

  std::chrono::milliseconds health_limit = 120s;
  SourceProvider sources;
  DependencyReconciler reconcile;

 private:
  // Members are destroyed in reverse order: the manager goes before the runtime, and the data
  // folder is removed last, after everything that uses files in it.
  TempDir tmp_;
  std::map<std::string, std::uint16_t> ports_;
  std::unique_ptr<core::Runtime> runtime_;
  std::unique_ptr<AddonManager> manager_;
};

TEST(SidecarRun, StartsAnswersHealthAndStopsWithItsWholeTree) {
  Sidecars s;
  s.install("cast");
  core::log::Capture cap;

  ASSERT_EQ(s.start("cast"), "");
  const std::uint16_t port = s.port("cast");
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::of(K::Running));
  EXPECT_EQ(addon_base_url(s.manager(), "cast"), "http://127.0.0.1:" + std::to_string(port));
  // The file is compared byte for byte, with two-space indentation and no newline at the end.
  EXPECT_EQ(read_file(s.folder("cast") / "state.json"), "{\n  \"enabled\": true\n}");
  EXPECT_EQ(read_file(s.folder("cast") / "app.py"), tessara::testing::kFixtureSidecarApp);
  const int pid = s.pid("cast");
  ASSERT_GT(pid, 0);

  const fs::path interpreter = s.folder("cast") / "venv/bin/python";
  EXPECT_EQ(cap.count("[Addon] Spawning sidecar: " + interpreter.string() + " -m uvicorn app:app --port " +
                      std::to_string(port) + " (cwd: " + s.folder("cast").string() + ")"),
            1u);
  EXPECT_EQ(cap.count("[Addon] Sidecar spawned with PID Some(" + std::to_string(pid) + ")"), 1u);
  EXPECT_EQ(cap.count("[Addon] Port " + std::to_string(port) + " healthy after "), 1u);
  EXPECT_EQ(cap.count("[AddonManager] Addon 'cast' is running on port " + std::to_string(port)), 1u);
  // Output travels from the child through the pump to the log on its own schedule, so this is
  // polled rather than checked once. Uvicorn writes its INFO lines to stderr.
  EXPECT_TRUE(eventually([&] { return cap.contains("[Addon:cast][stderr] INFO:"); })) << "uvicorn output not pumped";

  // What the sidecar received.
  auto env = core::Json::parse(tessara::testing::plain_http(port, "GET", "/env").body);
  EXPECT_EQ(env["TESSARA_DATA_DIR"], s.data().string());
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  // rfind with position 0 can match at the very start and nowhere else, so this says that no
  // variable name begins with TAGGER_.
  for (const auto& [key, value] : env.items()) EXPECT_NE(key.rfind("TAGGER_", 0), 0u) << key;

  // A start of a running add-on does nothing.
  ASSERT_EQ(s.start("cast"), "");
  // The same pid and a single spawn line together show that the second start neither replaced the
  // process nor launched another beside it.
  EXPECT_EQ(s.pid("cast"), pid);
  EXPECT_EQ(cap.count("[Addon] Spawning sidecar"), 1u);

  // The fixture app starts a process of its own here, which gives the stop below a tree to take
  // down instead of a single child.
  auto spawned = core::Json::parse(tessara::testing::plain_http(port, "GET", "/spawn").body);
  const int grandchild = spawned["pid"].get<int>();
  // Signal 0 delivers nothing and just checks that the process exists; without this the empty
  // group later would prove little.
  ASSERT_EQ(::kill(grandchild, 0), 0);

  ASSERT_EQ(s.stop("cast"), "");
  EXPECT_EQ(cap.count("[AddonManager] Stopping addon 'cast' (PID " + std::to_string(pid) + ")"), 1u);
  EXPECT_EQ(cap.count("[AddonManager] Addon 'cast' stopped"), 1u);
  // Asks about the whole group led by the sidecar, so a surviving grandchild in it would show up.
  // It is polled because killed processes can take a moment to disappear.
  EXPECT_TRUE(eventually([&] { return tessara::testing::live_group_members(pid).empty(); }))
      << "group " << pid << " still has processes";
  // The venv is still there, so the add-on goes back to Installed and not to NotInstalled.
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::of(K::Installed));
  EXPECT_EQ(addon_base_url(s.manager(), "cast"), std::nullopt);
  EXPECT_EQ(read_file(s.folder("cast") / "state.json"), "{\n  \"enabled\": false\n}");

  // A second stop has nothing to kill.
  ASSERT_EQ(s.stop("cast"), "");
  EXPECT_EQ(cap.count("[AddonManager] Stopping addon 'cast'"), 1u);
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::of(K::Installed));
}

TEST(SidecarRun, RefusalsComeInTheirOrder) {
  Sidecars s;
  s.install("svp", false);  // venv without interpreter
  s.manager();

  struct Case {
    std::string id;
    std::string message;
  };
  // Each row is refused for a different reason or add-on, from an unknown id down to a venv
  // without an interpreter. The last two differ in the venv folder: cast has none, while svp has
  // an empty one.
  const std::vector<Case> cases = {
      {"nope", "Unknown addon: nope"},
      {"lada", "Addon 'lada' is started only for an owned playback session"},
      {"wd14-sidecar", "Addon 'wd14-sidecar' does not require a sidecar"},
      {"curation-game", "Addon 'curation-game' does not require a sidecar"},
      {"cast", "Addon 'cast' is not installed"},
      {"svp", "Virtual environment python binary not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.start(c.id), c.message) << c.id;
  // The recorded state has a shorter text than the message thrown to the caller, so the two are
  // checked separately.
  EXPECT_EQ(addon_status_by_id(s.manager(), "svp"), AddonRunState::error("venv python not found"));
  // The sources are written before the interpreter is looked for.
  EXPECT_TRUE(fs::exists(s.folder("svp") / "app.py"));
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::of(K::NotInstalled));
  // A failed start must not record the add-on as enabled.
  EXPECT_FALSE(fs::exists(s.folder("svp") / "state.json"));

  // The states are set by hand, without a process. The refusal has to leave them as they are,
  // since they belong to the operation in progress.
  for (auto state : {K::Starting, K::Stopping, K::Repairing}) {
    s.manager().update_entry("svp", [&](AddonRunEntry& e) { e.state = AddonRunState::of(state); });
    EXPECT_EQ(s.start("svp"), "Addon 'svp' is already changing state");
    EXPECT_EQ(s.manager().entry("svp")->state.kind, state);
  }

  // Once the exit has begun, every start is refused first, even for an unknown id.
  s.manager().shutting_down() = true;
  // Both ids were refused for other reasons in the table above, so getting the shutdown message
  // now proves that this check runs before those.
  EXPECT_EQ(s.start("nope"), "Application shutdown is in progress");
  EXPECT_EQ(s.start("lada"), "Application shutdown is in progress");
}

TEST(SidecarRun, PortInUseFailsBeforeAnySourceIsWritten) {
  Sidecars s;
  // The venv has no interpreter either, so the port message also shows that the port is tested
  // before the interpreter is looked for.
  s.install("cast", false);
  asio::io_context io;
  // This constructor binds and starts listening at once. Nothing has to accept connections; the
  // port stays taken until the listener goes at the end of the test.
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), s.port("cast")));

  const std::string want = "Addon 'cast' cannot start: port " + std::to_string(s.port("cast")) +
                           " is already in use: port is already in use";
  EXPECT_EQ(s.start("cast"), want);
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::error(want));
  EXPECT_FALSE(fs::exists(s.folder("cast") / "app.py"));
}

TEST(SidecarRun, UnwritableSourceIsAWarningExceptForTheCreationStudio) {
  Sidecars s;
  for (const char* id : {"cast", "brindle-create"}) {
    s.install(id, false);
    fs::create_directories(s.folder(id) / "app.py");  // a folder where the file goes
  }
  core::log::Capture cap;
  // The start got past the failed write and ended at the missing interpreter, the next obstacle,
  // which shows that the write error was not fatal for this add-on.
  EXPECT_EQ(s.start("cast"), "Virtual environment python binary not found");
  EXPECT_EQ(cap.count("[AddonManager] Failed to deploy app.py for 'cast': Is a directory (os error 21)"), 1u);

  const std::string want = "Failed to deploy app.py: Is a directory (os error 21)";
  // Here the write error itself ends the start; the missing interpreter is not reached.
  EXPECT_EQ(s.start("brindle-create"), want);
  EXPECT_EQ(addon_status_by_id(s.manager(), "brindle-create"), AddonRunState::error(want));
}

TEST(SidecarRun, HealthWaitTakesA503ThenA200ButNot404Throughout) {
  Sidecars s;
  s.install("cast");
  s.install("svp");
  s.health_mode("cast", "503:1.5");
  s.health_mode("svp", "404");
  core::log::Capture cap;

  EXPECT_EQ(s.start("cast"), "");
  // The line comes from uvicorn's access log. It proves that the wait met a 503 and went on
  // instead of giving up.
  EXPECT_GE(cap.count("\"GET /health HTTP/1.1\" 503"), 1u);
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::of(K::Running));

  // The manager already exists, so the limit is changed in its config; the fixture's health_limit
  // member would have no effect by now. Cast has started under the long limit, and 3s keeps the
  // failing wait short.
  s.manager().sidecar_config().health_limit = 3s;
  const std::string want = "Addon 'svp' failed to become healthy within 3s";
  EXPECT_EQ(s.start("svp"), want);
  EXPECT_EQ(addon_status_by_id(s.manager(), "svp"), AddonRunState::error(want));
  EXPECT_EQ(cap.count("[Addon] Port " + std::to_string(s.port("svp")) + " did not become healthy within 3s"), 1u);
  // The enabled flag is not written for a sidecar that has not become healthy.
  EXPECT_FALSE(fs::exists(s.folder("svp") / "state.json"));
}

TEST(SidecarRun, AChildKilledDuringTheWaitOrAfterwardsIsAnError) {
  Sidecars s;
  s.install("cast");
  s.install("svp");
  // Constant 404 answers hold the start in its health wait, so the kill below lands inside that
  // wait.
  s.health_mode("svp", "404");

  auto start = s.spawn(start_addon_sidecar(s.manager(), "svp"));
  ASSERT_TRUE(eventually([&] { return s.pid("svp") > 0; }));
  // The pid is saved before the kill because the entry may no longer hold the process afterwards.
  const int killed = s.pid("svp");
  ::kill(killed, SIGKILL);
  const auto healthy = answer_health_once_gone(killed, s.port("svp"));
  // The port answers healthy by now, but through the fake server. The start must still look at its
  // own process and report the signal instead of Running.
  EXPECT_EQ(Sidecars::outcome(start), "sidecar exited with signal: 9");
  EXPECT_EQ(addon_status_by_id(s.manager(), "svp"), AddonRunState::error("sidecar exited with signal: 9"));

  // A running sidecar that dies is seen by the next status question.
  ASSERT_EQ(s.start("cast"), "");
  ::kill(s.pid("cast"), SIGKILL);
  // kill returns before the exit can be observed, so the status is asked repeatedly. Each question
  // also refreshes the state, which is what turns Running into Error.
  EXPECT_TRUE(eventually([&] { return addon_status_by_id(s.manager(), "cast").kind == K::Error; }));
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"),
            AddonRunState::error("Addon 'cast' exited (signal: 9). Start the add-on again."));
  EXPECT_EQ(addon_base_url(s.manager(), "cast"), std::nullopt);
  // state.json keeps saying enabled, so the next start-up tries again.
  EXPECT_EQ(read_file(s.folder("cast") / "state.json"), "{\n  \"enabled\": true\n}");
}

TEST(SidecarRun, AStopDuringTheHealthWaitCancelsTheStart) {
  Sidecars s;
  s.install("cast");
  s.health_mode("cast", "404");

  auto start = s.spawn(start_addon_sidecar(s.manager(), "cast"));
  ASSERT_TRUE(eventually([&] { return s.pid("cast") > 0; }));
  // Taken before the stop, since the stopped entry no longer leads to the process whose group is
  // checked below.
  const int pid = s.pid("cast");
  ASSERT_EQ(s.stop("cast"), "");
  const auto healthy = answer_health_once_gone(pid, s.port("cast"));
  // The stop has already finished when the start's wait ends. The start must notice this and
  // report a cancellation; setting Running now would undo the stop.
  EXPECT_EQ(Sidecars::outcome(start), "Addon 'cast' start was cancelled");
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::of(K::Installed));
  EXPECT_TRUE(eventually([&] { return tessara::testing::live_group_members(pid).empty(); }));
  EXPECT_EQ(read_file(s.folder("cast") / "state.json"), "{\n  \"enabled\": false\n}");
}

TEST(SidecarRun, AStopDuringTheTaggerReconciliationCancelsTheStart) {
  Sidecars s;
  s.install("auto-tagger");
  // The promise and the flag are shared between the test thread and the coroutine on the runtime.
  // Shared pointers keep them valid for every copy of the lambda, including the one in the
  // manager's config.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  // A coroutine lambda reads its captures from the closure object and not from the coroutine
  // frame, so the closure has to stay alive until co_return.
  s.reconcile = [entered, release](Requirements, fs::path, fs::path) -> asio::awaitable<std::optional<std::string>> {
    // A promise can be set once, so this hook serves a single start; a second would throw here.
    entered->set_value();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waiting on a timer gives the runtime thread back between checks. A blocking wait would
    // occupy one of the two threads the stop needs.
    while (!release->load()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
  };
  core::log::Capture cap;

  auto start = s.spawn(start_addon_sidecar(s.manager(), "auto-tagger"));
  // The time limit makes a start that does not get this far fail the test instead of hanging it.
  ASSERT_EQ(entered->get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(s.stop("auto-tagger"), "");  // no process yet: nothing to kill
  EXPECT_EQ(addon_status_by_id(s.manager(), "auto-tagger"), AddonRunState::of(K::Installed));
  EXPECT_EQ(read_file(s.folder("auto-tagger") / "state.json"), "{\n  \"enabled\": false\n}");
  // Released after the stop has completed and been checked, so the start resumes in a state that
  // is no longer Starting.
  release->store(true);

  EXPECT_EQ(Sidecars::outcome(start), "Addon 'auto-tagger' start was cancelled");
  EXPECT_EQ(addon_status_by_id(s.manager(), "auto-tagger"), AddonRunState::of(K::Installed));
  EXPECT_EQ(s.manager().entry("auto-tagger")->process, nullptr);
  // The process it launched was killed, whole group.
  ASSERT_EQ(cap.count("[Addon] Sidecar spawned with PID Some("), 1u);
  for (const auto& line : cap.lines()) {
    auto at = line.find("Sidecar spawned with PID Some(");
    if (at == std::string::npos) continue;
    // The searched text is 30 characters long, so the number begins right behind it, and stoi ends
    // at the closing bracket. The pid comes from the log because the entry no longer holds a
    // process.
    const int pid = std::stoi(line.substr(at + 30));
    EXPECT_TRUE(eventually([&] { return tessara::testing::live_group_members(pid).empty(); }));
  }
}

TEST(SidecarRun, ReconciliationFailuresOfTheTagger) {
  Sidecars s;
  s.install("auto-tagger");
  // The hook reports a failure by returning a text and success by returning nullopt. Throwing is
  // the other way to fail and gets a different message further down.
  s.reconcile = [](Requirements, fs::path, fs::path) -> asio::awaitable<std::optional<std::string>> {
    co_return std::string("pip install failed: boom");
  };
  EXPECT_EQ(s.start("auto-tagger"), "Auto Tagger dependency reconciliation failed: pip install failed: boom");
  // The state keeps the bare reason, while the caller's message puts a prefix in front of it.
  EXPECT_EQ(addon_status_by_id(s.manager(), "auto-tagger"), AddonRunState::error("pip install failed: boom"));

  // Replaced in the config because the manager copied the earlier hook when it was built. The
  // second start also shows that an Error state does not block a new attempt.
  s.manager().sidecar_config().reconcile = [](Requirements, fs::path,
                                              fs::path) -> asio::awaitable<std::optional<std::string>> {
    throw std::runtime_error("Task join error: task was cancelled");
    // Not reached, but needed: without a co_return the lambda would be an ordinary function that
    // throws when called, not a coroutine that fails when awaited.
    co_return std::nullopt;
  };
  const std::string want = "Dependency reconciliation task failed: Task join error: task was cancelled";
  EXPECT_EQ(s.start("auto-tagger"), want);
  EXPECT_EQ(addon_status_by_id(s.manager(), "auto-tagger"), AddonRunState::error(want));
}

TEST(SidecarRun, TwoStartsOfOneAddonAndTwoAddonsSideBySide) {
  Sidecars s;
  s.install("cast");
  s.install("svp");
  s.manager();
  auto a = s.spawn(start_addon_sidecar(s.manager(), "cast"));
  auto b = s.spawn(start_addon_sidecar(s.manager(), "cast"));
  auto c = s.spawn(start_addon_sidecar(s.manager(), "svp"));
  std::vector<std::string> cast = {Sidecars::outcome(a), Sidecars::outcome(b)};
  // Either start may win, so the results are sorted before comparing; the empty string of the
  // winner comes first.
  std::sort(cast.begin(), cast.end());
  EXPECT_EQ(cast, (std::vector<std::string>{"", "Addon 'cast' is already changing state"}));
  // A start in progress blocks others of the same add-on but not those of a different one.
  EXPECT_EQ(Sidecars::outcome(c), "");
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::of(K::Running));
  EXPECT_EQ(addon_status_by_id(s.manager(), "svp"), AddonRunState::of(K::Running));
  EXPECT_EQ(tessara::testing::plain_http(s.port("cast"), "GET", "/health").status, 200);
  EXPECT_EQ(tessara::testing::plain_http(s.port("svp"), "GET", "/health").status, 200);
}

TEST(SidecarStop, RefusalsAndTheRepairFlag) {
  Sidecars s;
  s.install("cast", false);
  s.install("svp", false);
  s.manager();
  struct Case {
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nope", "Unknown addon: nope"},
      {"lada", "Addon 'lada' is stopped with its owned playback session"},
      {"curation-game", "Addon 'curation-game' does not require a sidecar"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.stop(c.id), c.message) << c.id;

  s.manager().update_entry("cast", [](AddonRunEntry& e) { e.state = AddonRunState::of(K::Repairing); });
  EXPECT_EQ(s.stop("cast"), "Addon 'cast' is being repaired");
  // With the repair flag the stop is let through but leaves the state as Repairing and writes no
  // state.json, so a repair does not switch the add-on off.
  EXPECT_EQ(s.stop("cast", true), "");
  EXPECT_EQ(addon_status_by_id(s.manager(), "cast"), AddonRunState::of(K::Repairing));
  EXPECT_FALSE(fs::exists(s.folder("cast") / "state.json"));

  s.manager().update_entry("cast", [](AddonRunEntry& e) { e.state = AddonRunState::of(K::Stopping); });
  EXPECT_EQ(s.stop("cast"), "Addon 'cast' is already stopping");

  // A stop after the venv was deleted leaves the add-on not installed.
  s.manager().update_entry("svp", [](AddonRunEntry& e) { e.state = AddonRunState::error("old"); });
  // Removed after the entry was put into Error, so the result depends on what the stop finds on
  // disk. The old error is cleared and the disabled flag is still written.
  fs::remove_all(s.folder("svp") / "venv");
  EXPECT_EQ(s.stop("svp"), "");
  EXPECT_EQ(addon_status_by_id(s.manager(), "svp"), AddonRunState::of(K::NotInstalled));
  EXPECT_EQ(read_file(s.folder("svp") / "state.json"), "{\n  \"enabled\": false\n}");
}

TEST(SidecarStatus, UnknownIdsAndAddonsWithoutPort) {
  Sidecars s;
  EXPECT_EQ(addon_status_by_id(s.manager(), "nope"), AddonRunState::of(K::NotInstalled));
  EXPECT_EQ(addon_base_url(s.manager(), "nope"), std::nullopt);
  // Set to Running by hand, so the missing port is the one reason left for having no address.
  s.manager().update_entry("curation-game", [](AddonRunEntry& e) { e.state = AddonRunState::of(K::Running); });
  EXPECT_EQ(addon_base_url(s.manager(), "curation-game"), std::nullopt);
  // This add-on does have a port, yet Starting is not enough to give out an address.
  s.manager().update_entry("cast", [](AddonRunEntry& e) { e.state = AddonRunState::of(K::Starting); });
  EXPECT_EQ(addon_base_url(s.manager(), "cast"), std::nullopt);

  // Without a port override the catalogue's port is the address.
  TempDir data;
  // This manager gets no port function, unlike the fixture's. No sidecar is started: the state is
  // set by hand and the address is built from it.
  AddonManager plain(data.path());
  plain.update_entry("age-detector", [](AddonRunEntry& e) { e.state = AddonRunState::of(K::Running); });
  EXPECT_EQ(addon_base_url(plain, "age-detector"), "http://127.0.0.1:18002");
}

}  // namespace
}  // namespace tessara::addons
