// The real program, started headless as a user or a service manager would, stopped with SIGTERM.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "platform/process.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/namespace_required.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;

using tessara::testing::free_port;
using tessara::testing::program_path;

// Reads the child's output line by line; a generous bound turns a hang into a failure.
class LineReader {
 public:
  explicit LineReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads until a line containing `needle` (returned) or the end of the output (nullopt).
  std::optional<std::string> until(const std::string& needle) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines.push_back(line);
        if (line.find(needle) != std::string::npos) return line;
        continue;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::vector<std::string> lines;

 private:
  bool fill() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(fd_.get(), tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  platform::UniqueFd fd_;
  std::string buf_;
};

std::size_t index_of(const std::vector<std::string>& lines, const std::string& needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return lines.size();
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(HeadlessProgram, StartsCreatesItsDataAndStopsCleanlyOnSigterm) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "x/data";
  platform::ProcessOptions o;
  o.argv = {program_path().string()};
  const std::uint16_t port = free_port();
  o.env = {{"TESSARA_PORTABLE_DATA", data.string()},
           {"TESSARA_PORT", std::to_string(port)},
           {"TESSARA_TASK_QUEUE_WORKERS", std::nullopt}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::Child::spawn(o);
  LineReader out(child.take_stdout());

  ASSERT_TRUE(out.until("BrindleHub started")) << "no started line";
  ASSERT_TRUE(out.until("[AddonManager] Addon resume complete")) << "start-up worker did not finish";
  const std::string listening = "[Server] Listening on 127.0.0.1:" + std::to_string(port);
  if (count_of(out.lines, listening) == 0) {
    ASSERT_TRUE(out.until(listening)) << "server did not listen";
  }

  EXPECT_TRUE(fs::is_regular_file(data / "library.db"));
  struct stat st {};
  ASSERT_EQ(::stat((data / ".credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / ".credentials/jwt-signing-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two quits in a row: one clean-up, exit status 0.
  ::kill(child.pid(), SIGTERM);
  ::kill(child.pid(), SIGTERM);
  out.until("\x01never");  // to the end of the output
  auto status = child.wait();
  EXPECT_EQ(status.code, 0) << status.text();

  const auto& l = out.lines;
  std::vector<std::string> order = {
      "[AddonManager] Initialized with 9 addons",
      "[Startup] Data dir: " + data.string(),
      "[Startup] Frontend dir: ",
      "BrindleHub started (back end embedded in the desktop process)",
      "[TaskQueue] Starting ",
      "[AddonManager] Checking for previously-enabled addons to resume...",
      "[AddonManager] Addon resume complete (0 addon(s) started)",
      "[AddonManager] Stopping all running addons...",
      "[AddonManager] All addons stopped",
  };
  std::size_t last = 0;
  for (const auto& needle : order) {
    std::size_t i = index_of(l, needle);
    ASSERT_LT(i, l.size()) << "missing: " << needle;
    EXPECT_GE(i, last) << "out of order: " << needle;
    last = i;
  }
  EXPECT_EQ(count_of(l, "[AddonManager] Stopping all running addons..."), 1u);
  EXPECT_EQ(count_of(l, listening), 1u);
  for (const auto& line : l) EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
}

TEST(HeadlessProgram, StartRemovesThumbnailWorkFilesOfAKilledProcess) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "data";
  // What a process killed while making thumbnails leaves; pid 1 is never this program.
  const fs::path leftover = data / "thumbnails" / ".thumbnail-output-1-1700000000000000000.tmp.webp";
  const fs::path thumbnail = data / "thumbnails" / "00000000deadbeef.webp";
  tessara::testing::write_file(leftover, "half a thumbnail");
  tessara::testing::write_file(thumbnail, "a finished thumbnail");

  platform::ProcessOptions o;
  o.argv = {program_path().string()};
  o.env = {{"TESSARA_PORTABLE_DATA", data.string()},
           {"TESSARA_PORT", std::to_string(free_port())},
           {"TESSARA_TASK_QUEUE_WORKERS", std::nullopt}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::Child::spawn(o);
  LineReader out(child.take_stdout());
  const auto removed = out.until("leftover thumbnail work file");
  ::kill(child.pid(), SIGTERM);
  out.until("\x01never");
  child.wait();

  ASSERT_TRUE(removed) << "no removal line";
  EXPECT_NE(removed->find("[Startup] Removed 1 leftover thumbnail work file(s) from " + (data / "thumbnails").string()),
            std::string::npos)
      << *removed;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(thumbnail));
}

// Asks for `target` on a connection with a small receive buffer and closes it after the first
// bytes, while the server is still sending the body.
void leave_during_body(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[1024];
    ::recv(fd, buf, sizeof buf, 0);
  }
  ::close(fd);
}

// The status line of GET `target` on a new connection, empty when nothing answers.
std::string status_line(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST(HeadlessProgram, ClientsLeavingDuringAFileBodyDoNotEndIt) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "data";
  platform::ProcessOptions o;
  o.argv = {program_path().string()};
  const std::uint16_t port = free_port();
  o.env = {{"TESSARA_PORTABLE_DATA", data.string()}, {"TESSARA_PORT", std::to_string(port)}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::Child::spawn(o);
  LineReader out(child.take_stdout());
  ASSERT_TRUE(out.until("[AddonManager] Addon resume complete")) << "start-up worker did not finish";

  // Far larger than the socket buffers, so the server is mid-body when each client leaves.
  tessara::testing::write_file(data / "thumbnails/large.webp", std::string(8 << 20, 'x'));
  for (int i = 0; i < 10; ++i) leave_during_body(port, "/thumbnails/large.webp");
  EXPECT_EQ(status_line(port, "/health"), "HTTP/1.1 200 OK");

  ::kill(child.pid(), SIGTERM);
  out.until("\x01never");
  auto status = child.wait();
  EXPECT_EQ(status.code, 0) << status.text();
}

TEST(HeadlessProgram, UnusableSettingsStopTheStartWithTheReason) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  tessara::testing::write_file(tmp / "data/settings.json", "[1]");
  platform::ProcessOptions o;
  o.argv = {program_path().string()};
  o.env = {{"TESSARA_PORTABLE_DATA", (tmp / "data").string()}, {"TESSARA_PORT", std::to_string(free_port())}};
  o.timeout = std::chrono::minutes(2);
  auto r = platform::run_process(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.status.code.value_or(0), 0);
  EXPECT_NE(r.stderr_text.find("Failed to initialize app state: settings.json is not a JSON object"), std::string::npos)
      << r.stderr_text;
}

// A headless start on `data` and `port`, its output on a pipe.
platform::ProcessOptions headless_options(const fs::path& data, std::uint16_t port) {
  platform::ProcessOptions o;
  o.argv = {program_path().string()};
  o.env = {{"TESSARA_PORTABLE_DATA", data.string()},
           {"TESSARA_PORT", std::to_string(port)},
           {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  return o;
}

// Headless, the server is the only way in: a second instance whose port is taken ends at once with
// the reason, before its task queue starts; one with its own data folder on another port runs.
TEST(HeadlessProgram, APortInUseEndsTheStartAndAnotherFolderOnAnotherPortRunsBesideIt) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const std::uint16_t port = free_port();
  auto first = platform::Child::spawn(headless_options(tmp / "data", port));
  LineReader first_out(first.take_stdout());
  ASSERT_TRUE(first_out.until("[Server] Listening on 127.0.0.1:" + std::to_string(port))) << "first did not listen";

  platform::ProcessOptions taken = headless_options(tmp / "data2", port);
  taken.stderr_mode = platform::Stdio::Pipe;
  taken.timeout = std::chrono::minutes(2);
  const auto refused = platform::run_process(taken);
  EXPECT_FALSE(refused.timed_out);
  EXPECT_EQ(refused.status.code, 1) << refused.status.text();
  EXPECT_NE(refused.stderr_text.find("Cannot start the HTTP server: Address already in use (os error 98)"),
            std::string::npos)
      << refused.stderr_text;
  EXPECT_EQ(refused.stdout_text.find("[TaskQueue] Starting"), std::string::npos) << refused.stdout_text;
  EXPECT_EQ(refused.stdout_text.find("BrindleHub started"), std::string::npos) << refused.stdout_text;

  const std::uint16_t other = free_port();
  auto second = platform::Child::spawn(headless_options(tmp / "data3", other));
  LineReader second_out(second.take_stdout());
  EXPECT_TRUE(second_out.until("[Server] Listening on 127.0.0.1:" + std::to_string(other))) << "second did not listen";
  EXPECT_TRUE(second_out.until("BrindleHub started")) << "second did not start";
  EXPECT_EQ(status_line(port, "/health"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(other, "/health"), "HTTP/1.1 200 OK");
  for (auto* child : {&first, &second}) ::kill(child->pid(), SIGTERM);
  first_out.until("\x01never");
  second_out.until("\x01never");
  EXPECT_EQ(first.wait().code, 0);
  EXPECT_EQ(second.wait().code, 0);
}

std::string task_status(const fs::path& data, std::int64_t id) {
  auto db = db::Connection::open(data / "library.db", db::OpenMode::ReadOnly);
  db.exec("PRAGMA busy_timeout = 10000");
  return db.query_one<std::string>("SELECT status FROM task_queue WHERE id = ?1", id);
}

// One program per data folder: a start on a folder another program holds ends before it reads,
// writes or changes the modes of anything there, whatever its port, so the first's task in
// progress is not handed out again. The hold ends with the process that had it, also when it is
// killed.
TEST(HeadlessProgram, ASecondProgramOnAHeldDataFolderEndsAndLeavesTheFirstsWorkAlone) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const std::uint16_t port = free_port();
  auto first = platform::Child::spawn(headless_options(data, port));
  LineReader first_out(first.take_stdout());
  // Past its own reset of unfinished tasks, so the row below is the first's work in progress.
  ASSERT_TRUE(first_out.until("[TaskQueue] Starting ")) << "first did not start its queue";
  std::int64_t task = 0;
  {
    auto db = db::Connection::open(data / "library.db");
    db.exec("PRAGMA busy_timeout = 10000");
    db.execute("INSERT INTO task_queue (task_type, payload, status, started_at) "
               "VALUES ('scan_directory', '{}', 'processing', datetime('now'))");
    task = db.last_insert_rowid();
  }

  // Modes wider than a start leaves them: the second start does not narrow them.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  ASSERT_EQ(::chmod(data.c_str(), 0750), 0);
  ASSERT_EQ(::chmod((data / "library.db").c_str(), 0640), 0);

  auto second = platform::Child::spawn(headless_options(data, free_port()));
  LineReader second_out(second.take_stdout());
  const auto started = second_out.until("BrindleHub started");
  ::kill(second.pid(), SIGTERM);  // only when it did start
  second_out.until("\x01never");
  const auto refused = second.wait();
  EXPECT_FALSE(started) << "the second program started on a held data folder";
  EXPECT_EQ(refused.code, 1) << refused.text();
  EXPECT_EQ(count_of(second_out.lines, "Another BrindleHub is using the data folder " + data.string()), 1u);
  EXPECT_EQ(count_of(second_out.lines, "[TaskQueue]"), 0u);
  EXPECT_EQ(task_status(data, task), "processing");
  EXPECT_EQ(status_line(port, "/health"), "HTTP/1.1 200 OK");
  EXPECT_EQ(mode_of(data / "BrindleHub.lock"), 0600u);
  EXPECT_EQ(mode_of(data), 0750u);
  EXPECT_EQ(mode_of(data / "library.db"), 0640u);

  // Killed, the first holds nothing: the next start takes the folder and its unfinished task.
  ::kill(first.pid(), SIGKILL);
  first_out.until("\x01never");
  first.wait();
  auto next = platform::Child::spawn(headless_options(data, free_port()));
  LineReader next_out(next.take_stdout());
  EXPECT_TRUE(next_out.until("[TaskQueue] Reset 1 stuck tasks to pending")) << "the next start did not take over";
  // The holder makes the folder private again.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "library.db"), 0600u);
  ::kill(next.pid(), SIGTERM);
  next_out.until("\x01never");
  EXPECT_EQ(next.wait().code, 0);
}

// The add-ons keep their fixed ports here, so the program runs in a network namespace of its own.
TEST(HeadlessProgram, FailedResumesAreLoggedAndCounted) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  platform::ProcessOptions probe;
  probe.argv = {"/usr/bin/unshare", "-n", "true"};
  if (!fs::exists(probe.argv[0]) || !platform::run_process(probe).success())
    TESSARA_NAMESPACE_UNAVAILABLE() << "cannot make a network namespace here";
  TempDir tmp;
  const fs::path data = tmp / "data";
  const std::string enabled = "{\"enabled\": true}";
  // A venv without its interpreter.
  fs::create_directories(data / "addons/cast/venv");
  tessara::testing::write_file(data / "addons/cast/state.json", enabled);
  // An interpreter that fails as it starts (the carried app itself, deployed over the folder at
  // start, would run).
  const fs::path python = data / "addons/whisper-subtitles/venv/bin/python";
  fs::create_directories(python.parent_path());
  tessara::testing::write_file(python, "#!/bin/sh\necho 'RuntimeError: broken on import' >&2\nexit 1\n");
  fs::permissions(python, fs::perms::owner_all);
  tessara::testing::write_file(data / "addons/whisper-subtitles/state.json", enabled);

  platform::ProcessOptions o;
  o.argv = {"/usr/bin/unshare", "-n", program_path().string()};
  o.env = {{"TESSARA_PORTABLE_DATA", data.string()},
           {"TESSARA_PORT", "8790"},
           {"TESSARA_TASK_QUEUE_WORKERS", std::nullopt}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::Child::spawn(o);
  LineReader out(child.take_stdout());
  // The broken app is waited for during the full 30 seconds.
  const auto done = out.until("[AddonManager] Addon resume complete");
  ::kill(child.pid(), SIGTERM);
  out.until("\x01never");
  child.wait();
  ASSERT_TRUE(done) << "start-up worker did not finish";
  EXPECT_NE(done->find("[AddonManager] Addon resume complete (0 addon(s) started)"), std::string::npos) << *done;

  const auto& l = out.lines;
  const std::size_t whisper = index_of(
      l, "[ERROR] [AddonManager] Failed to resume addon 'whisper-subtitles': sidecar exited with exit code: 1");
  const std::size_t cast =
      index_of(l, "[ERROR] [AddonManager] Failed to resume addon 'cast': Virtual environment python binary not found");
  ASSERT_LT(whisper, l.size());
  ASSERT_LT(cast, l.size());
  EXPECT_LT(whisper, cast);  // catalogue order
  EXPECT_LT(index_of(l, "[Addon] Port 18003 did not become healthy within 30s"), whisper);
  EXPECT_LT(index_of(l, "[Addon:whisper-subtitles][stderr] RuntimeError: broken on import"), whisper);
  EXPECT_EQ(tessara::testing::read_file(data / "addons/cast/state.json"), enabled);
}

}  // namespace
}  // namespace tessara::app
