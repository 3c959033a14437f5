// A writer killed with SIGKILL at random moments never leaves a torn tag file: the name always
// holds one whole version. The writer is this test program itself, started again as a child
// that runs only the writer's loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "services/tag_files/sidecar_files.h"
#include "support/test_env.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;
constexpr const char* kWriterEnv = "TESSARA_TAG_WRITER_ROOT";
// Written by the child after its first version; the test framework prints on stdout too.
constexpr std::string_view kReadyMark = "<first version written>";

// Version n: a head naming n, a body whose length depends on n, a tail naming n again.
std::string version(std::uint64_t n) {
  // Appended piece by piece: GCC 12 warns wrongly on "v" + std::to_string(n).
  std::string out = "v";
  out += std::to_string(n);
  out += '|';
  out.append(1000 + (n * 7919) % 200000, static_cast<char>('a' + n % 26));
  out += '|';
  out += std::to_string(n);
  out += '\n';
  return out;
}

bool is_whole_version(const std::string& text) {
  const auto bar = text.find('|');
  if (text.empty() || text[0] != 'v' || bar == std::string::npos) return false;
  const std::uint64_t n = std::stoull(text.substr(1, bar - 1));
  return text == version(n);
}

// The writer's loop, run in a child of the test below, which kills it at some point of a write.
void write_versions_until_killed(const fs::path& root) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (std::uint64_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
    write_sidecar_atomic(root, root / "a.txt", version(n), true, path_stamp(root));
    if (n == 1) {
      std::fflush(stdout);
      ASSERT_EQ(::write(STDOUT_FILENO, kReadyMark.data(), kReadyMark.size()), static_cast<ssize_t>(kReadyMark.size()));
    }
  }
}

TEST(SidecarFilesCrash, KilledWriterLeavesWholeVersions) {
  if (const char* root_env = std::getenv(kWriterEnv)) {
    write_versions_until_killed(root_env);
    return;
  }
  tessara::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    platform::ProcessOptions options;
    options.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SidecarFilesCrash.KilledWriterLeavesWholeVersions"};
    options.env = {{kWriterEnv, root.string()}};
    options.stderr_mode = platform::Stdio::Null;
    platform::Child child = platform::Child::spawn(options);
    platform::UniqueFd out = child.take_stdout();
    std::string seen;
    char chunk[256];
    while (seen.find(kReadyMark) == std::string::npos) {
      const ssize_t got = ::read(out.get(), chunk, sizeof chunk);
      ASSERT_GT(got, 0) << "the writer ended before its first version: " << seen;
      seen.append(chunk, static_cast<std::size_t>(got));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    child.kill_group();
    const platform::ExitStatus status = child.wait();
    EXPECT_EQ(status.signal, std::optional<int>(SIGKILL)) << status.text();
    const std::string text = tessara::testing::read_file(root / "a.txt");
    EXPECT_TRUE(is_whole_version(text)) << "round " << round << ": " << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace tessara::services::tag_files
