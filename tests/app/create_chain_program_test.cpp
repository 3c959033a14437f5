// Creation runs through the whole chain, on production ports in a network namespace of the test's
// own: the real program, the creation add-on it carries, and the stand-in backend. The browser's
// side is played here: a session, the studio socket, a prompt, the finished image fetched back
// through the library's own address, the studio page in headless Chromium, and the import of an
// output into the library.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "addons/addon_paths.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/process.h"
#include "services/media/image_decode.h"
#include "support/create_program.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::app::create_chain {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using core::Json;
using tcp = boost::asio::ip::tcp;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

constexpr std::uint16_t kCreateChainProgramPort = 8790;  // the namespace is the program's own
constexpr const char* kControl = "/api/addons/brindle-create/api/create/";

// The editor's index page as the stand-in backend serves it for the browser check: it calls the
// backend by root-relative addresses with fetch, XHR and a WebSocket, as the editor does, and writes
// what it saw into the page.
constexpr const char* kProbePage = R"html(<!doctype html><html><head><base href="/"><title>Editor</title></head>
<body><pre id="probe">waiting</pre><script type="module">
const seen = {create: window.__BHZ_CREATE__, bases: [...document.querySelectorAll("base")].map((b) => b.getAttribute("href"))};
const stats = await fetch("/system_stats");
seen.fetch = [stats.status, "devices" in (await stats.json())];
seen.xhr = await new Promise((done) => {
  const x = new XMLHttpRequest();
  x.open("GET", "/object_info/SaveImage");
  x.onload = () => done(x.status);
  x.onerror = () => done(0);
  x.send();
});
seen.ws = await new Promise((done) => {
  const s = new WebSocket("ws://" + location.host + "/ws");
  s.onmessage = (e) => { done([s.url, JSON.parse(e.data).type]); s.close(); };
  s.onerror = () => done([s.url, "error"]);
});
seen.resources = performance.getEntriesByType("resource").map((e) => e.name);
document.getElementById("probe").textContent = JSON.stringify(seen);
</script></body></html>)html";

// Headless Chromium driven over its DevTools socket: the page is opened and asked what the probe
// wrote until it has written it, so the page's own pace decides, not a fixed wait.
class Browser {
 public:
  explicit Browser(const fs::path& profile) {
    platform::ProcessOptions o;
    o.argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--no-first-run", "--user-data-dir=" + profile.string(),
              "--remote-debugging-port=" + std::to_string(kDevtoolsPort), "about:blank"};
    o.stdout_mode = platform::Stdio::Null;
    o.stderr_mode = platform::Stdio::Null;
    child_.emplace(platform::Child::spawn(o));
    std::string target;
    tessara::testing::eventually([&] {
      // The DevTools server keeps the connection open after its answer: the read ends at the bound.
      const Json list = Json::parse(
          tessara::testing::http_at("127.0.0.1", kDevtoolsPort, "GET", "/json/list", "", {}, 3s).body, nullptr, false);
      if (!list.is_array()) return false;
      for (const Json& t : list)
        if (t.is_object() && t.value("type", "") == "page") target = t.value("webSocketDebuggerUrl", "");
      return !target.empty();
    }, 60s);
    const auto path = target.find("/devtools/");
    if (path == std::string::npos) return;
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), kDevtoolsPort}, ec_);
    if (!ec_) ws_.handshake("127.0.0.1:" + std::to_string(kDevtoolsPort), target.substr(path), ec_);
    connected_ = !ec_;
  }

  // The answer to one DevTools command; null when none came.
  Json call(const std::string& method, const Json& params) {
    if (!connected_) return nullptr;
    const int id = ++last_id_;
    ws_.text(true);
    ws_.write(boost::asio::buffer(Json{{"id", id}, {"method", method}, {"params", params}}.dump()), ec_);
    while (!ec_) {
      beast::flat_buffer got;
      std::optional<boost::system::error_code> done;
      ws_.async_read(got, [&](boost::system::error_code e, std::size_t) { done = e; });
      io_.restart();
      io_.run_for(30s);
      if (!done) {
        ws_.next_layer().cancel();
        io_.restart();
        io_.run();
        return nullptr;
      }
      if (*done) return nullptr;
      Json message = Json::parse(beast::buffers_to_string(got.data()), nullptr, false);
      if (message.is_object() && message.value("id", 0) == id) return message;
    }
    return nullptr;
  }

  // Opens `url` and returns what its probe wrote (the page's text when it never did).
  Json probe(const std::string& url) {
    call("Page.navigate", {{"url", url}});
    std::string text;
    tessara::testing::eventually([&] {
      const Json answer = call("Runtime.evaluate", {{"expression", "document.getElementById('probe')?.textContent ?? ''"},
                                                    {"returnByValue", true}});
      const Json value = answer.is_object() ? answer.value("/result/result/value"_json_pointer, Json()) : Json();
      text = value.is_string() ? value.get<std::string>() : "";
      return !text.empty() && text != "waiting";
    }, 60s, 200ms);
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json(text) : parsed;
  }

 private:
  static constexpr std::uint16_t kDevtoolsPort = 9222;  // inside the test's own namespace
  std::optional<platform::Child> child_;  // stopped (its whole group) when the browser goes
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  boost::system::error_code ec_;
  bool connected_ = false;
  int last_id_ = 0;
};

Json create_chain_program_json_of(const ProgramReply& r) { return Json::parse(r.body, nullptr, false); }

ProgramReply request(const std::string& method, const std::string& target, const Json& body = nullptr,
                     const std::vector<std::string>& headers = {}) {
  return tessara::testing::http_at("127.0.0.1", kCreateChainProgramPort, method, target, body.is_null() ? "" : body.dump(), headers,
                                   60s);
}

// The browser's side of the studio socket; every read is bounded so a lost event fails instead of hanging.
struct StudioSocket {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type answer;
  boost::system::error_code ec;

  explicit StudioSocket(const std::string& target) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), kCreateChainProgramPort}, ec);
    if (!ec) ws.handshake(answer, "127.0.0.1", target, ec);
  }

  // The next message: "binary" for a binary frame, else the event's "type"; empty on a failure or timeout.
  std::string next() {
    beast::flat_buffer got;
    std::optional<boost::system::error_code> done;
    ws.async_read(got, [&](boost::system::error_code e, std::size_t) { done = e; });
    io.restart();
    io.run_for(60s);
    if (!done) {
      ws.next_layer().cancel();
      io.restart();
      io.run();
      return {};
    }
    if (*done) return {};
    if (!ws.got_text()) return "binary";
    return Json::parse(beast::buffers_to_string(got.data()), nullptr, false).value("type", "");
  }

  void close() {
    ws.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
    io.restart();
    io.run_for(30s);
  }
};

// The program in a network namespace of its own, with the creation add-on started and configured
// for a backend; each test says which one.
class CreateChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
    ASSERT_TRUE(fs::exists(tessara::testing::program_path())) << "program not built: " << tessara::testing::program_path();
    ASSERT_TRUE(fs::exists(tessara::testing::kCreateAddonDir / "installer.py"))
        << "the creation add-on's installer is missing: " << tessara::testing::kCreateAddonDir;
    pair_.emplace();
    if (!pair_->error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair_->error();
    fs::create_directories(data());
    tessara::testing::make_fixture_venv(tessara::addons::addon_venv_dir(data(), "brindle-create"));
    at_host_.emplace(pair_->host());
    ASSERT_TRUE(at_host_->ok());
  }

  // The program stops as a user stops it, and no backend started for the test outlives it: the
  // stand-in records its pid when it starts. One still running fails the test and is ended here.
  void TearDown() override {
    if (program_) program_->stop();
    const fs::path launch = comfy() / "launch.json";
    if (!fs::exists(launch)) return;
    const Json record = Json::parse(tessara::testing::read_file(launch), nullptr, false);
    const auto pid = static_cast<pid_t>(record.is_object() ? record.value("pid", 0) : 0);
    const auto proc_text = [&](const char* name) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Only while the pid still names the stand-in: a pid freed earlier may since name another process.
    const auto is_standin = [&] {
      std::string cmdline = proc_text("cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const std::string state = proc_text("stat");
      const auto close = state.rfind(')');
      const bool zombie = close != std::string::npos && state.compare(close, 3, ") Z") == 0;
      return !zombie && cmdline.find((comfy() / "main.py").string()) != std::string::npos;
    };
    if (pid <= 0) return;
    const bool ended = tessara::testing::eventually([&] { return !is_standin(); }, 60s);
    EXPECT_TRUE(ended) << "the backend (pid " << pid << ") outlived the program";
    if (!ended) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }

  // Writes the stand-in backend folder; queued prompts run on their own shortly after they arrive.
  void make_standin(Json config = Json::object()) {
    config["auto_run_delay"] = 0.3;
    const auto made = tessara::testing::make_create_standin(comfy(), tmp_ / "scratch", config);
    ASSERT_TRUE(made.success()) << made.stderr_text;
  }

  // Starts the program and the add-on, configures the backend with `config`, and waits until the
  // add-on reports it ready.
  void start(const Json& config, bool start_backend) {
    program_.emplace(data(), kCreateChainProgramPort,
                     tessara::testing::Program::Env{{"TESSARA_CREATE_STATE_DIR", (tmp_ / "state").string()}});
    ASSERT_TRUE(program_->ready(120s)) << program_->output();
    // The add-on may take its whole health wait.
    const ProgramReply started =
        tessara::testing::http_at("127.0.0.1", kCreateChainProgramPort, "POST", "/api/addons/brindle-create/start", "", {}, 120s);
    ASSERT_EQ(started.status, 200) << started.body << program_->output();
    const ProgramReply configured = request("POST", std::string(kControl) + "config", config);
    ASSERT_EQ(configured.status, 200) << configured.body;
    if (start_backend) {
      ASSERT_EQ(request("POST", std::string(kControl) + "backend/start").status, 200);
    }
    ASSERT_TRUE(tessara::testing::eventually([&] {
      return create_chain_program_json_of(request("GET", std::string(kControl) + "status"))
          .value("backend", Json::object())
          .value("ready", false);
    }, 90s)) << program_->output();
  }

  // A new studio session's id.
  std::string new_session(const Json& options = Json::object()) {
    const ProgramReply created = request("POST", std::string(kControl) + "sessions", options);
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string sid = create_chain_program_json_of(created).value("id", "");
    EXPECT_EQ(sid.size(), 43u) << created.body;
    return sid;
  }

  // The id of the output the prompt `pid` left in session `sid`, once the session lists it.
  std::string output_of(const std::string& sid, const std::string& pid) {
    std::string oid;
    EXPECT_TRUE(tessara::testing::eventually([&] {
      for (const Json& output : create_chain_program_json_of(request("GET", std::string(kControl) + "sessions/" + sid))
                                    .value("outputs", Json::array()))
        if (output.value("prompt_id", "") == pid) oid = output.value("id", "");
      return !oid.empty();
    }, 60s));
    return oid;
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path comfy() const { return tmp_ / "ComfyUI"; }
  tessara::testing::Program& program() { return *program_; }

  tessara::testing::TempDir tmp_;
  std::optional<NamespacePair> pair_;
  std::optional<NamespacePair::Entered> at_host_;
  std::optional<tessara::testing::Program> program_;
};

TEST_F(CreateChain, APromptRunsThroughTheStudioAndItsImageComesBack) {
  ASSERT_NO_FATAL_FAILURE(make_standin({{"index_html", kProbePage}}));
  ASSERT_NO_FATAL_FAILURE(start(
      {{"mode", "local"}, {"comfy_directory", comfy().string()}, {"python_executable", "/usr/bin/python3"}}, true));
  tessara::testing::Program& program = this->program();

  const std::string sid = new_session();
  ASSERT_FALSE(sid.empty());
  const std::string studio = "/api/create/studio/" + sid + "/";

  StudioSocket socket(studio + "ws?clientId=page");
  ASSERT_FALSE(socket.ec) << socket.ec.message() << " " << socket.answer.result_int() << program.output();
  ASSERT_EQ(socket.next(), "status");  // the backend's greeting: the relay is connected upstream

  // A save node marked as the final output, kept in the backend's output folder.
  const Json body = Json::parse(R"({
    "prompt": {"3": {"class_type": "EmptyLatentImage", "inputs": {"batch_size": 1}},
               "9": {"class_type": "SaveImage", "inputs": {"images": ["3", 0], "filename_prefix": "run"}}},
    "client_id": "page",
    "extra_data": {"extra_pnginfo": {"workflow": {
      "nodes": [{"id": 9, "type": "SaveImage", "properties": {"bhz_final_output": true}}],
      "extra": {"bhz_output_destination": "comfy"}}}}})");
  const ProgramReply queued = request("POST", studio + "prompt", body);
  ASSERT_EQ(queued.status, 200) << queued.body;
  const std::string pid = create_chain_program_json_of(queued).value("prompt_id", "");
  ASSERT_FALSE(pid.empty()) << queued.body;

  std::vector<std::string> seen;
  while (seen.empty() || (seen.back() != "execution_success" && !seen.back().empty())) seen.push_back(socket.next());
  ASSERT_EQ(seen.back(), "execution_success") << ::testing::PrintToString(seen);
  const std::set<std::string> kinds(seen.begin(), seen.end());
  EXPECT_TRUE(kinds.count("progress")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(kinds.count("binary")) << ::testing::PrintToString(seen);  // the preview frame
  socket.close();

  // The session lists the run's output; the library's own address serves its bytes, whole and in part.
  const std::string oid = output_of(sid, pid);
  ASSERT_FALSE(oid.empty());
  const std::string output = "/api/create/output/" + sid + "/" + oid;
  const ProgramReply image = request("GET", output);
  ASSERT_EQ(image.status, 200) << image.body;
  services::ensure_vips_started();
  const char* loader = vips_foreign_find_load_buffer(image.body.data(), image.body.size());
  ASSERT_NE(loader, nullptr) << vips_error_buffer();
  std::string loader_name(loader);
  for (char& c : loader_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(loader_name.find("png"), std::string::npos) << loader;
  VipsImage* opened = vips_image_new_from_buffer(image.body.data(), image.body.size(), "", nullptr);
  ASSERT_NE(opened, nullptr) << vips_error_buffer();
  EXPECT_EQ(vips_image_get_width(opened), 4);
  g_object_unref(opened);
  const ProgramReply part = request("GET", output, nullptr, {"Range: bytes=0-7"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, image.body.substr(0, 8));

  // The studio page in a browser: one base tag, the page contract, and the editor's own calls by
  // root-relative addresses reaching the backend under the session's prefix.
  const std::string origin = "http://127.0.0.1:" + std::to_string(kCreateChainProgramPort);
  Browser browser(tmp_ / "chromium");
  Json page = browser.probe(origin + studio);
  ASSERT_TRUE(page.is_object()) << page.dump();
  EXPECT_EQ(page["bases"], Json::array({studio}));
  EXPECT_EQ(page.value("create", Json::object()).value("prefix", ""), studio);
  EXPECT_EQ(page.value("create", Json::object()).value("sessionId", ""), sid);
  EXPECT_EQ(page["fetch"], Json::array({200, true}));
  EXPECT_EQ(page["xhr"], 200);
  EXPECT_EQ(page["ws"], Json::array({"ws://127.0.0.1:" + std::to_string(kCreateChainProgramPort) + studio + "ws?clientId=brindle-create-" + sid,
                                     "status"}));
  const std::vector<std::string> resources = page.value("resources", std::vector<std::string>{});
  for (const char* call : {"system_stats", "object_info/SaveImage"})
    EXPECT_NE(std::find(resources.begin(), resources.end(), origin + studio + call), resources.end())
        << call << " " << page.dump();

  // An unknown session's socket is refused with the add-on's status and nothing else.
  const std::string unknown(43, 'Q');
  StudioSocket refused("/api/create/studio/" + unknown + "/ws");
  EXPECT_TRUE(refused.ec);
  EXPECT_EQ(refused.answer.result_int(), 403);
  EXPECT_EQ(refused.answer.body(), "");

  const std::string log = program.output();
  EXPECT_NE(log.find("[Addon:brindle-create]"), std::string::npos) << log;
  EXPECT_EQ(log.find(sid), std::string::npos) << log;
  EXPECT_EQ(log.find(unknown), std::string::npos) << log;
}

// The program killed where it stands takes the backend its add-on started along (TearDown checks).
TEST_F(CreateChain, NoBackendOutlivesTheProgramKilledOutright) {
  ASSERT_NO_FATAL_FAILURE(make_standin());
  ASSERT_NO_FATAL_FAILURE(start(
      {{"mode", "local"}, {"comfy_directory", comfy().string()}, {"python_executable", "/usr/bin/python3"}}, true));
  ASSERT_TRUE(fs::exists(comfy() / "launch.json"));
  program().stop(SIGKILL);
}

// The catalogue's listing of the file `name`, or null.
Json listed(const std::string& name) {
  Json found;
  int seen = 0;
  for (const Json& image : create_chain_program_json_of(request("GET", "/api/images")).value("images", Json::array())) {
    if (fs::path(image.value("file_path", "")).filename() == name) {
      found = image;
      ++seen;
    }
  }
  return seen == 1 ? found : Json(seen);
}

TEST_F(CreateChain, AnImportedOutputJoinsTheLibraryWithHowItWasMade) {
  // A backend the add-on connects to rather than starts.
  ASSERT_NO_FATAL_FAILURE(make_standin());
  platform::ProcessOptions backend_options;
  backend_options.argv = {"/usr/bin/python3", (comfy() / "main.py").string(), "--listen", "127.0.0.1", "--port", "18010"};
  backend_options.stdout_mode = platform::Stdio::Null;
  backend_options.stderr_mode = platform::Stdio::Null;
  platform::Child backend = platform::Child::spawn(backend_options);
  ASSERT_NO_FATAL_FAILURE(start({{"mode", "existing"}, {"backend_url", "http://127.0.0.1:18010"}}, false));

  const std::string sid = new_session({{"workspace", true}});
  ASSERT_FALSE(sid.empty());
  // The executed graph: a prompt node running its one variant (index 2), the model loader, the
  // sampler with the test's values and the studio's save node.
  const Json variant = {{"face", "F1"}, {"scene", "S1"}};
  const Json body = {
      {"prompt",
       {{"4", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "flux-dev.safetensors"}}}}},
        {"6",
         {{"class_type", "BrindlePromptConditioning"},
          {"inputs",
           {{"face", "F0"},
            {"scene", "S0"},
            {"separator", ", "},
            {"prompt_sets_json", Json::array({variant}).dump()},
            {"prompt_set_index", 2}}}}},
        {"8",
         {{"class_type", "BrindleSampler"},
          {"inputs", {{"seed", 123456}, {"steps", 28}, {"cfg", 3.5}, {"sampler_name", "euler"}}}}},
        {"9", {{"class_type", "BrindleImageSave"}, {"inputs", {{"images", Json::array({"8", 0})}}}}}}},
      {"client_id", "page"},
      {"extra_data",
       {{"extra_pnginfo",
         {{"workflow",
           {{"nodes", Json::array({{{"id", 9}, {"type", "BrindleImageSave"}}})},
            {"extra", {{"bhz_output_destination", "comfy"}}}}}}}}}};
  const ProgramReply queued = request("POST", "/api/create/studio/" + sid + "/prompt", body);
  ASSERT_EQ(queued.status, 200) << queued.body;
  const std::string oid = output_of(sid, create_chain_program_json_of(queued).value("prompt_id", ""));
  ASSERT_FALSE(oid.empty());

  const ProgramReply folder = request("POST", "/api/create/output-directory", Json::object());
  ASSERT_EQ(folder.status, 200) << folder.body;
  const std::int64_t directory_id = create_chain_program_json_of(folder).value("directory_id", std::int64_t{0});
  const fs::path created_images = create_chain_program_json_of(folder).value("path", "");
  const Json import_body = {{"session_id", sid}, {"output_id", oid}, {"library_id", "primary"},
                            {"directory_id", directory_id}};
  const ProgramReply imported = request("POST", "/api/create/import", import_body);
  ASSERT_EQ(imported.status, 200) << imported.body << program().output();
  const Json result = create_chain_program_json_of(imported);
  EXPECT_EQ(result.value("status", ""), "imported");
  const std::string sha = result.value("sha256", "");
  const std::string name = result.value("filename", "");
  EXPECT_EQ(name, "brindle-" + sha + ".png");
  EXPECT_EQ(created_images.filename(), "Created Images");
  EXPECT_EQ(core::lower_hex(core::sha256_digest(tessara::testing::read_file(created_images / name))), sha);
  const Json sidecar =
      Json::parse(tessara::testing::read_file(created_images / ".brindle-create" / (name + ".json")), nullptr, false);
  EXPECT_EQ(sidecar.value("schema", ""), "brindle-create-output-v1");
  EXPECT_EQ(sidecar.value("image_sha256", ""), sha);

  // The watcher saw the file too; both reach the same catalogue row, listed once with what ran.
  Json image;
  ASSERT_TRUE(tessara::testing::eventually([&] {
    image = listed(name);
    return image.is_object();
  }, 60s)) << image.dump();
  EXPECT_EQ(image.value("id", std::int64_t{0}), result.value("image_id", std::int64_t{-1}));
  EXPECT_EQ(image["prompt"], "F1, S1");
  EXPECT_EQ(image["seed"], "123456");
  EXPECT_EQ(image["steps"], 28);
  EXPECT_EQ(image["cfg_scale"], 3.5);
  EXPECT_EQ(image["sampler"], "euler");
  EXPECT_EQ(image["model_name"], "flux-dev.safetensors");

  const ProgramReply workflow =
      request("GET", "/api/create/workflow?library_id=primary&directory_id=" + std::to_string(directory_id) +
                         "&image_id=" + std::to_string(result.value("image_id", std::int64_t{0})));
  EXPECT_EQ(workflow.status, 200) << workflow.body;
  EXPECT_EQ(create_chain_program_json_of(workflow).value("available", false), true) << workflow.body;

  const ProgramReply again = request("POST", "/api/create/import", import_body);
  EXPECT_EQ(create_chain_program_json_of(again).value("status", ""), "existing") << again.body;
  EXPECT_EQ(create_chain_program_json_of(again).value("filename", ""), name);
  EXPECT_TRUE(listed(name).is_object());

  const std::string log = program().output();
  EXPECT_EQ(log.find(sid), std::string::npos) << log;
  EXPECT_EQ(log.find(oid), std::string::npos) << log;
}

}  // namespace
}  // namespace tessara::app::create_chain
