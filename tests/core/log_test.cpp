/*
 * Pins down the log's text format and the life of its file: the bracketed UTC prefix, the level
 * filter, the escaping of control characters, the restart at a size limit and the access modes.
 * The output settings are shared by the whole process, so the tests turn standard output off
 * before they log, and each test that opens a file in its own temporary folder closes it again
 * before it ends. Lines are checked through a Capture, by reading the file, or both.
 */
#include "core/log.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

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
  // 86399 is the last second of the first day, so the date must not roll over yet. An empty
  // message still leaves the space after the level.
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

TEST(LogLine, ControlCharactersInMessagesAreEscapedSoNoLineCanBeForged) {
  struct Case {
    std::string message;
    std::string written;
  };
  // The NUL case passes its length, 20, to the string constructor; given the pointer alone it
  // would stop after "nul". Both the short escapes such as \n and the \x form with two hex digits
  // are covered.
  const std::vector<Case> cases = {
      {"library_id=x\n[2024-01-01][00:00:00][t][INFO] FORGED", "library_id=x\\n[2024-01-01][00:00:00][t][INFO] FORGED"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bell\a esc\x1b unit\x1f", 20), "nul\\x00bell\\x07 esc\\x1b unit\\x1f"},
      // Printable text, a backslash, DEL and UTF-8 pass unchanged.
      {"C:\\dir \x7f caf\xc3\xa9", "C:\\dir \x7f caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(format_line(Level::Info, "t", c.message, 0), "[1970-01-01][00:00:00][t][INFO] " + c.written + "\n");
  }

  set_stdout(false);
  TempDir dir;
  init_file(dir.path());
  Capture capture;
  // The line feed arrives through a format argument here, so escaping has to cover the finished
  // message and not just the format string.
  warn("t", "[Test] value={}", "x\n[1970-01-01][00:00:00][t][INFO] FORGED");
  // Read while the log is still open: the line must have reached the file by the time warn
  // returns, not only at close_file.
  const std::string content = read_file(dir / std::string(kLogFileName));
  close_file();
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  EXPECT_TRUE(content.ends_with("[WARN] [Test] value=x\\n[1970-01-01][00:00:00][t][INFO] FORGED\n")) << content;
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].ends_with("value=x\\n[1970-01-01][00:00:00][t][INFO] FORGED"));
}

// Each line is exactly 100 bytes: 32 bytes of brackets, the message and the line feed.
std::string msg(char c) { return std::string(67, c); }

TEST(LogFile, DeletedAndRestartedOnceItReachesTheLimit) {
  set_stdout(false);
  TempDir dir;
  init_file(dir.path(), 250);
  const auto file = dir / std::string(kLogFileName);
  // The limit is tested before a line is written, not after. The third line finds 200 bytes, below
  // 250, and is still added, which takes the file to 300.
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

  // One byte below the limit is kept and added to, 249 + 100 = 349, while exactly 250 above counts
  // as having reached it.
  write_file(file, std::string(249, 'y'));
  init_file(dir.path(), 250);
  info("t", "{}", msg('m'));
  std::string content = read_file(file);
  EXPECT_EQ(content.size(), 349u);
  EXPECT_TRUE(content.starts_with(std::string(249, 'y')));
  close_file();
}

TEST(LogFile, OnlyItsOwnerMayReadItNewOrLeftByAnOlderBuild) {
  set_stdout(false);
  TempDir dir;
  const auto mode = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
  };
  // A fresh folder, a file restarted at the limit.
  const auto fresh = dir / "state" / "tessara";
  // With a limit of 100 the first line fills the file and the second restarts it, so the mode
  // checked below is that of a restarted file. Both missing folder levels are created on the way.
  init_file(fresh, 100);
  for (char c : {'a', 'b'}) info("t", "{}", msg(c));
  EXPECT_EQ(read_file(fresh / kLogFileName).size(), 100u) << "restarted";
  close_file();
  EXPECT_EQ(mode(fresh), 0700u);
  EXPECT_EQ(mode(fresh / kLogFileName), 0600u);
  // What an older build left readable by everyone.
  const auto old = dir / "old";
  std::filesystem::create_directory(old);
  write_file(old / kLogFileName, "kept\n");
  // Set explicitly because the modes given at creation depend on the umask of the process.
  std::filesystem::permissions(old, std::filesystem::perms(0755));
  std::filesystem::permissions(old / kLogFileName, std::filesystem::perms(0644));
  init_file(old);
  close_file();
  EXPECT_EQ(mode(old), 0700u);
  EXPECT_EQ(mode(old / kLogFileName), 0600u);
  EXPECT_EQ(read_file(old / kLogFileName), "kept\n");
}

// Needs XDG_STATE_HOME to be set: getenv gives null for an unset variable, and a path cannot be
// built from null.
TEST(LogFile, DefaultFolderFollowsXdgStateHome) {
  EXPECT_EQ(default_log_dir(), std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "tessara");
}

}  // namespace
}  // namespace tessara::core::log
