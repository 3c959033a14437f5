#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

TEST(KillProcessTree, IdsThatNameNoSingleTreeAreIgnored) {
  // Passed on, 0 would signal our own group and -1 every process we may signal: this test
  // process survives only if both are refused.
  kill_process_tree(0);
  kill_process_tree(-1);
  SUCCEED();
}

}  // namespace
}  // namespace tessara::platform
