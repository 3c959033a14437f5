/*
 * Checks which files an AssetScope lets through. Tests build a small tree in a temporary folder,
 * add directories with allow_directory, which returns nothing on success and an error otherwise,
 * and then ask is_allowed about single files. The answer depends on the entries gathered so far
 * and on the file system at the time of the question.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/shell.h"
#include "support/test_env.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;
using tessara::testing::write_file;

TEST(AssetScope, AllowedDirectoryAdmitsEverythingBelowItAndNothingBeside) {
  TempDir tmp;
  write_file(tmp / "watched/a/b/deep.png", "x");
  write_file(tmp / "watched/top.png", "x");
  write_file(tmp / "sibling/other.png", "x");
  write_file(tmp / "watched-not/c.png", "x");

  AssetScope scope;
  // A new scope has no entries and refuses everything, so the later yes is the work of
  // allow_directory.
  EXPECT_FALSE(scope.is_allowed(tmp / "watched/top.png"));
  EXPECT_EQ(scope.allow_directory(tmp / "watched"), std::nullopt);

  EXPECT_TRUE(scope.is_allowed(tmp / "watched/top.png"));
  EXPECT_TRUE(scope.is_allowed(tmp / "watched/a/b/deep.png"));
  EXPECT_FALSE(scope.is_allowed(tmp / "sibling/other.png"));
  // A name that only starts like the allowed folder is another folder.
  EXPECT_FALSE(scope.is_allowed(tmp / "watched-not/c.png"));
  // ".." cannot climb out: the request is judged by its canonical form.
  EXPECT_FALSE(scope.is_allowed(tmp / "watched/../sibling/other.png"));
  // Missing files are never served.
  EXPECT_FALSE(scope.is_allowed(tmp / "watched/missing.png"));
}

TEST(AssetScope, RepeatedAllowChangesNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "w");
  AssetScope scope;
  ASSERT_EQ(scope.allow_directory(tmp / "w"), std::nullopt);
  auto once = scope.entries();
  ASSERT_EQ(scope.allow_directory(tmp / "w"), std::nullopt);
  // Appending an empty part yields "w/", the same folder with a trailing slash, which must not
  // become a second entry.
  ASSERT_EQ(scope.allow_directory(tmp.path() / "w" / ""), std::nullopt);
  EXPECT_EQ(scope.entries(), once);
}

TEST(AssetScope, LinkedFolderAdmitsItsTargetFiles) {
  TempDir tmp;
  write_file(tmp / "real/clip.mp4", "x");
  // Allowing the link also opens the real path, because requests are judged by their canonical
  // form.
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  AssetScope scope;
  ASSERT_EQ(scope.allow_directory(tmp / "link"), std::nullopt);
  EXPECT_TRUE(scope.is_allowed(tmp / "link/clip.mp4"));
  EXPECT_TRUE(scope.is_allowed(tmp / "real/clip.mp4"));
}

TEST(AssetScope, FolderMissingWhenAllowedCountsOnceItExists) {
  TempDir tmp;
  AssetScope scope;
  ASSERT_EQ(scope.allow_directory(tmp / "later"), std::nullopt);
  write_file(tmp / "later/x.jpg", "x");
  EXPECT_TRUE(scope.is_allowed(tmp / "later/x.jpg"));
}

TEST(AssetScope, RefusesPathsThatCannotBeEntries) {
  AssetScope scope;
  EXPECT_TRUE(scope.allow_directory("").has_value());
  EXPECT_TRUE(scope.allow_directory("relative/dir").has_value());
  // The explicit length 8 keeps the NUL byte and the "b"; without it the string would end at
  // "/tmp/a", a valid absolute path.
  EXPECT_TRUE(scope.allow_directory(std::string("/tmp/a\0b", 8)).has_value());
  EXPECT_TRUE(scope.entries().empty());
}

}  // namespace
}  // namespace tessara::platform
