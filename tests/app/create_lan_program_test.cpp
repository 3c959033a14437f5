// The /api/create routes of the real program reached from a LAN peer: the program in one network
// namespace, the peer in a second one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/json.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

using core::Json;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

// Falls back to the raw body when the reply isn't a JSON object with a string detail, so a failed
// comparison prints what came instead. Parsing without exceptions lets a non-JSON body take the
// same path.
std::string detail_of(const ProgramReply& r) {
  const Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : r.body;
}

TEST(CreateLanProgram, StudioPathsAreOpenWhileTheWorkflowNeedsAWriteCredential) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();

  tessara::testing::TempDir data;
  std::ofstream(data / "settings.json") << R"({"network":{"local_network_enabled":true}})";
  constexpr std::uint16_t kPort = 8790;  // the namespace is the program's own

  // The program is started while this guard holds the thread in the host namespace, because a
  // child process inherits its parent's network namespace. The optional lets the test leave that
  // namespace midway.
  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tessara::testing::Program program(data.path(), kPort);
  ASSERT_TRUE(program.ready()) << program.output();
  const std::string password = "Correct1horse";
  // can_write is false on purpose: this account can log in and still be refused, which tells the
  // 403 below apart from the 401.
  ASSERT_EQ(tessara::testing::http(kPort, "POST", "/api/users",
                                   Json{{"username", "viewer"}, {"password", password}, {"can_write", false}}.dump())
                .status,
            200);
  // Leaves the host namespace before the peer's is entered; the running program stays in the one
  // it was started in.
  at_host.reset();

  NamespacePair::Entered at_peer(pair.peer());
  ASSERT_TRUE(at_peer.ok());
  auto peer = [&](const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
    return tessara::testing::http_at(NamespacePair::kHostAddress, kPort, method, target, body, headers);
  };

  // No credential needed: the handler answers (the add-on is not running here), not the layer.
  for (const char* target : {"/api/create/studio/s1/", "/api/create/studio/s1/index.html", "/api/create/output/s1/o1"}) {
    ProgramReply r = peer("GET", target);
    // A 503 from the handler shows the request got past the credential check, which would have
    // answered 401.
    EXPECT_EQ(r.status, 503) << target << " " << r.body;
    EXPECT_EQ(detail_of(r), "Brindle Create is not running") << target;
  }

  const std::string workflow = "/api/create/workflow?library_id=primary&directory_id=1&image_id=1";
  // The same URL is asked twice: without a credential it gives 401, and with the read-only
  // account's token 403.
  EXPECT_EQ(peer("GET", workflow).status, 401);
  ProgramReply login = peer("POST", "/api/users/login", Json{{"username", "viewer"}, {"password", password}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string auth = "Authorization: Bearer " + Json::parse(login.body).value("token", std::string());
  ProgramReply read_only = peer("GET", workflow, "", {auth});
  EXPECT_EQ(read_only.status, 403) << read_only.body;
  EXPECT_EQ(detail_of(read_only), "Creation requires write access");
  EXPECT_EQ(peer("POST", "/api/create/output-directory", "{}", {auth}).status, 403);
}

}  // namespace
}  // namespace tessara::app
