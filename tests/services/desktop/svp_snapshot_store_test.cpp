/*
 * Checks a store that copies a manager's script into a private folder as a numbered,
 * content-hashed file. The work has two steps: preparing makes the copy and issues a revision,
 * committing makes that revision current. The fixture's commit() runs both, while single tests
 * split them to see what happens between. Other tests cover when content is reused, which folders
 * are refused and how failures leave the revision counter.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/text.h"
#include "services/desktop/svp_snapshot_store.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

std::string sha256_hex(const std::string& bytes) { return core::lower_hex(core::sha256_digest(bytes)); }

class SvpSnapshotStoreTest : public ::testing::Test {
 protected:
  // Prepares and commits `content` through the manager's script file.
  ManagerSnapshot commit(const std::string& content) {
    // Rewrites the one script file each time, so content and not the path decides what happens.
    // The content must differ from the current snapshot, or is_new is false and the check fails.
    write_file(script, content);
    PreparedSnapshot p = store.prepare_snapshot(script);
    EXPECT_TRUE(p.is_new);
    store.commit_snapshot(p.snapshot);
    return p.snapshot;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a root that does not exist yet gives an empty list instead of
    // an exception. The names are sorted because directory order is unspecified.
    for (const auto& e : fs::directory_iterator(root, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  fs::path root = dir / "snapshots";
  fs::path script = dir / "manager.vpy";
  SvpSnapshotStore store{root};
};

TEST_F(SvpSnapshotStoreTest, FirstSnapshotCreatesThePrivateRootAndCopiesTheScript) {
  const std::string content = "import vapoursynth as vs\nrate:{num:5,den:2}\n";
  ManagerSnapshot s = commit(content);
  // A file name is made of the revision and the hash of the content, so both can be checked from
  // outside.
  const std::string name = "graph-1-" + sha256_hex(content) + ".vpy";
  EXPECT_EQ(s, (ManagerSnapshot{(root / name).string(), sha256_hex(content), "manager_snapshot", 1}));
  EXPECT_EQ(read_file(s.path), content);
  EXPECT_EQ(store.current_snapshot(), s);
  struct stat st {};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(files(), std::vector<std::string>{name});  // no temporary file left

  // The same content again, even from another file, reuses the current snapshot.
  fs::path other = dir / "other.vpy";
  write_file(other, content);
  PreparedSnapshot again = store.prepare_snapshot(other);
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.snapshot, s);
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(SvpSnapshotStoreTest, RevisionsFollowTheCurrentSnapshotOnlyAndAreNeverReused) {
  EXPECT_EQ(commit("A").revision, 1u);
  EXPECT_EQ(commit("B").revision, 2u);
  EXPECT_EQ(commit("A").revision, 3u);  // only the current snapshot is compared

  // Two preparations without a commit between them: only the later one may become current.
  write_file(script, "C");
  // Preparing alone uses up a number: C takes 4 and D takes 5, although 4 is never committed.
  PreparedSnapshot c = store.prepare_snapshot(script);
  write_file(script, "D");
  PreparedSnapshot d = store.prepare_snapshot(script);
  EXPECT_EQ(c.snapshot.revision, 4u);
  EXPECT_EQ(d.snapshot.revision, 5u);
  // EXPECT_THROW checks only the type, so the inner catch compares the message and then rethrows
  // for the macro to see.
  EXPECT_THROW(
      {
        try {
          store.commit_snapshot(c.snapshot);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "snapshot revision was not prepared");
          throw;
        }
      },
      std::exception);
  // A refused commit leaves the prepared copy on disk.
  EXPECT_TRUE(fs::exists(c.snapshot.path));
  store.commit_snapshot(d.snapshot);
  EXPECT_EQ(store.current_snapshot()->revision, 5u);

  // Taking the current snapshot keeps its file; the same content then needs a new copy.
  auto taken = store.take_current_snapshot();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->revision, 5u);
  EXPECT_FALSE(store.current_snapshot());
  EXPECT_TRUE(fs::exists(taken->path));
  EXPECT_EQ(commit("D").revision, 6u);

  // An empty script is copied as an empty file.
  ManagerSnapshot empty = commit("");
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::file_size(empty.path), 0u);
}

TEST_F(SvpSnapshotStoreTest, RefusesARootThatIsNotAPrivateDirectoryAndWritesNothing) {
  fs::path target = dir / "elsewhere";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  struct Case {
    const char* what;
    // Building a case may need rights that the test run lacks, as chown does; such a case is
    // skipped, not failed.
    std::function<bool()> make;  // false: this machine cannot build the case
  };
  const std::vector<Case> cases = {
      {"a regular file", [&] {
         write_file(root, "x");
         return true;
       }},
      {"a link to a private folder", [&] {
         // The target is a folder of mode 0700, so being a link is the only reason left to refuse
         // it.
         fs::create_directory_symlink(target, root);
         return true;
       }},
      {"a folder others may read", [&] {
         fs::create_directory(root);
         return ::chmod(root.c_str(), 0755) == 0;
       }},
      {"a folder of another user", [&] {
         fs::create_directory(root);
         // The mode is the accepted 0700, so only the owner differs from a good root.
         return ::chmod(root.c_str(), 0700) == 0 && ::chown(root.c_str(), 65534, 65534) == 0;
       }},
  };
  write_file(script, "graph");
  for (const auto& c : cases) {
    // remove_all deletes a link itself and not what it points to, so target survives from case to
    // case.
    fs::remove_all(root);
    if (!c.make()) continue;
    try {
      store.prepare_snapshot(script);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "snapshot root is not a private directory") << c.what;
    }
    // Shows that nothing was written through the link before the root was refused.
    EXPECT_TRUE(fs::is_empty(target)) << c.what;
  }
}

TEST_F(SvpSnapshotStoreTest, FailuresPassTheSystemErrorOnAndKeepTheCounter) {
  // A missing script fails before any revision is issued.
  try {
    store.prepare_snapshot(dir / "missing.vpy");
    ADD_FAILURE() << "a missing script was copied";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("No such file or directory (os error 2)"));
  }
  // Still revision 1: the failed preparation used up no number.
  EXPECT_EQ(commit("first").revision, 1u);

  // The counter starts at the largest 64-bit value, so there is no next revision; prepare must
  // throw rather than wrap round to 0.
  SvpSnapshotStore exhausted(dir / "other-root", std::numeric_limits<std::uint64_t>::max());
  write_file(script, "x");
  try {
    exhausted.prepare_snapshot(script);
    ADD_FAILURE() << "a revision past the largest value was issued";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "snapshot revision exhausted");
  }
}

}  // namespace
}  // namespace tessara::services
