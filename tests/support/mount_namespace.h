#pragma once
// Tests that need a small file system of their own (a full disk): the test runs itself again in a
// mount namespace made by `unshare`, where the child run mounts a tmpfs that nobody else sees.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/namespace_required.h"

namespace tessara::testing {

// True in the child run that `run_in_mount_namespace` started with `marker` set.
inline bool in_namespace_child(const char* marker) { return std::getenv(marker) != nullptr; }

struct NamespaceRun {
  bool refused = false;  // the machine refused the namespace (or the child skipped): skip, saying why
  bool passed = false;
  std::string output;    // the child's stdout and stderr
};

// Runs this test executable again, filtered to `test_name`, under `unshare` with `flags` (for
// example {"-rm"} or {"-m", "--propagation", "private"}) and `marker` set.
inline NamespaceRun run_in_mount_namespace(const char* marker, const std::string& test_name,
                                           const std::vector<std::string>& flags) {
  platform::ProcessOptions o;
  o.argv = {"unshare"};
  o.argv.insert(o.argv.end(), flags.begin(), flags.end());
  o.argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  o.argv.push_back("--gtest_filter=" + test_name);
  o.env = {{marker, "1"}};
  o.timeout = std::chrono::seconds(300);
  const auto result = platform::run_process(o);
  NamespaceRun run;
  run.output = result.stdout_text + result.stderr_text;
  const bool started = result.stdout_text.find("[ RUN      ]") != std::string::npos;
  run.refused = (!result.success() && !started) || result.stdout_text.find("[  SKIPPED ]") != std::string::npos;
  run.passed = result.success();
  return run;
}

}  // namespace tessara::testing
