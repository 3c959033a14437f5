/*
 * Checks that a file is replaced as a whole or not at all. Each test works in its own temporary
 * directory, writes through write_file_atomic, then looks at the content, the mode bits and the
 * directory listing. The listing is what reveals a temporary file left behind, after a success as
 * well as after a failure.
 */
#include "core/atomic_file.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tessara::core {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Sorted because directory iteration has no fixed order, and the results are compared with whole
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "a/b/state.json";
  write_file_atomic(target, "first");
  EXPECT_EQ(read_file(target), "first");
  // The length is given because the text holds a NUL: 6 + 1 + 5 = 12 bytes. Without it the string
  // would end at "second".
  write_file_atomic(target, std::string("second\0bytes", 12));
  EXPECT_EQ(read_file(target), std::string("second\0bytes", 12));
  write_file_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, TheWrittenFileGetsTheRequestedModeOwnerOnlyByDefault) {
  TempDir dir;
  struct stat st {};
  write_file_atomic(dir / "secret.bin", "s", 0600);
  ASSERT_EQ(::stat((dir / "secret.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A record replacing an open one is owner-only unless asked otherwise.
  ::chmod((dir / "secret.bin").c_str(), 0644);
  write_file_atomic(dir / "secret.bin", "s");
  ASSERT_EQ(::stat((dir / "secret.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A wider mode is given as asked (less what the process's umask takes away).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  write_file_atomic(dir / "shared.txt", "p", 0644);
  ASSERT_EQ(::stat((dir / "shared.txt").c_str(), &st), 0);
  // With a umask of 027, for example, 0644 becomes 0640. The mask is read by setting it to 0 and
  // putting it back, since umask() has no way to read alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // A file whose name is not UTF-8 is written all the same.
  write_file_atomic(dir / "bad\xff.bin", "x");
  EXPECT_EQ(read_file(dir / "bad\xff.bin"), "x");
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

TEST(AtomicWrite, FailedWriteRemovesTheTemporaryAndKeepsTheOldTarget) {
  TempDir dir;
  const auto target = dir / "target";
  // A directory in the target's place makes the final replacement fail, after the new content has
  // been prepared, so the clean-up path is exercised.
  fs::create_directory(target);
  write_file(target / "inside", "old");
  try {
    write_file_atomic(target, "new");
    FAIL() << "a directory cannot be replaced by a file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(AtomicWrite, PathWithoutParentIsInvalidInput) {
  // Neither path names an entry inside a folder, so there is nowhere to put a temporary file
  // beside the target.
  for (const char* p : {"", "/"}) {
    SCOPED_TRACE(p);
    try {
      write_file_atomic(p, "x");
      FAIL() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
      // std::system_error normally appends the code's own message to the given text; here what()
      // must be the bare text.
      EXPECT_STREQ(e.what(), "path has no parent");
    }
  }
}

}  // namespace
}  // namespace tessara::core
