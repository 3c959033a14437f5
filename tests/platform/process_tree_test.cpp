#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_tree.h"

namespace tessara::platform {
namespace {

using namespace std::chrono_literals;

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (gone_or_zombie(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(KillProcessTree, KillsTheChildAndWhatItStarted) {
  ProcessOptions o;
  // The grandchild's pid is printed, then the shell waits on it.
  o.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"};
  o.stdout_mode = Stdio::Pipe;
  Child child = Child::spawn(o);
  auto out = child.take_stdout();
  std::string text;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') text += c;
  pid_t grandchild = std::stoi(text);

  kill_process_tree(child.pid());
  auto status = child.wait();
  EXPECT_EQ(status.signal, 9);
  EXPECT_TRUE(wait_gone(grandchild));
}

// What moved to a group or a session of its own (as an add-on runs its backend) goes too, with
// what it started there; nothing is left running, parented to init.
TEST(KillProcessTree, KillsDescendantsThatLeftTheGroupWithTheirOwnGroups) {
  struct Case {
    const char* what;
    std::string script;  // prints the pid of the process that must go, then waits
  };
  const std::string print_and_sleep = "sh -c 'echo $$; exec sleep 300'";
  const Case cases[] = {
      {"a session of its own", "setsid " + print_and_sleep + " & wait"},
      {"a group of its own",
       "/usr/bin/python3 -c 'import os; os.setpgid(0, 0); print(os.getpid(), flush=True); "
       "os.execvp(\"sleep\", [\"sleep\", \"300\"])' & wait"},
      {"started by a session leader", "setsid sh -c \"" + std::string("sleep 300 & echo \\$!; wait") + "\" & wait"},
      {"two generations down", "sh -c \"setsid " + std::string("sh -c 'echo \\$\\$; exec sleep 300'") + " & wait\" & wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", c.script};
    o.stdout_mode = Stdio::Pipe;
    Child child = Child::spawn(o);
    auto out = child.take_stdout();
    std::string text;
    char ch;
    while (::read(out.get(), &ch, 1) == 1 && ch != '\n') text += ch;
    ASSERT_FALSE(text.empty());
    const pid_t left = std::stoi(text);
    ASSERT_FALSE(gone_or_zombie(left));

    kill_process_tree(child.pid());
    EXPECT_EQ(child.wait().signal, 9);
    const bool gone = wait_gone(left);
    EXPECT_TRUE(gone) << "pid " << left << " outlived the tree kill";
    if (!gone) ::kill(left, SIGKILL);  // the test leaves nothing behind either way
  }
}

TEST(KillProcessTree, IdsThatNameNoSingleTreeAreIgnored) {
  // Passed on, 0 would signal our own group and -1 every process we may signal: this test
  // process survives only if both are refused.
  kill_process_tree(0);
  kill_process_tree(-1);
  SUCCEED();
}

}  // namespace
}  // namespace tessara::platform
