// Web-video downloads in the real program: the exit takes a running download down with everything
// yt-dlp started, and peers on the LAN need a write credential to start one.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
namespace tt = tessara::testing;

// Live (not zombie) processes whose process group is `pgid`.
int live_members(int pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries of /proc that are not processes, and processes that exit while the directory is
    // being walked, give no readable line here and are skipped.
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read from after the last one. For "42 (a) b) S 1 40" the scan starts at " S 1 40" and
    // gives state S, parent 1, group 40.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z')
      ++n;
  }
  return n;
}

TEST(WebDownloadProgram, ExitKillsTheDownloadsProcessGroup) {
  tt::TempDir tmp;
  // The script writes its shell's pid under a temporary name and renames it, so once this file
  // exists it holds the whole number that std::stoi needs. A call with --version exits first and
  // makes no file, so it cannot end the wait below.
  const fs::path pid_file = tmp / "pgid";
  // A download that starts a child of its own and sleeps.
  tt::write_script(tmp / "bin" / "yt-dlp", "[ \"$1\" = --version ] && exit 0\n"
                                           "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                               ".tmp' '" + pid_file.string() + "'\n"
                                           "sleep 300 & wait\n");
  // The fake's folder goes in front of the inherited PATH, so it is found before an installed
  // yt-dlp while the script still finds mv and sleep.
  const char* path = std::getenv("PATH");
  tt::Program p(tmp / "data", tt::free_port(), {{"PATH", (tmp / "bin").string() + ":" + (path ? path : "")}});
  ASSERT_TRUE(p.ready()) << p.output();
  const auto reply = tt::http(p.port(), "POST", "/api/settings/svp/web/play", R"({"url":"https://example.test/v"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(tt::eventually([&] { return fs::exists(pid_file); }));
  const int pgid = std::stoi(tt::read_file(pid_file));
  // Seeing both processes alive first gives the later zero its meaning; without it, a wrong group
  // id would also count as nothing left.
  ASSERT_TRUE(tt::eventually([&] { return live_members(pgid) == 2; }));  // the shell and its sleep
  p.stop();
  // The sleep lasts 300 seconds and this wait at most 120, so the count should fall because of the
  // exit and not because the sleep ran out.
  EXPECT_TRUE(tt::eventually([&] { return live_members(pgid) == 0; }, std::chrono::seconds(120)));
}

TEST(WebDownloadProgram, LanPeersNeedAWriteCredentialToDownload) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  tt::NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();
  tt::TempDir tmp;
  tt::write_file(tmp / "data" / "settings.json", R"({"network":{"local_network_enabled":true}})");
  // Only --dump-json as first argument prints anything; other calls succeed silently and write no
  // video, so the test covers who may start a download, not its result.
  tt::write_script(tmp / "bin" / "yt-dlp", "[ \"$1\" = --dump-json ] && echo '{\"title\":\"t\"}'\nexit 0\n");
  const char* path = std::getenv("PATH");
  constexpr std::uint16_t kPort = 8790;  // the namespace is the program's own

  // The program is started while the thread is in the host namespace, which a child process
  // inherits. The users are also created from there, without a token.
  std::optional<tt::NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tt::Program program(tmp / "data", kPort, {{"PATH", (tmp / "bin").string() + ":" + (path ? path : "")}});
  ASSERT_TRUE(program.ready()) << program.output();
  for (const auto& [name, write] : {std::pair{"reader", false}, std::pair{"writer", true}})
    ASSERT_EQ(tt::http(kPort, "POST", "/api/users",
                       core::Json{{"username", name}, {"password", "Correct1horse"}, {"can_write", write}}.dump())
                  .status,
              200);
  // The thread leaves the host namespace before it enters the peer's; the program stays in the one
  // it was started in.
  at_host.reset();

  tt::NamespacePair::Entered at_peer(pair.peer());
  ASSERT_TRUE(at_peer.ok());
  auto from = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& token) {
    std::vector<std::string> headers;
    // An empty token sends no header at all, which makes the request anonymous.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return tt::http_at(tt::NamespacePair::kHostAddress, kPort, method, target, body, headers);
  };
  auto login = [&](const std::string& name) {
    const auto r = from("POST", "/api/users/login", core::Json{{"username", name}, {"password", "Correct1horse"}}.dump(), "");
    return core::Json::parse(r.body, nullptr, false).value("token", std::string());
  };
  const std::string reader = login("reader"), writer = login("writer");
  ASSERT_FALSE(reader.empty());
  ASSERT_FALSE(writer.empty());

  const std::string body = R"({"url":"https://example.test/v"})";
  // The same body is sent three times, so only the credential differs: none gives 401, a known
  // user without can_write gives 403, and a writer is let through.
  EXPECT_EQ(from("POST", "/api/settings/svp/web/play", body, "").status, 401);
  EXPECT_EQ(from("POST", "/api/settings/svp/web/play", body, reader).status, 403);
  const auto started = from("POST", "/api/settings/svp/web/play", body, writer);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = core::Json::parse(started.body)["download_id"];
  // Polling a download's status by its id needs no token, while the check below needs a login but
  // not the right to write.
  EXPECT_EQ(from("GET", "/api/settings/svp/web/status/" + id, "", "").status, 200);
  const std::string check = "/api/settings/svp/web/drm-check?url=https%3A%2F%2Fexample.test%2Fv";
  EXPECT_EQ(from("GET", check, "", "").status, 401);
  EXPECT_EQ(from("GET", check, "", reader).status, 200);
}

}  // namespace
}  // namespace tessara::app
