/*
 * Runs file watchers on real temp folders and checks the reports they pass to a callback. Recorder
 * turns each report into a short word with its paths and stores it under a mutex, while the test
 * waits for an expected entry. Since reports arrive later than the file operations, a test that
 * wants to show an event did not come first waits for a later one, usually through sync_marker.
 * The last tests use test hooks to force an overflow and a low watch limit.
 */
#include "platform/file_watch.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_folders.h"
#include "support/test_env.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;

// Compares device and inode rather than the path. stat follows links, so a link to a system folder
// counts as that folder, and a path that can't be read counts as none.
bool is_system_folder_path(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && is_system_folder(st.st_dev, st.st_ino);
}
using tessara::testing::write_file;

// One reported event or error, flattened for comparison.
struct Seen {
  std::string what;  // "create", "write", "remove", "to", "from", "both", "error", "overflow"
  std::vector<fs::path> paths;
};

// Data changes and renames share the Modify kind, so the data check comes first and the rename
// mode then tells to, from and both apart. What fits none of them becomes "modify" or "other",
// words no test waits for.
std::string describe(const WatchEvent& e) {
  switch (e.kind) {
    case WatchEventKind::Create: return "create";
    case WatchEventKind::Remove: return "remove";
    case WatchEventKind::Modify:
      if (e.modify == WatchModifyKind::Data) return "write";
      if (e.rename == WatchRenameMode::To) return "to";
      if (e.rename == WatchRenameMode::From) return "from";
      if (e.rename == WatchRenameMode::Both) return "both";
      return "modify";
    default: return "other";
  }
}

// Collects reports for the test thread. The callback keeps a plain pointer to this object, so a
// Recorder must outlive its watcher; the tests declare it first, which makes it the last to be
// destroyed.
class Recorder {
 public:
  FileWatcher::Callback callback() {
    return [this](const WatchReport& r) {
      std::lock_guard lock(mu_);
      // A report that holds no event is taken as a WatchError, and std::get would throw on
      // anything else. Errors are stored without paths.
      if (auto* e = std::get_if<WatchEvent>(&r))
        seen_.push_back({describe(*e), e->paths});
      else
        seen_.push_back({std::get<WatchError>(r).overflow ? "overflow" : "error", {}});
      cv_.notify_all();
    };
  }
  // Waits (bounded) until a report matches; false when none came.
  bool wait_for(const std::string& what, const fs::path& path = {}) {
    std::unique_lock lock(mu_);
    // The condition is checked before the first sleep, so a report that came before this call
    // counts too. The long limit only matters when the test fails.
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return has_locked(what, path); });
  }
  // Looks only at what has arrived so far. A false result proves nothing unless a later event of
  // the same folder was already waited for.
  bool has(const std::string& what, const fs::path& path = {}) {
    std::lock_guard lock(mu_);
    return has_locked(what, path);
  }
  std::vector<Seen> all() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The caller must hold mu_. An empty path matches a report of that kind whatever its paths,
  // which is how "overflow" is found. Otherwise one matching path is enough, so a "both" event is
  // found by its old name and by its new one.
  bool has_locked(const std::string& what, const fs::path& path) const {
    for (const auto& s : seen_)
      if (s.what == what && (path.empty() || std::find(s.paths.begin(), s.paths.end(), path) != s.paths.end()))
        return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// A marker file written last: once its event arrived, every earlier event of the same folder has too.
void sync_marker(Recorder& rec, const fs::path& dir, const std::string& name = "zz-marker") {
  write_file(dir / name, "m");
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(rec.wait_for("write", dir / name));
}

TEST(FileWatch, InotifyEventsBecomeTheirCases) {
  TempDir tmp;
  fs::create_directories(tmp / "w");
  fs::create_directories(tmp / "outside");
  write_file(tmp / "outside/in.png", "x");
  write_file(tmp / "w/leave.png", "x");
  write_file(tmp / "w/old.png", "x");
  Recorder rec;
  FileWatcher watcher(rec.callback());
  // The watch starts after the files are laid out, so the setup itself produces no events.
  watcher.add_watch(tmp / "w", false);

  write_file(tmp / "w/new.png", "data");
  // Only one end of this move and of the next lies in the watched folder, so they show up as a
  // lone "to" and a lone "from". The third rename has both ends inside and becomes "both".
  fs::rename(tmp / "outside/in.png", tmp / "w/in.png");
  fs::rename(tmp / "w/leave.png", tmp / "outside/leave.png");
  fs::rename(tmp / "w/old.png", tmp / "w/renamed.png");
  fs::remove(tmp / "w/new.png");
  fs::create_directory(tmp / "w/folder");
  sync_marker(rec, tmp / "w");

  const struct {
    const char* what;
    fs::path path;
  } cases[] = {
      {"create", tmp / "w/new.png"},  {"write", tmp / "w/new.png"},    {"to", tmp / "w/in.png"},
      {"from", tmp / "w/leave.png"},  {"both", tmp / "w/old.png"},     {"both", tmp / "w/renamed.png"},
      {"remove", tmp / "w/new.png"},  {"create", tmp / "w/folder"},
  };
  for (const auto& c : cases) EXPECT_TRUE(rec.wait_for(c.what, c.path)) << c.what << " " << c.path;
  // The rename inside the folder is one event, not a lone from and to.
  EXPECT_FALSE(rec.has("from", tmp / "w/old.png"));
  EXPECT_FALSE(rec.has("to", tmp / "w/renamed.png"));
}

TEST(FileWatch, RecursiveFollowsNewAndRenamedSubfoldersAndFlatIgnoresThem) {
  TempDir tmp;
  fs::create_directories(tmp / "r/existing");
  fs::create_directories(tmp / "f/sub");
  Recorder rec, flat_rec;
  FileWatcher recursive(rec.callback());
  FileWatcher flat(flat_rec.callback());
  recursive.add_watch(tmp / "r", true);
  flat.add_watch(tmp / "f", false);

  write_file(tmp / "r/existing/a.png", "x");
  EXPECT_TRUE(rec.wait_for("write", tmp / "r/existing/a.png"));

  // Files written right after the folder appears are reported, whether the watch or the walk saw them.
  fs::create_directories(tmp / "r/new/deeper");
  write_file(tmp / "r/new/deeper/b.png", "x");
  EXPECT_TRUE(rec.wait_for("create", tmp / "r/new/deeper/b.png"));

  fs::rename(tmp / "r/new", tmp / "r/moved");
  EXPECT_TRUE(rec.wait_for("both", tmp / "r/moved"));
  // The deeper folder was not renamed itself, only its parent. Its events must still carry the new
  // prefix r/moved.
  write_file(tmp / "r/moved/deeper/c.png", "x");
  EXPECT_TRUE(rec.wait_for("write", tmp / "r/moved/deeper/c.png"));

  write_file(tmp / "f/sub/ignored.png", "x");
  sync_marker(flat_rec, tmp / "f");
  // The marker was written after the ignored file and has been seen, so a missing entry now means
  // it was not reported.
  EXPECT_FALSE(flat_rec.has("create", tmp / "f/sub/ignored.png"));
  EXPECT_FALSE(flat_rec.has("write", tmp / "f/sub/ignored.png"));
}

TEST(FileWatch, LinkedFoldersAreWatchedUnderTheLinkWithoutLooping) {
  TempDir tmp;
  fs::create_directories(tmp / "tree/a");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "tree/a/link");
  // This link leads back to the root of the tree. A walk that followed it blindly would never end.
  fs::create_directory_symlink(tmp / "tree", tmp / "tree/a/loop");
  Recorder rec;
  FileWatcher watcher(rec.callback());
  EXPECT_TRUE(watcher.add_watch(tmp / "tree", true).empty());
  // tree, a, and the linked folder: the link back to the ancestor adds nothing.
  EXPECT_EQ(watcher.watched_folder_count(), 3u);

  // The write goes through the real folder, yet the event must name the path under the link,
  // because that is how the watcher reached it.
  write_file(tmp / "elsewhere/linked.png", "x");
  EXPECT_TRUE(rec.wait_for("create", tmp / "tree/a/link/linked.png"));
}

TEST(FileWatch, SystemFoldersAreNeverEnteredEvenThroughLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "tree/a");
  for (const char* sys : {"/proc", "/sys", "/dev", "/run"}) {
    // If one of these were not recognised as a system folder, the folder count below would say
    // little about the rule, so the test stops here.
    ASSERT_TRUE(is_system_folder_path(sys)) << sys;
    fs::create_directory_symlink(sys, tmp / "tree/a" / fs::path(sys).filename());
  }
  EXPECT_FALSE(is_system_folder_path(tmp / "tree"));
  Recorder rec;
  FileWatcher watcher(rec.callback());
  EXPECT_TRUE(watcher.add_watch(tmp / "tree", true).empty());
  EXPECT_EQ(watcher.watched_folder_count(), 2u);  // tree and a
}

TEST(FileWatch, DestroyedWatcherCallsBackNoMore) {
  TempDir tmp;
  fs::create_directories(tmp / "w");
  Recorder rec;
  auto watcher = std::make_unique<FileWatcher>(rec.callback());
  watcher->add_watch(tmp / "w", false);
  write_file(tmp / "w/first.png", "x");
  ASSERT_TRUE(rec.wait_for("write", tmp / "w/first.png"));
  watcher.reset();
  // The count is taken after the watcher is gone, so reports delivered up to its destruction are
  // allowed and only later ones fail the test.
  const auto before = rec.all().size();

  // A second watcher on the same folder proves the later events were read.
  Recorder other;
  FileWatcher second(other.callback());
  second.add_watch(tmp / "w", false);
  write_file(tmp / "w/second.png", "x");
  ASSERT_TRUE(other.wait_for("write", tmp / "w/second.png"));
  EXPECT_EQ(rec.all().size(), before);
}

TEST(FileWatch, OverflowReachesEveryWatcher) {
  TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  Recorder ra, rb;
  FileWatcher wa(ra.callback()), wb(rb.callback());
  wa.add_watch(tmp / "a", true);
  wb.add_watch(tmp / "b", false);
  // The hook names no watcher, so both the recursive and the flat one have to report the loss.
  testing::inject_overflow();
  EXPECT_TRUE(ra.wait_for("overflow"));
  EXPECT_TRUE(rb.wait_for("overflow"));
}

TEST(FileWatch, FailuresToWatchAreReportedAndLeaveNothingBehind) {
  TempDir tmp;
  fs::create_directories(tmp / "big/one/two");
  Recorder rec;
  FileWatcher watcher(rec.callback());
  try {
    watcher.add_watch(tmp / "missing", true);
    ADD_FAILURE() << "a missing folder was watched";
  } catch (const FileWatchError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }

  // The kernel's limit reached inside the tree fails the whole add.
  FileWatcher probe(rec.callback());
  probe.add_watch(tmp / "big", false);
  // The recursive add needs three folders, big, one and two, so a limit of 2 is hit partway
  // through the tree.
  testing::set_watch_limit(2);
  try {
    watcher.add_watch(tmp / "big", true);
    ADD_FAILURE() << "the watch limit was not enforced";
  } catch (const FileWatchError& e) {
    EXPECT_NE(std::string(e.what()).find("(os error 28)"), std::string::npos) << e.what();
  }
  // Stands after the try block so that it runs whether or not the add threw a FileWatchError; the
  // limit belongs to no single watcher and would otherwise reach later tests.
  testing::set_watch_limit(0);
  // Neither the missing folder nor the half-added tree may leave a watch counted.
  EXPECT_EQ(watcher.watched_folder_count(), 0u);
}

}  // namespace
}  // namespace tessara::platform
