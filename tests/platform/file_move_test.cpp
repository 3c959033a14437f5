// Moves that never replace a file: numbered names, the fallback without the no-replace flag, and
// the cross-device copy through a temp file that never outlives a failure.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_exchange.h"
#include "platform/file_io.h"
#include "support/test_env.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Directory iteration has no set order, so the names are sorted before they are compared with a
// literal list. Listing the whole folder also exposes a leftover temp file as one name too many.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NumberedName, SplitsAtTheLastDot) {
  struct Case {
    const char* name;
    std::uint64_t n;
    const char* want;
  };
  // The number goes in front of the last dot: archive.tar.gz with 2 gives archive.tar_2.gz. A
  // leading dot starts no extension, so .hidden becomes .hidden_3, but a trailing dot does count,
  // so b. becomes b_1.
  for (const Case& c : {Case{"/d/a.png", 1, "/d/a_1.png"}, Case{"/d/README", 1, "/d/README_1"},
                        Case{"/d/archive.tar.gz", 2, "/d/archive.tar_2.gz"}, Case{"/d/.hidden", 3, "/d/.hidden_3"},
                        Case{"b.", 1, "b_1."}}) {
    EXPECT_EQ(numbered_name(c.name, c.n).string(), c.want) << c.name;
  }
}

TEST(MoveNoReplace, TakesTheFirstFreeNameAndNeverReplaces) {
  TempDir t;
  fs::create_directories(t / "to");
  write_file(t / "to/a.png", "old");
  write_file(t / "to/a_1.png", "old1");
  write_file(t / "a.png", "new");
  // Both a.png and a_1.png are taken, so the move ends at a_2.png. The caller learns the name
  // really used only from the returned path.
  EXPECT_EQ(move_no_replace(t / "a.png", t / "to/a.png"), t / "to/a_2.png");
  EXPECT_EQ(read_file(t / "to/a.png"), "old");
  EXPECT_EQ(read_file(t / "to/a_1.png"), "old1");
  EXPECT_EQ(read_file(t / "to/a_2.png"), "new");
  EXPECT_FALSE(fs::exists(t / "a.png"));
  EXPECT_THROW(move_no_replace(t / "missing.png", t / "to/m.png"), IoError);
}

TEST(MoveNoReplace, WithoutTheNoReplaceFlagALinkRefusesTakenNames) {
  TempDir t;
  FileSteps steps = real_file_steps();
  // EINVAL is what Linux answers when a file system does not support the no-replace flag. Only
  // this step is faked, the others do real work.
  steps.rename_no_replace = [](const fs::path&, const fs::path&) { throw IoError(EINVAL); };
  write_file(t / "to.png", "old");
  write_file(t / "from.png", "new");
  EXPECT_EQ(move_no_replace(steps, t / "from.png", t / "to.png"), t / "to_1.png");
  EXPECT_EQ(read_file(t / "to.png"), "old");
  EXPECT_EQ(read_file(t / "to_1.png"), "new");
  EXPECT_FALSE(fs::exists(t / "from.png"));
}

TEST(MoveNoReplace, AcrossDevicesCopiesThroughATempFileThatNeverStays) {
  TempDir t;
  fs::create_directories(t / "to");
  const fs::path source = t / "a.png";
  FileSteps steps = real_file_steps();
  // Only a rename that starts at the source reports another device. The later rename of the
  // finished temp file must really happen, so it goes to the real step.
  steps.rename_no_replace = [source](const fs::path& from, const fs::path& to) {
    if (from == source) throw IoError(EXDEV);
    real_file_steps().rename_no_replace(from, to);
  };
  write_file(source, "content");
  ::chmod(source.c_str(), 0640);
  write_file(t / "to/a.png", "taken");
  EXPECT_EQ(move_no_replace(steps, source, t / "to/a.png"), t / "to/a_1.png");
  EXPECT_EQ(read_file(t / "to/a_1.png"), "content");
  // The copy is a new file, so the 0640 set on the source has to be carried over explicitly.
  EXPECT_EQ(fs::status(t / "to/a_1.png").permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(names_in(t / "to"), (std::vector<std::string>{"a.png", "a_1.png"}));

  // A copy that fails (a full disk) leaves the source and no temp file.
  write_file(source, "again");
  // Some bytes are written before the error, so there is a partial file to clean up.
  steps.copy_contents = [](const fs::path&, const fs::path& to) {
    write_file(to, "part");
    throw IoError(ENOSPC);
  };
  try {
    move_no_replace(steps, source, t / "to/b.png");
    ADD_FAILURE() << "the move should fail";
  } catch (const IoError& e) {
    EXPECT_EQ(e.os_error(), ENOSPC);
  }
  EXPECT_EQ(read_file(source), "again");
  EXPECT_EQ(names_in(t / "to"), (std::vector<std::string>{"a.png", "a_1.png"}));
}

}  // namespace
}  // namespace tessara::platform
