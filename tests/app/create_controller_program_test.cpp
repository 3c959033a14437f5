// The creation add-on as the real program runs it, on its production ports in a network namespace of
// the test's own: the carried app started from an add-on venv that sees Debian's packages, reached
// through the add-on API proxy. A local backend folder holds the stand-in backend (offering what the
// add-on's installer expects), so the controller starts, watches and stops a real child. A LAN peer
// in a second namespace, behind a veth pair, meets the host-only rule on the controller's routes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "addons/addon_paths.h"
#include "core/json.h"
#include "support/create_program.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::app::create_program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

constexpr std::uint16_t kCreateControllerProgramPort = 8790;  // the namespace is the program's own
constexpr const char* kApi = "/api/addons/brindle-create/api/create/";
constexpr const char* kHostOnly = "This endpoint is only accessible from localhost";
Json create_controller_program_json_of(const ProgramReply& r) { return Json::parse(r.body, nullptr, false); }

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

ProgramReply call(const char* ip, const std::string& method, const std::string& target, const Json& body,
                  const std::vector<std::string>& headers) {
  return tessara::testing::http_at(ip, kCreateControllerProgramPort, method, target, body.is_null() ? "" : body.dump(), headers, 60s);
}

// From the host itself (the calling thread is in the program's namespace).
ProgramReply create_controller_program_local(const std::string& method, const std::string& path, const Json& body = nullptr) {
  return call("127.0.0.1", method, kApi + path, body, {});
}

// From the peer (the calling thread is in the peer's namespace).
ProgramReply peer(const std::string& method, const std::string& path, const Json& body,
                  const std::vector<std::string>& headers) {
  return call(NamespacePair::kHostAddress, method, kApi + path, body, headers);
}

Json backend_state() { return create_controller_program_json_of(create_controller_program_local("GET", "status")).value("backend", Json::object()); }

TEST(CreateControllerProgram, LocalBackendSessionsAndTheHostOnlyControllerRoutes) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  ASSERT_TRUE(fs::exists(tessara::testing::program_path())) << "program not built: " << tessara::testing::program_path();
  ASSERT_TRUE(fs::exists(tessara::testing::kCreateAddonDir / "installer.py"))
      << "the creation add-on's installer is missing: " << tessara::testing::kCreateAddonDir;
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();

  tessara::testing::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path comfy = tmp / "ComfyUI";
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"network":{"local_network_enabled":true}})";
  tessara::testing::make_fixture_venv(tessara::addons::addon_venv_dir(data, "brindle-create"));
  const auto made = tessara::testing::make_create_standin(comfy, tmp / "scratch");
  ASSERT_TRUE(made.success()) << made.stderr_text;

  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tessara::testing::Program program(data, kCreateControllerProgramPort,
                                    tessara::testing::Program::Env{{"TESSARA_CREATE_STATE_DIR", (tmp / "state").string()}});
  ASSERT_TRUE(program.ready(120s)) << program.output();
  const auto started = tessara::testing::http_at("127.0.0.1", kCreateControllerProgramPort, "POST", "/api/addons/brindle-create/start", "", {},
                                                      120s);  // the add-on may take its whole health wait
  ASSERT_EQ(started.status, 200) << started.body << program.output();

  // Managed setup refuses an accelerator this machine lacks with the installer's own text.
  const ProgramReply mps = create_controller_program_local("POST", "setup", {{"runtime", "mps"}, {"profile", "base"}});
  EXPECT_EQ(mps.status, 400) << mps.body;
  EXPECT_EQ(create_controller_program_json_of(mps).value("detail", "").rfind("This runtime is unavailable on this OS and architecture.", 0), 0u)
      << mps.body;

  // Local mode on the stand-in folder: the controller starts its backend and reports it ready.
  const ProgramReply configured = create_controller_program_local("POST", "config", {{"mode", "local"},
                                                           {"comfy_directory", comfy.string()},
                                                           {"python_executable", "/usr/bin/python3"}});
  ASSERT_EQ(configured.status, 200) << configured.body;
  const ProgramReply launched = create_controller_program_local("POST", "backend/start");
  ASSERT_EQ(launched.status, 200) << launched.body;
  Json state;
  ASSERT_TRUE(tessara::testing::eventually([&] {
    state = backend_state();
    return state.value("ready", false);
  }, 90s)) << state.dump() << program.output();
  EXPECT_EQ(state["owned"], true);
  EXPECT_EQ(state["state"], "running");

  const ProgramReply created = create_controller_program_local("POST", "sessions", Json::object());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string sid = create_controller_program_json_of(created).value("id", "");
  ASSERT_EQ(sid.size(), 43u) << created.body;
  const ProgramReply read = create_controller_program_local("GET", "sessions/" + sid);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(create_controller_program_json_of(read)["studio_path"], "/api/create/studio/" + sid + "/");

  // A writer on the LAN may read the status and open sessions, never reconfigure or drive the backend.
  const auto login = [&](const std::string& user, const std::string& password) {
    EXPECT_EQ(tessara::testing::http_at("127.0.0.1", kCreateControllerProgramPort, "POST", "/api/users",
                                        Json{{"username", user}, {"password", password}, {"can_write", true}}.dump())
                  .status,
              200);
    const ProgramReply r = tessara::testing::http_at("127.0.0.1", kCreateControllerProgramPort, "POST", "/api/users/login",
                                                     Json{{"username", user}, {"password", password}}.dump());
    return Json::parse(r.body, nullptr, false).value("token", "");
  };
  const std::string writer = login("creator", "Create1Owner");
  std::string peer_sid;
  ASSERT_FALSE(writer.empty());
  at_host.reset();
  {
    NamespacePair::Entered at_peer(pair.peer());
    ASSERT_TRUE(at_peer.ok());
    const std::vector<std::tuple<std::string, std::string, Json>> host_only = {
        {"POST", "config", {{"mode", "existing"}, {"backend_url", "http://10.77.0.2:8188"}}},
        {"POST", "setup", {{"runtime", "cpu"}, {"profile", "base"}, {"model_root", "/"}}},
        {"POST", "cancel-setup", nullptr},
        {"POST", "backend/start", nullptr},
        {"POST", "backend/stop", nullptr},
        {"POST", "backend/restart", nullptr},
    };
    for (const auto& [method, path, body] : host_only) {
      const ProgramReply r = peer(method, path, body, {bearer(writer)});
      EXPECT_EQ(r.status, 403) << path << ": " << r.body;
      EXPECT_EQ(create_controller_program_json_of(r).value("error", ""), kHostOnly) << path << ": " << r.body;
    }
    const ProgramReply status = peer("GET", "status", nullptr, {bearer(writer)});
    EXPECT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(create_controller_program_json_of(status)["mode"], "local");
    const ProgramReply opened = peer("POST", "sessions", Json::object(), {bearer(writer)});
    EXPECT_EQ(opened.status, 200) << opened.body;
    peer_sid = create_controller_program_json_of(opened).value("id", "");
    EXPECT_EQ(peer_sid.size(), 43u);
    EXPECT_EQ(peer("GET", "status", nullptr, {}).status, 401);
  }
  at_host.emplace(pair.host());
  ASSERT_TRUE(at_host->ok());
  EXPECT_EQ(backend_state()["owned"], true);  // the peer's attempts changed nothing

  // A backend that dies shows its exit; stop clears it.
  const Json launch = Json::parse(tessara::testing::read_file(comfy / "launch.json"), nullptr, false);
  ASSERT_TRUE(launch.contains("pid")) << launch.dump();
  ASSERT_EQ(::kill(launch["pid"].get<int>(), SIGKILL), 0);
  ASSERT_TRUE(tessara::testing::eventually([&] {
    state = backend_state();
    return state.value("error", Json()).is_string() && !state.value("owned", true);
  }, 60s)) << state.dump();
  EXPECT_EQ(state["error"], "ComfyUI exited with code -9. Check the installation and restart it.");
  const ProgramReply stopped = create_controller_program_local("POST", "backend/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(create_controller_program_json_of(stopped)["backend"]["state"], "stopped");
  EXPECT_EQ(create_controller_program_json_of(stopped)["backend"]["owned"], false);

  // No session id reaches the program's log, the sidecar's own lines included.
  const std::string log = program.output();
  EXPECT_NE(log.find("[Addon:brindle-create]"), std::string::npos) << log;
  EXPECT_EQ(log.find(sid), std::string::npos) << log;
  EXPECT_EQ(log.find(peer_sid), std::string::npos) << log;
}

}  // namespace
}  // namespace tessara::app::create_program
