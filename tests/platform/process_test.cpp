/*
 * Starts real child processes and checks their output, exit status, environment and end. Most
 * tests fill a ProcessOptions and call run_process, which waits and returns everything at once,
 * while the later ones hold a Child and drive it themselves. Tests about killed processes read
 * /proc, through process_gone for a single look or eventually_gone where the end may take a
 * moment.
 */
#include "platform/process.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tessara::platform {
namespace {

using namespace std::chrono_literals;
using tessara::testing::TempDir;

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// True once the process is gone or a zombie (its parent may be a reaper that is slow to act).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one is searched for. The state letter follows one space later: in "12 (a) b) Z 1" that is
  // Z.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (bounded) for a process to go away.
bool eventually_gone(pid_t pid) {
  // 500 tries with 10 ms between them give about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    // The file may exist before the number is in it, so an empty read is tried again like a
    // missing file. After about five seconds the result is -1.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(Process, CapturesBothStreamsAndExitCodes) {
  auto r = run_process(sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(r.status.code, 3);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.status.text(), "exit code: 3");

  auto ok = run_process(sh("true"));
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.status.text(), "exit code: 0");
}

TEST(Process, SignalDeathIsReportedAsSignal) {
  // $$ is the shell's own process id, so the direct child dies by the signal and has no exit code.
  auto r = run_process(sh("kill -9 $$"));
  EXPECT_FALSE(r.status.code.has_value());
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.status.text(), "signal: 9");
}

TEST(Process, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  const std::string tricky = "$(echo injected); *; `id` 'q' \"d\"";
  ProcessOptions o;
  // A shell would expand the special characters and drop nothing visibly, so the text must come
  // back unchanged. The empty last argument has to arrive as well, as nothing after the bar.
  o.argv = {"printf", "%s|%s", tricky, ""};
  auto r = run_process(o);
  EXPECT_EQ(r.stdout_text, tricky + "|");
}

TEST(Process, StdinIsDevNullAndSignalsAreDefaultInTheChild) {
  // cat would wait forever on an inherited terminal or pipe.
  ProcessOptions o;
  o.argv = {"cat"};
  // Turns a wait for input into a failed test instead of a hang.
  o.timeout = 180s;
  auto r = run_process(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.stdout_text, "");

  // An ignored SIGPIPE in the parent must not leak into tools.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // SigIgn is a bit mask of ignored signals and grep reports its own, which it inherited from the
  // start. All zeros means that none is ignored.
  auto sig = run_process(sh("grep SigIgn /proc/self/status"));
  std::signal(SIGPIPE, old);
  EXPECT_NE(sig.stdout_text.find("0000000000000000"), std::string::npos) << sig.stdout_text;
}

TEST(Process, SpawnFailuresCarryTheSystemText) {
  TempDir dir;
  ProcessOptions missing;
  missing.argv = {"tessara-no-such-tool-xyz"};
  try {
    run_process(missing);
    FAIL() << "expected SpawnError";
  } catch (const SpawnError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.os_error(), ENOENT);
  }

  auto script = dir / "not-executable";
  // The file has a valid script line but is not made executable, so the start fails on permission
  // and not on a missing file.
  tessara::testing::write_file(script, "#!/bin/sh\nexit 0\n");
  ProcessOptions denied;
  denied.argv = {script.string()};
  try {
    run_process(denied);
    FAIL() << "expected SpawnError";
  } catch (const SpawnError& e) {
    EXPECT_STREQ(e.what(), "Permission denied (os error 13)");
  }

  ProcessOptions bad_cwd = sh("true");
  bad_cwd.cwd = dir / "missing";
  EXPECT_THROW(run_process(bad_cwd), SpawnError);
}

// Children share the starter's memory until they exec: starts from many threads at once, failed
// ones among them, must each keep their own arguments, descriptors and error.
TEST(Process, ConcurrentStartsKeepTheirOwnArgumentsAndErrors) {
  constexpr int kThreads = 8, kRuns = 10;
  // Each thread writes only its own slot and the vector never grows, so no lock is needed. The
  // slots are read after all threads have joined.
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &faults] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        // Runs 2, 5 and 8 of each thread's ten fail to start, mixed in with good starts in other
        // threads.
        if (i % 3 == 2) {
          ProcessOptions missing;
          missing.argv = {"/nonexistent/tool-" + word};
          try {
            run_process(missing);
            faults[t] = "no error for " + word;
          } catch (const SpawnError& e) {
            if (e.os_error() != ENOENT) faults[t] = std::string("wrong error ") + e.what();
          }
          continue;
        }
        ProcessOptions o;
        // The argument after the script becomes $0, so the word reaches the shell without being
        // pasted into the script.
        o.argv = {"/bin/sh", "-c", "echo \"$0\"; echo err-\"$0\" >&2", word};
        auto res = run_process(o);
        if (res.stdout_text != word + "\n" || res.stderr_text != "err-" + word + "\n" || !res.success())
          faults[t] = "run " + word + " got '" + res.stdout_text + "' / '" + res.stderr_text + "'";
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& f : faults) EXPECT_EQ(f, "");
}

TEST(Process, LooksUpBareNamesOnTheChildsPath) {
  TempDir dir;
  auto tool = dir / "tessara-fake-tool";
  tessara::testing::write_file(tool, "#!/bin/sh\necho fake \"$1\"\n");
  ::chmod(tool.c_str(), 0755);
  ProcessOptions o;
  o.argv = {"tessara-fake-tool", "arg"};
  // The tool's folder is only on the PATH given to the child, so a lookup on the parent's PATH
  // would not find it.
  o.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  auto r = run_process(o);
  EXPECT_EQ(r.stdout_text, "fake arg\n");

  // A folder or a non-executable file of that name is passed over.
  TempDir first;
  // A folder usually has execute permission too, so checking that bit alone would wrongly accept
  // this one.
  std::filesystem::create_directory(first / "tessara-fake-tool");
  EXPECT_EQ(find_in_path("tessara-fake-tool", first.path().string() + ":" + dir.path().string()), tool);
  EXPECT_FALSE(find_in_path("tessara-fake-tool", first.path().string()).has_value());
}

TEST(Process, EnvironmentChangesAndWorkingFolder) {
  TempDir dir;
  ::setenv("TESSARA_PROCESS_TEST_DROP", "x", 1);
  // ${NAME-unset} prints "unset" only when the variable does not exist; an empty one would print
  // nothing. A nullopt value must therefore remove it.
  ProcessOptions o = sh("printf '%s|%s|%s' \"$A_VAR\" \"${TESSARA_PROCESS_TEST_DROP-unset}\" \"$(pwd)\"");
  o.env = {{"A_VAR", "value"}, {"TESSARA_PROCESS_TEST_DROP", std::nullopt}};
  o.cwd = dir.path();
  auto r = run_process(o);
  ::unsetenv("TESSARA_PROCESS_TEST_DROP");
  // The kernel reports a working folder with its links resolved, so the expected path is resolved
  // too.
  EXPECT_EQ(r.stdout_text, "value|unset|" + std::filesystem::canonical(dir.path()).string());

  ProcessOptions clean = sh("env");
  clean.clear_env = true;
  clean.env = {{"ONLY", "1"}};
  auto c = run_process(clean);
  // The shell may add variables of its own, so the output is searched instead of compared as a
  // whole.
  EXPECT_NE(c.stdout_text.find("ONLY=1"), std::string::npos);
  EXPECT_EQ(c.stdout_text.find("HOME="), std::string::npos);
}

TEST(Process, OutputBeyondTheBoundIsDrainedNotKept) {
  // 4 MiB is far more than a pipe holds: the child only finishes if we keep reading.
  ProcessOptions o = sh("head -c 4194304 /dev/zero; printf tail >&2");
  // The bound holds for each stream on its own: 1000 of 4194304 bytes are kept from stdout, while
  // the 4 bytes on stderr stay complete.
  o.max_output_bytes = 1000;
  o.timeout = 180s;
  auto r = run_process(o);
  EXPECT_TRUE(r.success());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text, "tail");
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  // The shell starts a grandchild and waits; both must die when the time runs out.
  ProcessOptions o = sh("sleep 300 & echo $! > '" + pid_file.string() + "'; printf started; wait");
  o.timeout = 300ms;
  auto r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.status.signal, SIGKILL);
  // Output written before the time ran out is kept.
  EXPECT_EQ(r.stdout_text, "started");
  pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_gone(grandchild));
  EXPECT_TRUE(process_gone(r.pid));
}

TEST(Process, AGrandchildHoldingThePipeDoesNotHoldTheCaller) {
  // The shell exits at once; its background sleep keeps stdout open.
  auto r = run_process(sh("sleep 300 & printf done"));
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.stdout_text, "done");
  ::kill(-r.pid, SIGKILL);  // the leftover group member
}

TEST(Process, ChildRunsInItsOwnGroupAndDiesWithItsHandle) {
  ProcessOptions o;
  o.argv = {"sleep", "300"};
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  // Declared outside the block so the process can still be looked up once its handle is gone.
  pid_t pid;
  {
    Child c = Child::spawn(o);
    pid = c.pid();
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgid(0));
    EXPECT_FALSE(c.try_wait().has_value());
  }
  // A single look without waiting: the destructor must have ended the process by the time it
  // returns.
  EXPECT_TRUE(process_gone(pid));

  Child c = Child::spawn(o);
  c.kill_group();
  EXPECT_EQ(c.wait().signal, SIGKILL);
}

TEST(Process, ChildDiesWhenItsStarterDies) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(fds[0]);
    ProcessOptions o;
    o.argv = {"sleep", "300"};
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    // The starter is a forked copy of the test, so this child belongs to it and not to the test
    // process.
    Child c = Child::spawn(o);
    pid_t pid = c.pid();
    ssize_t w = ::write(fds[1], &pid, sizeof pid);
    ::_exit(w == sizeof pid ? 0 : 1);  // no destructor: the child is left behind on purpose
  }
  ::close(fds[1]);
  pid_t child = -1;
  // The write end was closed above, so a starter that fails before its spawn gives a short read
  // here and not an endless wait.
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  int status;
  ::waitpid(starter, &status, 0);
  // The test is not the parent of this process and can't wait for it, so it polls.
  EXPECT_TRUE(eventually_gone(child));
}

TEST(Process, ChildPipesCanBeStreamed) {
  ProcessOptions o = sh("read line; printf 'got %s' \"$line\"");
  o.stdin_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Null;
  Child c = Child::spawn(o);
  UniqueFd in = c.take_stdin();
  UniqueFd out = c.take_stdout();
  ASSERT_TRUE(in && out);
  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  in.reset();
  // Output is read before wait is called. A child that fills the pipe would block on its write and
  // never exit if the order were turned round.
  EXPECT_EQ(read_up_to(out.get(), 100), "got hello");
  EXPECT_TRUE(c.wait().success());
}

}  // namespace
}  // namespace tessara::platform
