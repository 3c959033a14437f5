// The real program's exit takes a running web-video download down with everything yt-dlp started.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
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
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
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
  const fs::path pid_file = tmp / "pgid";
  // A download that starts a child of its own and sleeps.
  tt::write_script(tmp / "bin" / "yt-dlp", "[ \"$1\" = --version ] && exit 0\n"
                                           "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                               ".tmp' '" + pid_file.string() + "'\n"
                                           "sleep 300 & wait\n");
  const char* path = std::getenv("PATH");
  tt::Program p(tmp / "data", tt::free_port(), {{"PATH", (tmp / "bin").string() + ":" + (path ? path : "")}});
  ASSERT_TRUE(p.ready()) << p.output();
  const auto reply = tt::http(p.port(), "POST", "/api/settings/svp/web/play", R"({"url":"https://example.test/v"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(tt::eventually([&] { return fs::exists(pid_file); }));
  const int pgid = std::stoi(tt::read_file(pid_file));
  ASSERT_TRUE(tt::eventually([&] { return live_members(pgid) == 2; }));  // the shell and its sleep
  p.stop();
  EXPECT_TRUE(tt::eventually([&] { return live_members(pgid) == 0; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tessara::app
