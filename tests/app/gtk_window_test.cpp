// The desktop window in this process under a virtual display: the real web view showing the
// embedded page, the real server, and the page's calls through the bridge.
#include <unistd.h>

#include <csignal>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "addons/addon_manager.h"
#include "addons/addon_paths.h"
#include "app/data_dir.h"
#include "app/desktop_window.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/app_icon.h"
#include "platform/autostart.h"
#include "platform/gtk_shell.h"
#include "platform/single_instance.h"
#include "services/desktop/svp_manager_bridge.h"
#include "support/create_program.h"
#include "support/fake_http_server.h"
#include "support/image_fixtures.h"
#include "support/manager_client.h"
#include "support/program_fixture.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"
#include "support/xvfb.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
namespace gt = platform::gtk_testing;
using tessara::testing::eventually;
using tessara::testing::ScopedEnv;
using tessara::testing::TempDir;

// GTK wants one thread for all its work: every shell of this suite is made and run on it.
class GtkThread {
 public:
  GtkThread() : thread_([this] { loop(); }) {}
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  static GtkThread& get() {
    static auto* thread = new GtkThread();  // lives as long as the process
    return *thread;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

// A shell running on the GTK thread until stop(); `ready` runs inside its loop. The end of the loop
// is reported only once the shell is destroyed, and with it everything its registry held (the
// program's state: databases, transcodes, watchers): the test then tears down the runtime, the data
// folder and the process under none of it.
class RunningShell {
 public:
  RunningShell(platform::GtkShellOptions options, std::function<void(platform::Shell&)> ready) {
    std::promise<platform::Shell*> made;
    auto shell = made.get_future();
    GtkThread::get().post([this, options, ready, &made] {
      auto s = platform::make_gtk_shell(options);
      made.set_value(s.get());
      if (!s) return finished_.set_value(-1);
      int code = -2;
      try {
        code = s->run([&] { ready(*s); }, [](const platform::ExitRequest& r) { return !r.code; });
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the shell's loop ended with: " << e.what();
      }
      s.reset();
      finished_.set_value(code);
    });
    shell_ = shell.get();
  }
  ~RunningShell() { stop(); }
  platform::Shell* get() { return shell_; }
  int stop() {
    if (!shell_) return -1;
    if (!code_) {
      shell_->request_exit(0);
      code_ = ended_.get();
    }
    return *code_;
  }
  // Waits (within a generous bound) for the loop to end by itself: its exit code, or -3 when it did not.
  int wait_for_exit() {
    if (!shell_) return -1;
    if (!code_) {
      if (ended_.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return -3;
      code_ = ended_.get();
    }
    return *code_;
  }

 private:
  platform::Shell* shell_ = nullptr;
  std::promise<int> finished_;
  std::future<int> ended_ = finished_.get_future();
  std::optional<int> code_;
};

// Calls the bridge from the page as the front end does: the reply's JSON text as the page reads
// it, or "rejected: <text>" for a refusal.
std::string invoke(platform::Shell& shell, const std::string& cmd, const std::string& args = "{}",
                   const std::string& secret_expr = "window.__BRINDLEHUB_SHELL__.secret") {
  const std::string outer = gt::call_in_page(
      shell, "try { const r = await window.webkit.messageHandlers.brindlehub.postMessage({secret: " + secret_expr +
                 ", cmd: '" + cmd + "', args: " + args +
                 "}); return JSON.stringify(r && typeof r.__json === 'string' ? JSON.parse(r.__json) : r); }"
                 " catch (e) { return 'rejected: ' + (e && e.message ? e.message : e); }");
  auto text = core::parse_lenient(outer);
  return text && text->is_string() ? text->get<std::string>() : outer;
}

// How the program starts in the window: its command line, whether it has a tray and listens for
// later starts, and what its data folder holds beforehand.
struct WindowStart {
  bool tray = false;
  std::vector<std::string> args;
  bool single_instance = false;
  std::function<void(const fs::path& data)> prepare;
  addons::AddonManagerSetup addon_setup;
};

// The program set up in a window as at start: its own data folder, port and runtime folder.
struct SetUpWindow {
  explicit SetUpWindow(WindowStart start = {}) {
    inputs.svp_bridge = std::make_shared<services::SvpManagerBridge>(tmp.path() / "snapshots");
    inputs.executor = runtime.executor();
    inputs.args = start.args;
    inputs.addon_setup = start.addon_setup;
    if (start.prepare) start.prepare(tmp.path() / "data");
    options.window_state_file = tmp.path() / "cfg" / ".window-state.json";
    options.catch_signals = false;
    options.tray = start.tray;
    if (start.single_instance)
      options.instance_fd = platform::listen_for_instances(platform::instance_socket_path()).release();
    running.emplace(options, [this](platform::Shell& s) { setup(s, inputs); });
  }
  // The app's page has loaded (false when there is no window or it did not load).
  bool page_loaded() {
    return running->get() &&
           eventually([&] {
             return gt::call_in_page(*running->get(), "return location.protocol + document.readyState") ==
                    "\"bhapp:complete\"";
           },
                      std::chrono::seconds(120));
  }
  platform::Shell& shell() { return *running->get(); }

  TempDir tmp;
  std::uint16_t port = tessara::testing::free_port();
  ScopedEnv data{"TESSARA_PORTABLE_DATA", (tmp.path() / "data").string()};
  ScopedEnv port_env{"TESSARA_PORT", std::to_string(port)};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", tmp.path().string()};
  core::Runtime runtime{2};
  SetupInputs inputs;
  platform::GtkShellOptions options;
  std::optional<RunningShell> running;
};

class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARA_REQUIRE_VIRTUAL_DISPLAY();
  }
};

TEST_F(GtkWindowTest, ThePageTalksToTheProgramOnlyFromTheAppOrigin) {
  TempDir tmp;
  const std::uint16_t port = tessara::testing::free_port();
  ScopedEnv data("TESSARA_PORTABLE_DATA", (tmp.path() / "data").string());
  ScopedEnv port_env("TESSARA_PORT", std::to_string(port));
  core::Runtime runtime(2);
  SetupInputs inputs;
  inputs.svp_bridge = std::make_shared<services::SvpManagerBridge>(tmp.path() / "snapshots");
  inputs.executor = runtime.executor();
  platform::GtkShellOptions options;
  options.window_state_file = tmp.path() / "cfg" / ".window-state.json";
  options.executable = "/opt/Brindle Hub/brindlehub";
  options.catch_signals = false;
  options.tray = false;

  RunningShell running(options, [&](platform::Shell& s) { setup(s, inputs); });
  ASSERT_NE(running.get(), nullptr) << "no display could be opened";
  platform::Shell& shell = *running.get();
  ASSERT_TRUE(eventually(
      [&] { return gt::call_in_page(shell, "return location.protocol + document.readyState") == "\"bhapp:complete\""; },
      std::chrono::seconds(120)));
  // Opened as /index.html; the page's router then shows the gallery at "/".
  EXPECT_EQ(gt::page_uri(shell).rfind("bhapp://localhost/", 0), 0u) << gt::page_uri(shell);

  // Commands, with replies as the page receives them.
  EXPECT_EQ(invoke(shell, "get_app_version"), "\"2.1.0\"");
  const std::string status = invoke(shell, "backend_status");
  EXPECT_EQ(status.rfind(R"({"running":true,"port":)" + std::to_string(port) + R"(,"healthy":true,"mode":"embedded","data_dir":)", 0), 0u)
      << status;
  EXPECT_EQ(invoke(shell, "video_get_system_info"), "rejected: Command video_get_system_info not found");

  // A wrong secret runs nothing: the store would have created the credential file.
  const fs::path credentials = tmp.path() / "data" / ".credentials" / "paired-server-credentials.json";
  EXPECT_EQ(invoke(shell, "store_paired_server_credentials", "{credentials: {a: {token: 't'}}}", "'not-the-secret'"),
            "rejected: Not allowed");
  EXPECT_FALSE(fs::exists(credentials));

  // A secure context that reaches the local server and obeys the header's policy.
  EXPECT_EQ(gt::call_in_page(shell, "return window.isSecureContext"), "true");
  EXPECT_EQ(gt::call_in_page(shell, "const r = await fetch('http://127.0.0.1:" + std::to_string(port) +
                                        "/health'); return r.status"),
            "200");
  EXPECT_EQ(gt::call_in_page(shell,
                             "const s = document.createElement('script'); s.textContent = 'window.__inline_ran = 1';"
                             "document.head.appendChild(s); await new Promise(r => setTimeout(r, 200));"
                             "return window.__inline_ran === 1"),
            "false");
  EXPECT_EQ(gt::call_in_page(shell,
                             "const d = document.createElement('div'); d.setAttribute('style', 'width: 123px');"
                             "document.body.appendChild(d); return d.getBoundingClientRect().width"),
            "123");

  // A picture copied from a loopback address lands on the system clipboard; grey becomes equal RGB.
  tessara::testing::write_picture(tmp.path() / "grey.png", tessara::testing::solid_picture(3, 2, 1, {90}));
  tessara::testing::FakeHttpServer pictures([&](const tessara::testing::FakeRequest&) {
    return tessara::testing::FakeResponse{200, tessara::testing::read_file(tmp.path() / "grey.png"), "OK", "text/html"};
  });
  EXPECT_EQ(invoke(shell, "copy_image_to_clipboard",
                   "{imageUrl: 'http://127.0.0.1:" + std::to_string(pictures.port()) + "/grey'}"),
            R"({"success":true})");
  auto copied = gt::clipboard_image(shell);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->width, 3);
  EXPECT_EQ(copied->height, 2);
  ASSERT_EQ(copied->rgba.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(copied->rgba.end() - 4, copied->rgba.end()), (std::vector<std::uint8_t>{90, 90, 90, 255}));

  // A file dropped on the window reaches the page's event and reads once.
  tessara::testing::write_file(tmp.path() / "flow.json", "{}\n");
  gt::call_in_page(shell, "window.__drops = []; window.addEventListener('brindlehub-shell-event', e => {"
                          "if (e.detail.event === 'brindle-create-file-drop') window.__drops.push(e.detail); }); return 0");
  gt::drop(shell, "main", {(tmp.path() / "flow.json").string()}, 5, 6);
  ASSERT_TRUE(eventually([&] { return gt::call_in_page(shell, "return window.__drops.length") == "1"; }));
  EXPECT_EQ(core::Json::parse(gt::call_in_page(shell, "return window.__drops[0]")),
            core::Json::parse(core::Json{{"event", "brindle-create-file-drop"},
                                         {"payload", {{"paths", {(tmp.path() / "flow.json").string()}},
                                                      {"position", {{"x", 5}, {"y", 6}}}}}}
                                  .dump()));
  const std::string read_args = "{path: " + core::dump_compact(core::Json((tmp.path() / "flow.json").string())) + "}";
  EXPECT_EQ(invoke(shell, "read_create_drop_file", read_args), R"({"name":"flow.json","mime":"application/json","bytes":"e30K"})");
  EXPECT_EQ(invoke(shell, "read_create_drop_file", read_args), "rejected: Drop this file into the studio before reading it.");

  // Local files only from allowed folders.
  const fs::path allowed = tmp.path() / "allowed", other = tmp.path() / "other";
  fs::create_directories(allowed);
  fs::create_directories(other);
  tessara::testing::write_picture(allowed / "a b.png", tessara::testing::solid_picture(8, 8, 3, {200, 10, 10}));
  tessara::testing::write_picture(other / "c.png", tessara::testing::solid_picture(8, 8, 3, {10, 10, 200}));
  ASSERT_FALSE(shell.asset_scope()->allow_directory(allowed));
  auto load_image = [&](const fs::path& p) {
    return gt::call_in_page(shell, "const img = new Image(); img.src = 'bhasset://localhost/' + encodeURIComponent(" +
                                       core::dump_compact(core::Json(p.string())) +
                                       "); return await new Promise(r => { img.onload = () => r('loaded ' + "
                                       "img.naturalWidth); img.onerror = () => r('refused'); })");
  };
  EXPECT_EQ(load_image(allowed / "a b.png"), "\"loaded 8\"");
  EXPECT_EQ(load_image(other / "c.png"), "\"refused\"");

  // Window operations of the grant, and the ones outside it.
  gt::resize_window(shell, 500, 400);
  ASSERT_TRUE(eventually([&] {
    auto f = core::Json::parse(gt::window_facts(shell));
    return f["width"].get<int>() >= 800 && f["height"].get<int>() >= 600;
  }));
  for (const char* op : {"shell:window.show", "shell:window.hide", "shell:window.set_focus"})
    EXPECT_EQ(invoke(shell, op), "rejected: " + std::string(op).substr(6) + " not allowed") << op;
  EXPECT_EQ(invoke(shell, "shell:window.is_maximized"), "false");
  EXPECT_EQ(core::Json::parse(gt::window_facts(shell))["decorated"], false);

  // The shell's own fetch and autostart switch.
  const std::string fetched =
      invoke(shell, "shell:http.fetch", "{url: 'http://127.0.0.1:" + std::to_string(port) + "/health'}");
  EXPECT_EQ(core::Json::parse(fetched)["status"], 200) << fetched;
  EXPECT_EQ(invoke(shell, "shell:http.fetch", "{url: 'file:///etc/hostname'}").rfind("rejected: url not allowed", 0), 0u);
  const fs::path entry = platform::autostart_entry_path();
  EXPECT_EQ(invoke(shell, "shell:autostart.enable"), "null");
  EXPECT_EQ(invoke(shell, "shell:autostart.is_enabled"), "true");
  EXPECT_NE(tessara::testing::read_file(entry).find("Exec=\"/opt/Brindle Hub/brindlehub\"\n"), std::string::npos);
  EXPECT_EQ(invoke(shell, "shell:autostart.disable"), "null");
  EXPECT_FALSE(fs::exists(entry));

  // The gallery as the user sees it.
  const fs::path shot = fs::path(std::getenv("TESSARA_TEST_TMP") ? std::getenv("TESSARA_TEST_TMP") : tmp.path().string()) /
                        "desktop-window.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(gt::snapshot(shell, shot));

  // Close hides to the tray: page quietened, state saved, window hidden; restore brings it back once.
  gt::request_close(shell);
  ASSERT_TRUE(eventually([&] { return core::Json::parse(gt::window_facts(shell))["visible"] == false; }));
  EXPECT_TRUE(eventually([&] { return gt::call_in_page(shell, "return window.__tessara_hidden === true") == "true"; }));
  EXPECT_EQ(gt::call_in_page(shell, "return document.querySelectorAll('img[src]:not([src=\"\"])').length"), "0");
  EXPECT_TRUE(fs::exists(options.window_state_file));
  restore_main_window(shell);
  ASSERT_TRUE(eventually([&] { return core::Json::parse(gt::window_facts(shell))["visible"] == true; }));
  EXPECT_TRUE(eventually([&] { return gt::call_in_page(shell, "return window.__tessara_hidden") == "false"; }));

  // Once the main frame shows another origin, the old secret runs nothing.
  const std::string secret = gt::secret(shell);
  gt::call_in_page(shell, "location.href = 'http://127.0.0.1:" + std::to_string(port) + "/'; return 1");
  ASSERT_TRUE(eventually([&] { return gt::page_uri(shell).rfind("http://127.0.0.1:", 0) == 0; }));
  ASSERT_TRUE(eventually(
      [&] { return gt::call_in_page(shell, "return location.protocol + document.readyState") == "\"http:complete\""; }));
  EXPECT_EQ(gt::call_in_page(shell, "return typeof window.__BRINDLEHUB_SHELL__"), "\"undefined\"");
  EXPECT_EQ(invoke(shell, "store_paired_server_credentials", "{credentials: {}}", "'" + secret + "'"),
            "rejected: Not allowed");
  EXPECT_FALSE(fs::exists(credentials));

  EXPECT_EQ(running.stop(), 0);
}

// Drags `files` from a window of another process onto screen point (x, y) with the real pointer;
// the helper's exit status (0: the target took the drop).
int drag_onto_screen(int x, int y, const std::vector<fs::path>& files) {
  platform::ProcessOptions o;
  o.argv = {(fs::read_symlink("/proc/self/exe").parent_path() / "drag_files").string(), "--to", std::to_string(x),
            std::to_string(y)};
  for (const auto& f : files) o.argv.push_back(f.string());
  o.timeout = std::chrono::seconds(120);
  auto result = platform::run_process(o);
  return result.status.code.value_or(-1);
}

TEST_F(GtkWindowTest, FilesDraggedOntoThePageReachTheProgramAndNeverReplaceThePage) {
  if (!fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "drag_files"))
    GTEST_SKIP() << "the drag helper was not built (no XTest)";
  SetUpWindow window;
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  platform::Shell& shell = window.shell();
  const TempDir& tmp = window.tmp;
  // The page's own drop events would mean WebKit handled the drop.
  gt::call_in_page(shell,
                   "window.__drops = []; window.__page_drops = 0;"
                   "window.addEventListener('brindlehub-shell-event', e => {"
                   "if (e.detail.event === 'brindle-create-file-drop') window.__drops.push(e.detail); });"
                   "document.addEventListener('drop', () => window.__page_drops++, true); return 1");

  const fs::path flow = tmp.path() / "a flow.json", notes = tmp.path() / "notes.txt";
  tessara::testing::write_file(flow, "{}\n");
  tessara::testing::write_file(notes, "text");
  auto facts = core::Json::parse(gt::window_facts(shell));
  ASSERT_EQ(drag_onto_screen(facts["x"].get<int>() + 200, facts["y"].get<int>() + 150, {flow, notes}), 0);

  ASSERT_TRUE(eventually([&] { return gt::call_in_page(shell, "return window.__drops.length") == "1"; }))
      << gt::call_in_page(shell, "return JSON.stringify({d: window.__drops, p: window.__page_drops, u: location.href})");
  EXPECT_EQ(core::Json::parse(gt::call_in_page(shell, "return window.__drops[0]")),
            core::Json::parse(core::Json{{"event", "brindle-create-file-drop"},
                                         {"payload", {{"paths", {flow.string(), notes.string()}},
                                                      {"position", {{"x", 200}, {"y", 150}}}}}}
                                  .dump()));
  EXPECT_EQ(gt::call_in_page(shell, "return window.__page_drops"), "0");
  EXPECT_EQ(gt::page_uri(shell).rfind("bhapp://localhost/", 0), 0u) << gt::page_uri(shell);
  const std::string read_args = "{path: " + core::dump_compact(core::Json(flow.string())) + "}";
  EXPECT_EQ(invoke(shell, "read_create_drop_file", read_args),
            R"({"name":"a flow.json","mime":"application/json","bytes":"e30K"})");

  // Dropped on the page a second time, the same file still leaves the app in place.
  ASSERT_EQ(drag_onto_screen(facts["x"].get<int>() + 600, facts["y"].get<int>() + 400, {notes}), 0);
  ASSERT_TRUE(eventually([&] { return gt::call_in_page(shell, "return window.__drops.length") == "2"; }));
  EXPECT_EQ(gt::page_uri(shell).rfind("bhapp://localhost/", 0), 0u) << gt::page_uri(shell);
  EXPECT_EQ(gt::call_in_page(shell, "return window.__page_drops"), "0");
  EXPECT_EQ(window.running->stop(), 0);
}

TEST_F(GtkWindowTest, ASavedMaximisedStateComesBackMaximisedAndUndecorated) {
  TempDir tmp;
  platform::GtkShellOptions options;
  options.window_state_file = tmp.path() / ".window-state.json";
  options.catch_signals = false;
  options.tray = false;
  options.start_url = "about:blank";
  tessara::testing::write_file(options.window_state_file,
                               R"({"decorated":true,"height":700,"maximized":true,"width":900,"x":10,"y":20})");
  RunningShell running(options, [](platform::Shell&) {});
  ASSERT_NE(running.get(), nullptr);
  auto facts = core::Json::parse(gt::window_facts(*running.get()));
  EXPECT_EQ(facts["decorated"], false);
  // Without a window manager the request stays a request; the window still comes up undecorated.
  EXPECT_GE(facts["width"].get<int>(), 900);
  EXPECT_EQ(running.stop(), 0);
}

TEST_F(GtkWindowTest, AShownWindowKeepsItsSizeAcrossASigtermAndTheNextStart) {
  TempDir tmp;
  core::Runtime runtime(1);
  platform::GtkShellOptions options;
  options.window_state_file = tmp.path() / ".window-state.json";
  options.catch_signals = true;
  options.tray = false;
  auto ready = [&](platform::Shell& s) { connect_desktop_window(s, runtime.executor(), 1); };
  auto size_is = [](platform::Shell& s, int width, int height) {
    return eventually([&] {
      auto f = core::Json::parse(gt::window_facts(s));
      return f["width"] == width && f["height"] == height && f["visible"] == true;
    });
  };
  {
    RunningShell running(options, ready);
    ASSERT_NE(running.get(), nullptr);
    platform::Shell& shell = *running.get();
    ASSERT_TRUE(size_is(shell, 1280, 800)) << gt::window_facts(shell);
    gt::resize_window(shell, 900, 640);
    ASSERT_TRUE(size_is(shell, 900, 640)) << gt::window_facts(shell);
    ASSERT_FALSE(fs::exists(options.window_state_file));
    // The shell's own signal handler takes it; this stand-in program only records it.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(options.window_state_file); }, std::chrono::seconds(120)));
    EXPECT_EQ(running.stop(), 0);
  }
  auto saved = core::Json::parse(tessara::testing::read_file(options.window_state_file));
  EXPECT_EQ(saved["width"], 900) << saved;
  EXPECT_EQ(saved["height"], 640) << saved;
  EXPECT_EQ(saved["visible"], true) << saved;

  RunningShell again(options, ready);
  ASSERT_NE(again.get(), nullptr);
  EXPECT_TRUE(size_is(*again.get(), 900, 640)) << gt::window_facts(*again.get());
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(GtkWindowTest, AMaximisedWindowIsSavedOnHideAndComesBackMaximisedOverItsOwnSize) {
  tessara::testing::WindowManager wm;
  if (!wm.on_path()) GTEST_SKIP() << "openbox is not on PATH: nothing on the display maximises windows";
  ASSERT_TRUE(wm.running()) << wm.failure();
  TempDir tmp;
  core::Runtime runtime(1);
  platform::GtkShellOptions options;
  options.window_state_file = tmp.path() / ".window-state.json";
  options.catch_signals = false;
  options.tray = false;
  auto ready = [&](platform::Shell& s) { connect_desktop_window(s, runtime.executor(), 1); };
  auto facts = [](platform::Shell& s) { return core::Json::parse(gt::window_facts(s)); };
  auto page_loaded = [](platform::Shell& s) {
    return eventually(
        [&] { return gt::call_in_page(s, "return location.protocol + document.readyState") == "\"bhapp:complete\""; },
        std::chrono::seconds(120));
  };
  auto is = [&](platform::Shell& s, bool maximized, int width, int height) {
    return eventually([&] {
      auto f = facts(s);
      return f["maximized"] == maximized && f["width"] == width && f["height"] == height;
    });
  };

  {
    RunningShell running(options, ready);
    ASSERT_NE(running.get(), nullptr);
    platform::Shell& shell = *running.get();
    ASSERT_TRUE(page_loaded(shell));
    ASSERT_TRUE(is(shell, false, 1280, 800)) << gt::window_facts(shell);
    gt::call_in_page(shell, "window.__sizes = []; window.addEventListener('brindlehub-shell-event', e => {"
                            "if (e.detail.event === 'shell:window.resized') window.__sizes.push(e.detail.payload); });"
                            "return 1");
    EXPECT_EQ(invoke(shell, "shell:window.maximize"), "null");
    ASSERT_TRUE(is(shell, true, 1920, 1080)) << gt::window_facts(shell);
    EXPECT_EQ(invoke(shell, "shell:window.is_maximized"), "true");
    // The title bar learns of the new size from the shell's event.
    EXPECT_TRUE(eventually([&] {
      return gt::call_in_page(shell, "return JSON.stringify(window.__sizes.at(-1))") ==
             R"("{\"height\":1080,\"width\":1920}")";
    })) << gt::call_in_page(shell, "return JSON.stringify(window.__sizes)");
    // Closing hides the window and saves its state.
    gt::request_close(shell);
    ASSERT_TRUE(eventually([&] { return facts(shell)["visible"] == false; }));
    EXPECT_EQ(running.stop(), 0);
  }
  auto saved = core::Json::parse(tessara::testing::read_file(options.window_state_file));
  EXPECT_EQ(saved["maximized"], true) << saved;
  EXPECT_EQ(saved["width"], 1280) << saved;
  EXPECT_EQ(saved["height"], 800) << saved;

  RunningShell again(options, ready);
  ASSERT_NE(again.get(), nullptr);
  platform::Shell& shell = *again.get();
  ASSERT_TRUE(page_loaded(shell));
  ASSERT_TRUE(is(shell, true, 1920, 1080)) << gt::window_facts(shell);
  EXPECT_EQ(facts(shell)["decorated"], false);
  // Unmaximised, it returns to the size it had before, not the screen's.
  EXPECT_EQ(invoke(shell, "shell:window.unmaximize"), "null");
  EXPECT_TRUE(is(shell, false, 1280, 800)) << gt::window_facts(shell);
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(GtkWindowTest, DialogsAnswerThePageAndTheTrayRestoresOnceAndQuitsOnce) {
  core::log::Capture log;
  WindowStart with_tray;
  with_tray.tray = true;
  SetUpWindow window(with_tray);
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  platform::Shell& shell = window.shell();
  const TempDir& tmp = window.tmp;
  const std::uint16_t port = window.port;

  // The real dialogs, answered as a user would while the page waits for them.
  const fs::path folder = tmp.path() / "picked folder";
  fs::create_directories(folder);
  tessara::testing::write_picture(folder / "still.png", tessara::testing::solid_picture(4, 4, 3, {1, 2, 3}));
  auto ask = [&](std::string cmd, std::string args) {
    return std::async(std::launch::async, [&shell, cmd, args] { return invoke(shell, cmd, args); });
  };
  const auto bound = std::chrono::seconds(60);
  auto folder_reply = ask("shell:dialog.open", "{directory: true, title: 'Pick a folder'}");
  EXPECT_EQ(gt::answer_file_dialog(shell, folder, bound), "Pick a folder");
  EXPECT_EQ(folder_reply.get(), core::dump_compact(core::Json(folder.string())));
  auto cancelled = ask("shell:dialog.open", "{multiple: true}");
  EXPECT_TRUE(gt::answer_file_dialog(shell, std::nullopt, bound));
  EXPECT_EQ(cancelled.get(), "null");

  auto picked = ask("pick_direct_media_file", "{}");
  ASSERT_TRUE(gt::answer_file_dialog(shell, folder / "still.png", bound));
  auto media = core::Json::parse(picked.get());
  EXPECT_EQ(media["filename"], "still.png") << media;
  EXPECT_EQ(tessara::testing::http(port, "GET", media["url"].get<std::string>()).status, 200) << media;
  auto none = ask("pick_direct_media_file", "{}");
  EXPECT_TRUE(gt::answer_file_dialog(shell, std::nullopt, bound));
  EXPECT_EQ(none.get(), "null");

  // Close hides; "Open BrindleHub" restores; a second restore leaves the page alone.
  gt::request_close(shell);
  ASSERT_TRUE(eventually([&] { return core::Json::parse(gt::window_facts(shell))["visible"] == false; }));
  EXPECT_EQ(log.count("Window close requested, hiding to tray..."), 1u);
  ASSERT_TRUE(gt::activate_tray_item(shell, "open"));
  ASSERT_TRUE(eventually([&] { return core::Json::parse(gt::window_facts(shell))["visible"] == true; }));
  ASSERT_TRUE(eventually([&] { return gt::call_in_page(shell, "return window.__tessara_hidden") == "false"; }));
  gt::call_in_page(shell, "const i = document.createElement('img'); i.id = 'kept'; i.dataset.lazySrc = 'bhapp://localhost/a';"
                          "document.body.appendChild(i); return 1");
  ASSERT_TRUE(gt::activate_tray_item(shell, "open"));
  EXPECT_EQ(gt::call_in_page(shell, "await new Promise(r => setTimeout(r, 100));"
                                    "return document.getElementById('kept').dataset.lazySrc"),
            "\"bhapp://localhost/a\"");

  // Two clicks on "Quit" and the page's quit (never answered): one clean-up, after which the loop ends
  // by itself with exit code 0. Nothing is waited for once the clicks are in: a quick clean-up can end
  // the loop before any answer comes back.
  ASSERT_TRUE(gt::activate_tray_item(shell, "quit", 2));
  gt::start_in_page(shell, "window.webkit.messageHandlers.brindlehub.postMessage({secret: "
                           "window.__BRINDLEHUB_SHELL__.secret, cmd: 'quit_app', args: {}})");
  EXPECT_EQ(window.running->wait_for_exit(), 0);
  EXPECT_EQ(log.count("[AddonManager] Stopping all running addons..."), 1u);
  EXPECT_EQ(log.count("Window close requested"), 1u);
}

// The window has no frame of its own: the server selection screen, opened from the title bar's
// switch, still has the bar that drags, minimises and closes the window.
TEST_F(GtkWindowTest, TheServerSelectionScreenKeepsTheWindowsTitleBar) {
  core::log::Capture log;
  SetUpWindow window;
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  platform::Shell& shell = window.shell();
  auto page_shows = [&](const std::string& selector) {
    return eventually([&] {
      return gt::call_in_page(shell, "return document.querySelector(" + core::dump_compact(core::Json(selector)) +
                                         ") !== null") == "true";
    },
                      std::chrono::seconds(120));
  };
  // A paired server (nothing listens on its port) with this device chosen: the bar offers the switch.
  gt::call_in_page(shell,
                   "localStorage.setItem('tessara_servers', JSON.stringify([{id: 'attic', name: 'Attic', url: "
                   "'http://127.0.0.1:1'}])); localStorage.setItem('tessara_active_server', '__local__');"
                   "location.reload(); return 1");
  ASSERT_TRUE(window.page_loaded());
  ASSERT_TRUE(page_shows(".title-bar .switch-server"));
  gt::call_in_page(shell, "document.querySelector('.title-bar .switch-server').click(); return 1");
  ASSERT_TRUE(page_shows(".server-select-screen"));

  // What the pointer meets at each part of the bar: the part itself, above the screen.
  const std::string hit = gt::call_in_page(shell, R"(
    const at = (sel) => {
      const el = document.querySelector(sel)
      if (!el) return 'missing'
      const r = el.getBoundingClientRect()
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return top && (top === el || el.contains(top)) ? 'reachable' : 'covered by ' + (top ? top.className : 'nothing')
    }
    const bar = document.querySelector('.title-bar')
    const header = document.querySelector('.server-select-header')
    return JSON.stringify({
      drag: at('.title-bar-drag[data-brindlehub-drag-region]'),
      minimize: at('.title-bar-btn.minimize'),
      maximize: at('.title-bar-btn.maximize'),
      close: at('.title-bar-btn.close'),
      below: !!bar && !!header && header.getBoundingClientRect().top >= bar.getBoundingClientRect().bottom,
    }))");
  ASSERT_EQ(core::Json::parse(core::Json::parse(hit).get<std::string>()),
            core::Json::parse(R"({"drag":"reachable","minimize":"reachable","maximize":"reachable","close":"reachable","below":true})"))
      << hit;
  const fs::path shot = fs::path(std::getenv("TESSARA_TEST_TMP") ? std::getenv("TESSARA_TEST_TMP") : window.tmp.path().string()) /
                        "desktop-server-selection.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(gt::snapshot(shell, shot));

  // Its close button works from here: the window goes to the tray.
  gt::call_in_page(shell, "document.querySelector('.title-bar-btn.close').click(); return 1");
  EXPECT_TRUE(eventually([&] { return core::Json::parse(gt::window_facts(shell))["visible"] == false; }));
  EXPECT_EQ(log.count("Window close requested, hiding to tray..."), 1u);
}

TEST_F(GtkWindowTest, ThePagesMessageBoxesCarryTheProgramsNameAndAnswerThePage) {
  SetUpWindow window;
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  platform::Shell& shell = window.shell();
  const auto bound = std::chrono::seconds(60);
  // The page waits in the box; its answer is read once the box is answered.
  const struct {
    std::string call;
    bool accept;
    std::string answer;
  } cases[] = {
      {"confirm('Remove Remote Box?')", true, "true"},
      {"confirm('Remove Remote Box?')", false, "false"},
      {"prompt('Name?', 'Box')", true, "\"Box\""},
      {"prompt('Name?', 'Box')", false, "null"},
      {"(alert('Saved'), 'shown')", true, "\"shown\""},
  };
  for (const auto& c : cases) {
    gt::call_in_page(shell, "window.__answer = 'waiting'; return 1");
    gt::start_in_page(shell, "window.__answer = " + c.call);
    ASSERT_EQ(gt::answer_message_dialog(shell, c.accept, bound), "BrindleHub") << c.call;
    EXPECT_TRUE(eventually([&] { return gt::call_in_page(shell, "return window.__answer") == c.answer; })) << c.call;
  }
}

TEST_F(GtkWindowTest, TrayOpenInBrowserHandsTheLoopbackAddressToTheDefaultBrowser) {
  // A stand-in browser, made the default for http in this test's own desktop settings, writes down
  // the address it was started with.
  TempDir desk;
  const fs::path opened = desk.path() / "opened.txt";
  const fs::path script = desk.path() / "fake-browser.sh";
  tessara::testing::write_script(script, "printf '%s' \"$1\" > '" + opened.string() + ".part' && mv '" + opened.string() +
                                             ".part' '" + opened.string() + "'\n");
  fs::create_directories(desk.path() / "data/applications");
  tessara::testing::write_file(desk.path() / "data/applications/tessara-fake-browser.desktop",
                               "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + script.string() +
                                   " %u\nMimeType=x-scheme-handler/http;\n");
  fs::create_directories(desk.path() / "config");
  tessara::testing::write_file(desk.path() / "config/mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/http=tessara-fake-browser.desktop\n");
  ScopedEnv data_home("XDG_DATA_HOME", (desk.path() / "data").string());
  ScopedEnv config_home("XDG_CONFIG_HOME", (desk.path() / "config").string());

  WindowStart with_tray;
  with_tray.tray = true;
  SetUpWindow window(with_tray);
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  ASSERT_TRUE(gt::activate_tray_item(window.shell(), "browser"));
  ASSERT_TRUE(eventually([&] { return fs::exists(opened); }, std::chrono::seconds(120)));
  EXPECT_EQ(tessara::testing::read_file(opened), "http://127.0.0.1:" + std::to_string(window.port));
  // the window stays as it was
  EXPECT_EQ(core::Json::parse(gt::window_facts(window.shell()))["visible"], true);
  ASSERT_TRUE(gt::activate_tray_item(window.shell(), "quit"));
  EXPECT_EQ(window.running->wait_for_exit(), 0);
}

// The program's own icon: what the window system shows for the window, and the file the tray was
// given, are the embedded picture.
TEST_F(GtkWindowTest, TheWindowAndTheTrayShowTheProgramsOwnIcon) {
  TempDir tmp;
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", tmp.path().string());
  const auto png = platform::app_icon_png();
  const platform::IconImage icon = platform::decode_app_icon(png);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);

  platform::GtkShellOptions options;
  options.window_state_file = tmp.path() / ".window-state.json";
  options.catch_signals = false;
  options.start_url = "about:blank";
  RunningShell running(options, [](platform::Shell& s) { s.build_tray(1); });
  ASSERT_NE(running.get(), nullptr);
  platform::Shell& shell = *running.get();

  std::optional<platform::IconImage> shown;
  ASSERT_TRUE(eventually([&] { return (shown = gt::window_icon(shell)).has_value(); }, std::chrono::seconds(120)));
  EXPECT_EQ(shown->width, 32);
  EXPECT_EQ(shown->height, 32);
  EXPECT_TRUE(shown->rgba == icon.rgba) << "the window's icon is not the program's";

  const fs::path tray_file = tmp.path() / "tessara" / "tray-icon.png";
  EXPECT_EQ(gt::tray_icon(shell), tray_file.string());
  EXPECT_EQ(tessara::testing::read_file(tray_file), std::string(png.begin(), png.end()));
  EXPECT_EQ(fs::status(tray_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tray_file.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(running.stop(), 0);
}

// Anything but a 32 x 32 PNG is refused with the decoder's reason, so a damaged icon stops the start.
TEST_F(GtkWindowTest, IconBytesThatAreNotA32PixelPngAreRefused) {
  const auto png = platform::app_icon_png();
  const std::vector<std::uint8_t> good(png.begin(), png.end());
  std::vector<std::uint8_t> flipped = good;
  for (std::size_t i = 60; i < 80; ++i) flipped[i] ^= 0x5a;  // inside the image data: its checksum fails
  TempDir tmp;
  tessara::testing::write_solid(tmp.path() / "small.png", 16, 16, {10, 20, 30, 255}, 4);
  const std::string small = tessara::testing::read_file(tmp.path() / "small.png");
  const std::string text = "not a picture at all";

  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"cut in half", {good.begin(), good.begin() + good.size() / 2}},
      {"damaged image data", flipped},
      {"not a PNG", {text.begin(), text.end()}},
      {"16 x 16", {small.begin(), small.end()}},
  };
  for (const auto& [name, bytes] : cases) {
    try {
      platform::decode_app_icon(bytes);
      ADD_FAILURE() << name << ": decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the program's icon cannot be decoded: ", 0), 0u) << name << ": " << e.what();
    }
  }
  EXPECT_EQ(platform::decode_app_icon(good).width, 32);
}

TEST_F(GtkWindowTest, OnceQuittingACloseClosesTheWindow) {
  TempDir tmp;
  core::log::Capture log;
  core::Runtime runtime(1);
  auto quit = std::make_shared<QuitRequested>();
  platform::GtkShellOptions options;
  options.window_state_file = tmp.path() / ".window-state.json";
  options.catch_signals = false;
  options.tray = false;
  options.start_url = "about:blank";
  RunningShell running(options, [&](platform::Shell& s) {
    s.state().manage(quit);
    connect_desktop_window(s, runtime.executor(), 1);
  });
  ASSERT_NE(running.get(), nullptr);
  platform::Shell& shell = *running.get();
  // Shown once the handlers are in place.
  ASSERT_TRUE(eventually([&] { return core::Json::parse(gt::window_facts(shell))["visible"] == true; }));
  quit->value = true;
  gt::request_close(shell);
  EXPECT_TRUE(eventually([&] { return gt::window_facts(shell) == "null"; }));
  EXPECT_EQ(log.count("Quit requested, closing window..."), 1u);
  EXPECT_FALSE(fs::exists(options.window_state_file));
  EXPECT_EQ(running.stop(), 0);
}

TEST_F(GtkWindowTest, TheInterpolationManagerReachesThePageThroughTheBridgeSocket) {
  SetUpWindow window;
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  platform::Shell& shell = window.shell();
  const TempDir& tmp = window.tmp;
  gt::call_in_page(shell,
                   "window.__svp = []; window.addEventListener('brindlehub-shell-event', e => "
                   "{ if (e.detail.event.startsWith('svp-')) window.__svp.push(e.detail); }); return 1");

  const fs::path socket = tmp.path() / "mpvpipe";
  tessara::testing::ManagerClient manager(socket);
  ASSERT_TRUE(manager.connected());
  EXPECT_EQ(manager.property("input-ipc-server")["data"], socket.string());
  EXPECT_EQ(manager.property("display-names")["data"], core::Json::array({shell.main_display_name()}));

  // The page reports its playback; the manager inserts its filter and pauses.
  EXPECT_EQ(invoke(shell, "update_svp_manager_playback",
                   "{update: {enabled: true, path: '/v/clip.mkv', fps: 24, width: 1280, height: 720, mediaKey: 'm1'}}"),
            "null");
  EXPECT_EQ(manager.property("path")["data"], "/v/clip.mkv");
  tessara::testing::write_file(tmp.path() / "graph.vpy", "rate:{num:5,den:2}");
  const std::string add =
      core::Json{{"command", {"vf", "add", "@svp:vapoursynth=" + (tmp.path() / "graph.vpy").string() + ":4:25"}}}.dump();
  EXPECT_EQ(manager.request(add), R"({"data":null,"error":"success","request_id":null})");
  EXPECT_EQ(manager.request(R"({"command":["set_property","pause",true]})"),
            R"({"data":null,"error":"success","request_id":null})");
  EXPECT_EQ(manager.property("estimated-vf-fps")["data"], 60.0);

  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen = gt::call_in_page(shell, "return JSON.stringify(window.__svp)");
    return seen.find("svp-manager-set-paused") != std::string::npos;
  })) << seen;
  auto events = core::Json::parse(core::Json::parse(seen).get<std::string>());
  ASSERT_EQ(events.size(), 2u) << seen;
  EXPECT_EQ(events[0]["event"], "svp-manager-filter-changed");
  EXPECT_EQ(events[0]["payload"]["enabled"], true);
  EXPECT_EQ(events[0]["payload"]["graphRevision"], 1);
  EXPECT_EQ(events[0]["payload"]["mediaKey"], "m1");
  EXPECT_EQ(events[1]["event"], "svp-manager-set-paused");
  EXPECT_EQ(events[1]["payload"]["paused"], true);
  EXPECT_EQ(events[1]["payload"]["mediaKey"], "m1");

  manager.close();
  EXPECT_EQ(window.running->stop(), 0);
}

// A library clip in the window's viewer when the web view cannot decode H.264: neither the file nor
// its transcode (H.264 too) plays, and the viewer says so instead of standing at 0:00.
TEST_F(GtkWindowTest, AClipNeitherTheFileNorItsTranscodeOfWhichDecodesSaysItCouldNotBePlayed) {
  TempDir media;
  const fs::path clip = media.path() / "clips" / "film.mp4";
  ASSERT_TRUE(tessara::testing::cached_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-an"}, clip));
  SetUpWindow window;
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  platform::Shell& shell = window.shell();
  const std::uint16_t port = window.port;
  const auto added = tessara::testing::http(port, "POST", "/api/directories",
                                            core::Json({{"path", clip.parent_path().string()}}).dump());
  ASSERT_LT(added.status, 300) << added.body;
  ASSERT_TRUE(eventually([&] {
    return tessara::testing::http(port, "GET", "/api/images?media_type=video").body.find("film.mp4") != std::string::npos;
  }));
  // Whether this web view decodes H.264 at all, as a file or through media source extensions.
  const bool decodes = gt::call_in_page(shell, "const t = 'video/mp4; codecs=\"avc1.42E01E\"';"
                                               "return document.createElement('video').canPlayType(t) !== '' ||"
                                               " (window.MediaSource !== undefined && MediaSource.isTypeSupported(t))") == "true";
  // The page's own first redirect (/index.html to /) can still come after a move made this early,
  // so the move is made again until the page stands on /videos.
  ASSERT_TRUE(eventually([&] {
    return gt::call_in_page(shell,
                            "if (location.pathname !== '/videos') {"
                            "  history.pushState(null, '', '/videos'); dispatchEvent(new PopStateEvent('popstate')); return false }"
                            "const t = document.querySelector('[data-image-id]'); if (t) t.click(); return !!t") == "true";
  })) << gt::call_in_page(shell, "return location.href");
  const std::string failure = "return document.querySelector('.lightbox .video-play-failure')?.textContent ?? ''";
  const std::string playing = "const v = document.querySelector('.lightbox video'); return !!v && v.videoWidth > 0";
  if (decodes) {
    EXPECT_TRUE(eventually([&] { return gt::call_in_page(shell, playing) == "true"; }));
    EXPECT_EQ(gt::call_in_page(shell, failure), "\"\"");
  } else {
    EXPECT_TRUE(eventually([&] { return gt::call_in_page(shell, failure) != "\"\""; }))
        << gt::call_in_page(shell, "return document.querySelector('.lightbox')?.textContent ?? 'no viewer'");
    EXPECT_EQ(gt::call_in_page(shell, failure),
              "\"Video Could Not Be PlayedNeither the file nor a transcode of it could be decoded here.\"");
  }
  const char* tmp = std::getenv("TESSARA_TEST_TMP");
  gt::snapshot(shell, fs::path(tmp ? tmp : window.tmp.path().string()) / "window-clip-not-played.png");
  EXPECT_EQ(window.running->stop(), 0);
  // The window's end is the end of the program it ran, clip and all: its data folder is free at once
  // for the next start, and nothing of it is left to be torn down under the runtime or the exit.
  EXPECT_NO_THROW(lock_data_dir(window.tmp.path() / "data"));
}

// The page's start-up clip and a later start's clip, as the desktop window shows them.
TEST_F(GtkWindowTest, AStartupClipIsShownOnceAndALaterStartHandsItsClipToThePage) {
  core::log::Capture log;
  TempDir clips;
  const fs::path first_clip = clips.path() / "first clip.webm", second_clip = clips.path() / "second.webm";
  ASSERT_TRUE(tessara::testing::make_vp8_clip(first_clip));
  ASSERT_TRUE(tessara::testing::make_vp8_clip(second_clip));
  WindowStart start;
  start.args = {first_clip.string()};
  start.single_instance = true;
  SetUpWindow window(start);
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  platform::Shell& shell = window.shell();
  const std::uint16_t port = window.port;
  EXPECT_EQ(log.count("[DirectFile] captured startup video first clip.webm"), 1u);

  // The address the viewer's video plays, as a path on the server ("" while it shows none).
  auto shown = [&] {
    auto src = core::Json::parse(gt::call_in_page(
        shell, "const v = document.querySelector('.direct-file-viewer video'); return v ? v.currentSrc || v.src : ''"));
    const std::string url = src.is_string() ? src.get<std::string>() : "";
    const auto at = url.find("/api/direct-files/");
    return at == std::string::npos ? std::string() : url.substr(at);
  };
  ASSERT_TRUE(eventually([&] { return log.count("[DirectFile] frontend playing") > 0; }, std::chrono::seconds(120)))
      << core::Json(log.lines()).dump(1);
  EXPECT_EQ(log.count("[DirectFile] opening startup media first clip.webm"), 1u);
  EXPECT_EQ(log.count("[DirectFile] frontend error"), 0u);
  const std::string first_url = shown();
  ASSERT_NE(first_url, "");
  EXPECT_EQ(tessara::testing::http(port, "GET", first_url).status, 200);

  // Reloaded, the page shows nothing: the clip was handed over once for this run.
  const std::size_t loads = log.count("[DirectFile] frontend loadstart");
  ASSERT_GE(loads, 1u);
  gt::call_in_page(shell, "window.__before_reload = true; setTimeout(() => location.reload(), 0); return 1");
  ASSERT_TRUE(eventually([&] {
    return gt::call_in_page(shell, "return window.__before_reload === undefined && document.readyState === 'complete'"
                                   " && document.querySelector('.app') !== null") == "true";
  }, std::chrono::seconds(120)));
  EXPECT_EQ(invoke(shell, "take_startup_media_file"), "null");
  EXPECT_EQ(gt::call_in_page(shell, "return document.querySelectorAll('.direct-file-viewer, video').length"), "0");
  EXPECT_EQ(log.count("[DirectFile] opening startup media"), 1u);
  EXPECT_EQ(log.count("[DirectFile] frontend loadstart"), loads);

  // A later start with "--mute" and another clip hands its command line over and ends at once; the
  // page gets the new clip's record, and the earlier address is gone.
  gt::call_in_page(shell, "window.__opened = []; window.addEventListener('brindlehub-shell-event', e => {"
                          "if (e.detail.event === 'direct-file-open-requested') window.__opened.push(e.detail.payload); });"
                          "return 1");
  const std::size_t playing = log.count("[DirectFile] frontend playing");
  platform::ProcessOptions again;
  again.argv = {tessara::testing::program_path().string(), "--mute", second_clip.string()};
  again.env = {{"DISPLAY", std::getenv("DISPLAY")},
               {"XDG_RUNTIME_DIR", window.tmp.path().string()},
               {"TESSARA_DISABLE_SINGLE_INSTANCE", std::nullopt},
               {"TESSARA_PORTABLE_DATA", (clips.path() / "data").string()},
               {"TESSARA_PORT", std::to_string(tessara::testing::free_port())}};
  again.timeout = std::chrono::seconds(120);
  const auto handed = platform::run_process(again);
  EXPECT_TRUE(handed.success()) << handed.status.text() << handed.stderr_text;
  EXPECT_EQ(handed.stdout_text.find("[Startup] Data dir"), std::string::npos) << handed.stdout_text;

  ASSERT_TRUE(eventually([&] { return gt::call_in_page(shell, "return window.__opened.length") == "1"; },
                         std::chrono::seconds(60)));
  auto record = core::Json::parse(core::Json::parse(gt::call_in_page(shell, "return JSON.stringify(window.__opened[0])"))
                                      .get<std::string>());
  EXPECT_EQ(record["filename"], "second.webm") << record;
  EXPECT_EQ(record["muted"], true) << record;
  EXPECT_EQ(record["svp"], false) << record;
  const std::string second_url = record.value("url", "");
  EXPECT_EQ(second_url.rfind("/api/direct-files/", 0), 0u) << record;
  EXPECT_NE(second_url, first_url);
  const auto gone = tessara::testing::http(port, "GET", first_url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(core::Json::parse(gone.body, nullptr, false), core::Json({{"detail", "Direct media file is no longer available"}}))
      << gone.body;
  EXPECT_EQ(tessara::testing::http(port, "GET", second_url).status, 200);
  // The viewer plays the new clip.
  EXPECT_TRUE(eventually([&] { return log.count("[DirectFile] frontend playing") > playing && shown() == second_url; },
                         std::chrono::seconds(60)))
      << shown();
  EXPECT_EQ(log.count("[DirectFile] frontend error"), 0u);
  EXPECT_EQ(window.running->stop(), 0);
}

// The creation studio in the desktop window: the add-on (installed beforehand, started here) on a
// stand-in backend that serves the stand-in editor; the view opened from the gallery connects, and a
// PNG dragged onto it from another program becomes the studio's editing reference. The stand-in
// fails the first request for the editor's entry module, as a request lost on a loaded machine
// would: the studio page loads again by itself and still connects.
TEST_F(GtkWindowTest, TheStudioViewConnectsAndTakesAPngDroppedOnIt) {
  ASSERT_TRUE(fs::exists(tessara::testing::kCreateAddonDir / "installer.py"))
      << "the creation add-on's installer is missing: " << tessara::testing::kCreateAddonDir;
  using namespace std::chrono_literals;
  TempDir work;
  ScopedEnv state_dir("TESSARA_CREATE_STATE_DIR", (work.path() / "state").string());

  // The stand-in backend prints its port on its first line.
  const fs::path standin = fs::path(TESSARA_SIDECARS_DIR).parent_path() / "tests" / "support" / "studio_editor_backend.py";
  tessara::testing::Program backend(work.path() / "unused", 0, {},
                                    {standin.string(), "--scratch", (work.path() / "scratch").string(), "--run-delay", "1.5",
                                     "--fail-once", "main.js"},
                                    "/usr/bin/python3");
  std::string backend_url;
  ASSERT_TRUE(eventually([&] {
    const std::string out = backend.output();
    if (out.find('\n') == std::string::npos) return false;
    auto first = core::Json::parse(out.substr(0, out.find('\n')), nullptr, false);
    if (!first.is_object() || !first.contains("port")) return false;
    backend_url = "http://127.0.0.1:" + std::to_string(first["port"].get<int>());
    return true;
  }, 60s)) << backend.output();

  // The add-on counts as installed once its environment exists; it listens on a free port.
  const std::uint16_t addon_port = tessara::testing::free_port();
  WindowStart start;
  start.prepare = [](const fs::path& data) {
    tessara::testing::make_fixture_venv(addons::addon_venv_dir(data, "brindle-create"));
  };
  start.addon_setup = [addon_port](addons::AddonManager& manager) {
    manager.sidecar_config().port = [addon_port](const addons::AddonDescriptor& d) {
      return d.id == "brindle-create" ? std::optional<std::uint16_t>(addon_port) : d.port;
    };
    // The add-on's interpreter starting beside the window's web process on a loaded machine has
    // taken more than the usual 30 s to answer.
    manager.sidecar_config().health_limit = 120s;
  };
  SetUpWindow window(start);
  ASSERT_TRUE(window.page_loaded()) << "no display could be opened, or the page did not load";
  platform::Shell& shell = window.shell();
  const std::uint16_t port = window.port;
  const std::string control = "/api/addons/brindle-create/api/create/";
  struct StopAddon {
    std::uint16_t port;
    ~StopAddon() { tessara::testing::http(port, "POST", "/api/addons/brindle-create/stop", "", 60s); }
  } stop_addon{port};
  const auto started = tessara::testing::http(port, "POST", "/api/addons/brindle-create/start", "", 120s);
  ASSERT_EQ(started.status, 200) << started.body;
  const auto configured = tessara::testing::http(
      port, "POST", control + "config", core::Json{{"mode", "existing"}, {"backend_url", backend_url}}.dump());
  ASSERT_EQ(configured.status, 200) << configured.body;
  ASSERT_TRUE(eventually([&] {
    auto status = core::Json::parse(tessara::testing::http(port, "GET", control + "status").body, nullptr, false);
    return status.is_object() && status.value("backend", core::Json::object()).value("ready", false);
  }, 90s));

  // The gallery's Create button opens the view, which connects by itself.
  ASSERT_TRUE(eventually([&] {
    return gt::call_in_page(shell, "const b = document.querySelector('.create-btn'); b?.click(); return !!b") == "true";
  }, 60s));
  auto view_shows = [&](const std::string& text) {
    return eventually([&] {
      return gt::call_in_page(shell, "return document.querySelector('[role=dialog][aria-label=Create]')?.innerText ?? ''")
                 .find(text) != std::string::npos;
    }, 120s);
  };
  ASSERT_TRUE(view_shows("Studio connected. Describe an image to begin, or choose Edit to upload a reference."))
      << gt::call_in_page(shell, "return document.body.innerText");
  EXPECT_EQ(gt::page_uri(shell).rfind("bhapp://localhost/", 0), 0u) << gt::page_uri(shell);
  const std::string frame = gt::call_in_page(shell, "return document.querySelector('iframe[title=\"Studio editor\"]')?.src");
  EXPECT_EQ(frame.rfind("\"http://127.0.0.1:" + std::to_string(port) + "/", 0), 0u) << frame;
  // Ready once the editor in the frame has answered: Generate is enabled.
  ASSERT_TRUE(eventually([&] {
    return gt::call_in_page(shell, "return [...document.querySelectorAll('[role=dialog] button')]"
                                   ".some(b => b.textContent.trim() === 'Generate' && !b.disabled)") == "true";
  }, 120s)) << gt::call_in_page(shell, "return document.querySelector('[role=dialog]')?.innerText");

  // A PNG dragged from another program onto the middle of the view.
  const fs::path png = work.path() / "reference.png";
  tessara::testing::write_picture(png, tessara::testing::solid_picture(64, 48, 3, {200, 40, 40}));
  auto middle = core::Json::parse(core::Json::parse(gt::call_in_page(
      shell, "const r = document.querySelector('[role=dialog][aria-label=Create]').getBoundingClientRect();"
             "return JSON.stringify({x: Math.round((r.left + r.width / 2) * devicePixelRatio),"
             "y: Math.round((r.top + r.height / 2) * devicePixelRatio)})")).get<std::string>());
  const int x = middle["x"].get<int>(), y = middle["y"].get<int>();
  if (fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "drag_files")) {
    auto facts = core::Json::parse(gt::window_facts(shell));
    ASSERT_EQ(drag_onto_screen(facts["x"].get<int>() + x, facts["y"].get<int>() + y, {png}), 0);
  } else {
    gt::drop(shell, "main", {png.string()}, x, y);  // without XTest, the drop handler's own entry
  }
  EXPECT_TRUE(view_shows("Image added as an editing reference."))
      << gt::call_in_page(shell, "return document.querySelector('[role=dialog]')?.innerText");
  EXPECT_EQ(gt::page_uri(shell).rfind("bhapp://localhost/", 0), 0u) << gt::page_uri(shell);

  const fs::path shot = fs::path(std::getenv("TESSARA_TEST_TMP") ? std::getenv("TESSARA_TEST_TMP") : work.path().string()) /
                        "desktop-studio-drop.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(gt::snapshot(shell, shot));
}

}  // namespace
}  // namespace tessara::app
