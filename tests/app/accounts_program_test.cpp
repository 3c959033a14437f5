// Accounts of the real program: login and PIN limits judged per client address for peers on the LAN
// (whatever they forward), and no password or stored hash leaving the program in answers or logs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/json.h"
#include "db/sqlite.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

using core::Json;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

// Building the body through Json escapes quotes and backslashes in either value.
std::string login_body(const std::string& user, const std::string& password) {
  return Json{{"username", user}, {"password", password}}.dump();
}

// The seconds a refusal announces, or -1 when the text is not `prefix` N `suffix`.
long announced_seconds(const ProgramReply& reply, const std::string& prefix, const std::string& suffix) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object, so
  // it ends in -1 like a missing detail.
  const Json body = Json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("detail") || !body["detail"].is_string()) return -1;
  const std::string detail = body["detail"].get<std::string>();
  std::smatch m;
  // The whole detail has to match, and both prefix and suffix are read as regular expressions, so
  // callers escape their literal dots.
  if (!std::regex_match(detail, m, std::regex(prefix + "([0-9]+)" + suffix))) return -1;
  return std::stol(m[1].str());
}

TEST(AccountsProgram, LanPeersAreLimitedPerAddressWhateverTheyForward) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();
  constexpr const char* kSecondPeer = "10.77.0.3";
  // A second address on the peer's interface lets one namespace act as two clients, told apart
  // only by source address.
  ASSERT_TRUE(pair.run({"ip", "-n", pair.peer(), "addr", "add", std::string(kSecondPeer) + "/24", "dev", "veth-peer-t"}))
      << pair.error();

  tessara::testing::TempDir data;
  // The temporary stream closes at the end of this statement, so the settings are complete on disk
  // before the program starts.
  std::ofstream(data / "settings.json") << R"({"network":{"local_network_enabled":true}})";
  constexpr std::uint16_t kPort = 8790;  // the namespace is the program's own

  // Held in an optional so the thread can leave the host namespace midway. The program has to be
  // started while inside it, because a child process inherits the namespace of the thread that
  // starts it.
  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tessara::testing::Program program(data.path(), kPort);
  ASSERT_TRUE(program.ready()) << program.output();
  const std::string password = "Correct1horse";
  ASSERT_EQ(tessara::testing::http(kPort, "POST", "/api/users",
                                   Json{{"username", "carol"}, {"password", password}, {"can_write", true}}.dump())
                .status,
            200);
  ASSERT_EQ(tessara::testing::http(kPort, "POST", "/api/settings/family-mode", R"({"enabled":true,"pin":"2468"})").status,
            200);
  // Leaves the host side before entering the peer's, so the requests below cross the link between
  // the two namespaces.
  at_host.reset();

  NamespacePair::Entered at_peer(pair.peer());
  ASSERT_TRUE(at_peer.ok());
  // The source argument picks which of the peer's two addresses a request comes from.
  auto from = [&](const std::string& source, const std::string& target, const std::string& body,
                  const std::vector<std::string>& headers = {}) {
    return tessara::testing::http_at(NamespacePair::kHostAddress, kPort, "POST", target, body, headers,
                                     std::chrono::seconds(180), source);
  };
  const std::string first = NamespacePair::kPeerAddress;

  // Five logins from one address are admitted whatever their outcome, each naming another client.
  for (int i = 0; i < 5; ++i) {
    // Attempts 0 to 3 use a wrong password and get 401; attempt 4 uses the right one and gets 200.
    // A success therefore uses up the allowance just as a failure does.
    const bool right = i == 4;
    ProgramReply r = from(first, "/api/users/login", login_body("carol", right ? password : "Wrong1horse"),
                          {"X-Forwarded-For: 10.9.9." + std::to_string(i)});
    EXPECT_EQ(r.status, right ? 200 : 401) << i << ": " << r.body;
  }
  // The password is right and the forwarded address is new, so 429 can only come from counting the
  // real peer address. A limit keyed on the header would see a first attempt here.
  ProgramReply sixth =
      from(first, "/api/users/login", login_body("carol", password), {"X-Forwarded-For: 10.9.9.99"});
  EXPECT_EQ(sixth.status, 429) << sixth.body;
  const long wait = announced_seconds(sixth, "Rate limit exceeded\\. Try again in ", " seconds");
  // The lower bound is 900 - 60, which leaves a minute of slack for a slow machine.
  EXPECT_GE(wait, 840) << sixth.body;  // the window is 900 s; the five logins took a few seconds at most
  EXPECT_LE(wait, 900) << sixth.body;
  // Same account, other address: admitted, so the limit is not kept per user name.
  EXPECT_EQ(from(kSecondPeer, "/api/users/login", login_body("carol", password)).status, 200);

  // The family lock's PIN: six wrong ones lock the address out, the other one still gets its answer.
  for (int i = 0; i < 6; ++i) {
    ProgramReply r = from(first, "/api/settings/family-mode/unlock", R"({"pin":"0000"})");
    EXPECT_EQ(r.status, 403) << i << ": " << r.body;
    EXPECT_NE(r.body.find("Invalid PIN"), std::string::npos) << r.body;
  }
  // This is the correct PIN, set through the settings call above. The lockout has to win over it,
  // or guessing could go on while locked.
  ProgramReply locked = from(first, "/api/settings/family-mode/unlock", R"({"pin":"2468"})");
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_GT(announced_seconds(locked, "Too many incorrect PIN attempts\\. Try again in ", " seconds\\."), 0) << locked.body;
  // A wrong PIN from the second address gets the ordinary 403 and not 429, which shows its count
  // is separate.
  ProgramReply other = from(kSecondPeer, "/api/settings/family-mode/unlock", R"({"pin":"0000"})");
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_NE(other.body.find("Invalid PIN"), std::string::npos) << other.body;
}

TEST(AccountsProgram, NoPasswordOrStoredHashLeavesTheProgram) {
  tessara::testing::TempDir data;
  tessara::testing::TempDir state;
  const std::uint16_t port = tessara::testing::free_port();
  std::vector<std::string> answers;
  // By index: alice's first password, bob's, one that is never valid, and the one alice changes
  // to. The invalid one is searched for as well, since a failed login could also be logged.
  const std::vector<std::string> passwords = {"Correct1horse", "Battery9Staple", "Wrong1horse", "Newer2Secret"};
  {
    // Pointing the state folder at a temporary one puts the log where the test reads it below.
    tessara::testing::Program program(data.path(), port, {{"XDG_STATE_HOME", state.path().string()}});
    ASSERT_TRUE(program.ready()) << program.output();
    // Keeps the body of each answer, refusals included, for the search after the program has
    // ended.
    auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
      ProgramReply r = tessara::testing::http(port, method, target, body);
      answers.push_back(r.body);
      return r;
    };
    ProgramReply alice = call("POST", "/api/users", Json{{"username", "alice"}, {"password", passwords[0]}}.dump());
    ASSERT_EQ(alice.status, 200) << alice.body;
    ASSERT_EQ(call("POST", "/api/users", Json{{"username", "bob"}, {"password", passwords[1]}}.dump()).status, 200);
    const auto alice_id = Json::parse(alice.body)["user"]["id"].get<std::int64_t>();
    EXPECT_EQ(call("POST", "/api/users/login", login_body("alice", passwords[0])).status, 200);
    EXPECT_EQ(call("POST", "/api/users/login", login_body("alice", passwords[2])).status, 401);
    EXPECT_EQ(call("POST", "/api/users/login", login_body("bob", passwords[1])).status, 200);
    EXPECT_EQ(call("PATCH", "/api/users/" + std::to_string(alice_id), Json{{"password", passwords[3]}}.dump()).status,
              200);
    EXPECT_EQ(call("POST", "/api/users/login", login_body("alice", passwords[3])).status, 200);
    // The old password must stop working after the change. This is the fifth login of the test,
    // still within the five per address that the test above expects to be admitted.
    EXPECT_EQ(call("POST", "/api/users/login", login_body("alice", passwords[0])).status, 401);
    EXPECT_EQ(call("GET", "/api/users").status, 200);
    EXPECT_EQ(call("GET", "/api/users/" + std::to_string(alice_id)).status, 200);
    // Stopped before the log and database are read, so both are examined in their final state.
    program.stop();
  }

  std::ifstream log_in(state / "tessara" / "BrindleHub.log");
  std::stringstream log;
  log << log_in.rdbuf();
  // A missing or empty log would make each search below succeed without having looked at anything.
  ASSERT_FALSE(log.str().empty()) << "no log file under " << (state / "tessara");
  for (const auto& secret : passwords) {
    EXPECT_EQ(log.str().find(secret), std::string::npos) << secret << " is in the log";
    for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << secret << " in " << a;
  }
  for (const auto& a : answers) {
    EXPECT_EQ(a.find("password_hash"), std::string::npos) << a;
    // Looks for the start of the hash text itself, which catches a hash sent under some other key.
    EXPECT_EQ(a.find("$argon2"), std::string::npos) << a;
  }

  auto conn = db::Connection::open(data / "library.db");
  auto st = conn.prepare("SELECT password_hash FROM users ORDER BY username");
  int rows = 0;
  while (st.step()) {
    const std::string stored = st.get<std::string>(0);
    // 97 is the 31-character parameter prefix checked below, 22 for a 16-byte salt in unpadded
    // base64, one separator and 43 for a 32-byte hash.
    EXPECT_EQ(stored.size(), 97u) << stored;
    // rfind from position 0 is a starts-with test. It fixes the variant and cost settings, while
    // the salt and hash after them differ per row.
    EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
    ++rows;
  }
  // Guards against a loop that saw no rows, and shows the password change updated alice's row
  // without adding another.
  EXPECT_EQ(rows, 2);
}

}  // namespace
}  // namespace tessara::app
