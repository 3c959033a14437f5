// The no-replace move: same file system, another file system (a copy), refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/no_replace_move.h"
#include "support/test_env.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::write_file;

// A default-built iterator is the end, so the distance is the number of entries. Dot and dot-dot
// are not among them.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Gives the step at which the move failed. Any other exception type passes through and fails the
// test.
MoveError::Step failed_step(const fs::path& from, const fs::path& to) {
  try {
    move_exact_no_replace(from, to);
  } catch (const MoveError& e) {
    return e.step();
  }
  ADD_FAILURE() << "the move succeeded";
  // The test has already failed here, the value only satisfies the return type.
  return MoveError::Step::Copy;
}

TEST(NoReplaceMove, MovesWithinAndAcrossFileSystemsKeepingContentAndMode) {
  tessara::testing::TempDir tmp;
  // /dev/shm is normally a tmpfs of its own, which makes this the round that has to copy. The
  // process id keeps parallel runs apart.
  const fs::path shm = fs::path("/dev/shm") / ("tessara-move-test-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  for (const fs::path& dest_dir : {tmp.path() / "same", shm}) {
    fs::create_directories(dest_dir);
    // The source is written anew in each round because the previous move took it away.
    const fs::path src = tmp.path() / "a.png";
    write_file(src, std::string(300000, 'q'));
    ::chmod(src.c_str(), 0640);
    move_exact_no_replace(src, dest_dir / "a.png");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(dest_dir / "a.png"), std::string(300000, 'q'));
    struct stat st {};
    ASSERT_EQ(::stat((dest_dir / "a.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries_in(dest_dir), 1u) << dest_dir;  // no work file stayed
  }
  fs::remove_all(shm);
}

TEST(NoReplaceMove, NeverReplacesAndLeavesNoPartialFile) {
  tessara::testing::TempDir tmp;
  const fs::path shm = fs::path("/dev/shm") / ("tessara-move-test-r-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  write_file(tmp / "a", "mine");
  // Both moves must fail, so the same source serves the taken name in its own folder and the one
  // on the other file system.
  for (const fs::path& taken : {tmp / "b", shm / "b"}) {
    write_file(taken, "theirs");
    EXPECT_EQ(failed_step(tmp / "a", taken), MoveError::Step::DestinationTaken);
    EXPECT_EQ(read_file(taken), "theirs");
    EXPECT_EQ(read_file(tmp / "a"), "mine");
  }
  // An absent source is reported as Copy even when both paths share a folder.
  EXPECT_EQ(failed_step(tmp / "absent", tmp / "c"), MoveError::Step::Copy);
  EXPECT_EQ(failed_step(tmp / "absent", shm / "c"), MoveError::Step::Copy);
  // Only the taken file b is left, so neither failed move put anything beside it.
  EXPECT_EQ(entries_in(shm), 1u);
  fs::remove_all(shm);
}

}  // namespace
}  // namespace tessara::platform
