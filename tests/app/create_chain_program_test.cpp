// One creation run through the whole chain, on production ports in a network namespace of the test's
// own: the real program, the creation add-on it carries, and the stand-in backend as the add-on's
// local backend. The browser's side is played here: a session, the studio socket, a prompt, and the
// finished image fetched back through the library's own address.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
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
#include "core/json.h"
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

TEST(CreateChainProgram, APromptRunsThroughTheStudioAndItsImageComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  if (!fs::exists(tessara::testing::program_path())) GTEST_SKIP() << "program not built";
  if (!fs::exists(tessara::testing::kCreateAddonDir / "installer.py"))
    GTEST_SKIP() << "the creation add-on's installer is not in this tree";
  NamespacePair pair;
  if (!pair.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();

  tessara::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path comfy = tmp / "ComfyUI";
  fs::create_directories(data);
  tessara::testing::make_fixture_venv(tessara::addons::addon_venv_dir(data, "brindle-create"));
  // Queued prompts run on their own shortly after they arrive.
  const auto made = tessara::testing::make_create_standin(comfy, tmp / "scratch", {{"auto_run_delay", 0.3}});
  ASSERT_TRUE(made.success()) << made.stderr_text;

  NamespacePair::Entered at_host(pair.host());
  ASSERT_TRUE(at_host.ok());
  tessara::testing::Program program(data, kCreateChainProgramPort,
                                    tessara::testing::Program::Env{{"TESSARA_CREATE_STATE_DIR", (tmp / "state").string()}});
  ASSERT_TRUE(program.ready(120s)) << program.output();
  const ProgramReply started = tessara::testing::http_at("127.0.0.1", kCreateChainProgramPort, "POST", "/api/addons/brindle-create/start",
                                                         "", {}, 120s);  // the add-on may take its whole health wait
  ASSERT_EQ(started.status, 200) << started.body << program.output();
  const ProgramReply configured = request("POST", std::string(kControl) + "config",
                                          {{"mode", "local"},
                                           {"comfy_directory", comfy.string()},
                                           {"python_executable", "/usr/bin/python3"}});
  ASSERT_EQ(configured.status, 200) << configured.body;
  ASSERT_EQ(request("POST", std::string(kControl) + "backend/start").status, 200);
  ASSERT_TRUE(tessara::testing::eventually([&] {
    return create_chain_program_json_of(request("GET", std::string(kControl) + "status")).value("backend", Json::object()).value("ready", false);
  }, 90s)) << program.output();

  const ProgramReply created = request("POST", std::string(kControl) + "sessions", Json::object());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string sid = create_chain_program_json_of(created).value("id", "");
  ASSERT_EQ(sid.size(), 43u) << created.body;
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
  std::string oid;
  ASSERT_TRUE(tessara::testing::eventually([&] {
    for (const Json& output : create_chain_program_json_of(request("GET", std::string(kControl) + "sessions/" + sid))
                                  .value("outputs", Json::array()))
      if (output.value("prompt_id", "") == pid) oid = output.value("id", "");
    return !oid.empty();
  }, 60s));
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

}  // namespace
}  // namespace tessara::app::create_chain
