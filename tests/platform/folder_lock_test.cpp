/*
 * Checks a lock file that one open descriptor holds at a time. The lock lasts as long as the
 * descriptor, and the file itself stays on disk after release.
 */
#include "platform/folder_lock.h"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;

TEST(FolderLock, OneHolderAtATimeUntilItsDescriptorCloses) {
  TempDir dir;
  const fs::path file = dir / "held.lock";
  auto first = try_lock_file(file);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(try_lock_file(file));  // another open of the same file, even in this process
  // Closing the descriptor is the whole release, there is no unlock call.
  first->reset();
  EXPECT_TRUE(try_lock_file(file));
  EXPECT_TRUE(fs::exists(file));
}

TEST(FolderLock, ALinkOrAMissingFolderIsAnError) {
  TempDir dir;
  tessara::testing::write_file(dir / "elsewhere", "x");
  // The target exists, so the error comes from the link itself.
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  EXPECT_THROW(try_lock_file(dir / "link.lock"), IoError);
  EXPECT_THROW(try_lock_file(dir / "missing" / "x.lock"), IoError);
}

}  // namespace
}  // namespace tessara::platform
