#include "core/log.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tessara::core::log {
namespace {

using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

TEST(LogLine, BracketedUtcStampTargetAndLevel) {
  // 2024-02-29T13:04:05Z
  EXPECT_EQ(format_line(Level::Warn, "tessara_lib::db::resilience", "[Startup] msg", 1709211845),
            "[2024-02-29][13:04:05][tessara_lib::db::resilience][WARN] [Startup] msg\n");
  EXPECT_EQ(format_line(Level::Error, "t", "m", 0), "[1970-01-01][00:00:00][t][ERROR] m\n");
  EXPECT_EQ(format_line(Level::Info, "t", "", 86399), "[1970-01-01][23:59:59][t][INFO] \n");
}

TEST(LogLine, WritesInfoAndAboveWithFormatArguments) {
  set_stdout(false);
  Capture capture;
  info("tessara_lib::core::log_test", "[Test] {} of {}", 1, "two");
  warn("tessara_lib::core::log_test", "careful");
  error("tessara_lib::core::log_test", "broken");
  debug("tessara_lib::core::log_test", "hidden");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::regex shape(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[tessara_lib::core::log_test\]\[INFO\] \[Test\] 1 of two)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[WARN] careful"));
  EXPECT_TRUE(lines[2].ends_with("[ERROR] broken"));
  EXPECT_EQ(capture.count("hidden"), 0u);
}

// Each line is exactly 100 bytes: 32 bytes of brackets, the message and the line feed.
std::string msg(char c) { return std::string(67, c); }

TEST(LogFile, DeletedAndRestartedOnceItReachesTheLimit) {
  set_stdout(false);
  TempDir dir;
  init_file(dir.path(), 250);
  const auto file = dir / std::string(kLogFileName);
  for (char c : {'a', 'b', 'c'}) info("t", "{}", msg(c));
  std::string content = read_file(file);
  ASSERT_EQ(content.size(), 300u);
  EXPECT_NE(content.find(msg('a')), std::string::npos);

  info("t", "{}", msg('d'));  // the file has reached the limit: it starts afresh with this line
  content = read_file(file);
  EXPECT_EQ(content.size(), 100u);
  EXPECT_EQ(content.find(msg('c')), std::string::npos);
  EXPECT_NE(content.find(msg('d')), std::string::npos);
  EXPECT_TRUE(content.starts_with("[")) << content;
  close_file();
}

TEST(LogFile, AtStartAFileAlreadyAtTheLimitIsRestartedASmallerOneKept) {
  set_stdout(false);
  TempDir dir;
  const auto file = dir / std::string(kLogFileName);

  write_file(file, std::string(250, 'x'));
  init_file(dir.path(), 250);
  EXPECT_EQ(read_file(file), "");
  info("t", "{}", msg('n'));
  EXPECT_EQ(read_file(file).size(), 100u);
  close_file();

  write_file(file, std::string(249, 'y'));
  init_file(dir.path(), 250);
  info("t", "{}", msg('m'));
  std::string content = read_file(file);
  EXPECT_EQ(content.size(), 349u);
  EXPECT_TRUE(content.starts_with(std::string(249, 'y')));
  close_file();
}

TEST(LogFile, DefaultFolderFollowsXdgStateHome) {
  EXPECT_EQ(default_log_dir(), std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "tessara");
}

}  // namespace
}  // namespace tessara::core::log
