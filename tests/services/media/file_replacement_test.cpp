/*
 * Tests swapping a live image for a staged one under the condition that the live content still has
 * an expected hash, using real files in a temporary folder. The fixture passes a table of file
 * steps into the swap, and tests override single steps to inject a failure or a foreign write at a
 * chosen moment. A run is judged by the returned text, the bytes at the live name and the content
 * of work files left behind. The expected hash is taken from a file named "expected", so a test
 * has to write that file before it swaps.
 */
#include "services/media/file_replacement.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "services/media/file_identity.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
namespace tt = tessara::testing;
using tt::read_file;
using tt::write_file;

// The four contents differ, so reading a file back tells which writer's bytes ended up under that
// name.
const std::string kOriginal = "original image bytes";
const std::string kStaged = "staged adjusted bytes";
const std::string kExternal = "another program's image";
const std::string kThird = "a third write";

// The work files left in a folder, by their content.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tessara-", 0) == 0) out.push_back(read_file(e.path()));
  return out;
}

struct Replacement : ::testing::Test {
  tt::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path live = dir / "photo.png";
  platform::FileSteps steps = platform::real_file_steps();
  int exchanges = 0;

  void SetUp() override { write_file(live, kOriginal); }

  // Runs the swap with a fresh staged file; returns the error text or "ok".
  std::string swap() {
    // The guard ends with this function, on success and on error alike, so a test lists leftovers
    // after its cleanup has run.
    TempFileGuard staged(work_file_path(live, WorkFile::Adjust));
    write_file(staged.path(), kStaged);
    try {
      compare_and_swap_file(staged, live, compute_file_hash(dir / "expected"), steps);
      return "ok";
    } catch (const core::AppError& e) {
      // Gives texts such as "400 Image changed ...". Other exception types are not caught and fail
      // the test.
      return std::to_string(e.status()) + " " + e.message();
    }
  }

  // Wraps the exchange step: `before(n)` runs ahead of the n-th exchange (1-based).
  void around_exchange(std::function<void(int)> before) {
    auto real = steps.exchange;
    // The real step is copied first, because a wrapper that called steps.exchange would call
    // itself. Both functions are captured by value since these locals are gone when the swap runs.
    steps.exchange = [this, real, before](const fs::path& a, const fs::path& b) {
      before(++exchanges);
      real(a, b);
    };
  }
};

TEST(AdjustWorkFileSweep, OnlyStagedImagesOfEarlierProcessesGo) {
  tt::TempDir tmp;
  const fs::path folder = tmp / "photos";
  const std::string own = std::to_string(::getpid());
  // Staged by a process that is gone, by this one before it started (a recycled id), and now.
  const fs::path gone = folder / "sub/deeper/.tessara-adjust-999999999-1765000000000000000.tessara-adjusting";
  const fs::path recycled = folder / (".tessara-adjust-" + own + "-1.tessara-adjusting");
  const fs::path current = work_file_path(folder / "a.jpg", WorkFile::Adjust);
  // Its name is as stale as the one in gone; the skip callback for its folder is what keeps it.
  const fs::path skipped = folder / "kept/.tessara-adjust-999999999-5.tessara-adjusting";
  // Near misses that must survive: another kind of work file, a process id that is not a number,
  // an extra extension, and a name without the prefix.
  const std::vector<fs::path> others = {
      folder / "a.jpg",
      work_file_path(folder / "a.jpg", WorkFile::Backup),     // may be the only copy of an image
      folder / ".tessara-adjust-12x-5.tessara-adjusting",     // not a name this program makes
      folder / ".tessara-adjust-12-5.tessara-adjusting.jpg",
      folder / "mine.tessara-adjusting",
  };
  for (const auto& p : others) write_file(p, "x");
  for (const auto& p : {gone, recycled, current, skipped}) write_file(p, "x");
  // The link gives a second route to the stale file in sub, so a sweep that followed it twice
  // could miscount; the expected total stays 2.
  fs::create_directory_symlink(folder / "sub", folder / "loop");  // entered once
  struct stat kept {};
  ASSERT_EQ(::stat((folder / "kept").c_str(), &kept), 0);
  // Compares device and inode, so the folder is recognised by identity and not by the path that
  // led to it. The stat must come after the writes that create the folder.
  const auto skip = [&](dev_t d, ino_t i) { return d == kept.st_dev && i == kept.st_ino; };

  EXPECT_EQ(remove_stale_adjust_work_files(folder, skip), 2u);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(recycled));
  EXPECT_TRUE(fs::exists(current));
  EXPECT_TRUE(fs::exists(skipped));
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(Replacement, SwapsAndLeavesNoWorkFile) {
  write_file(dir / "expected", kOriginal);
  EXPECT_EQ(swap(), "ok");
  EXPECT_EQ(read_file(live), kStaged);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(Replacement, FileSystemWithoutExchangeUsesALinkAndARename) {
  write_file(dir / "expected", kOriginal);
  // EINVAL stands for an exchange the file system does not support, so the swap must still succeed
  // by another route. An EIO from the same step is a real failure, as ExchangeFailures shows.
  steps.exchange = [](const fs::path&, const fs::path&) { throw platform::IoError(EINVAL); };
  EXPECT_EQ(swap(), "ok");
  EXPECT_EQ(read_file(live), kStaged);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(Replacement, ExternalWriteBeforeTheExchangeIsPutBack) {
  write_file(dir / "expected", kOriginal);
  around_exchange([&](int n) {
    // The write lands ahead of the first exchange, so the displaced file holds kExternal and fails
    // the hash check. The second exchange, which puts it back, runs undisturbed.
    if (n == 1) write_file(live, kExternal);
  });
  EXPECT_EQ(swap(), "400 Image changed since the adjustment operation started");
  EXPECT_EQ(read_file(live), kExternal);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(Replacement, ThirdWriteDuringTheRestoreIsPreservedUnderTheRollbackName) {
  write_file(dir / "expected", kOriginal);
  // Exchange 1 puts the staged bytes live and captures kExternal. kThird then overwrites the live
  // name, so exchange 2 restores kExternal and displaces kThird, which must be kept because no
  // other copy exists.
  around_exchange([&](int n) { write_file(live, n == 1 ? kExternal : kThird); });
  const std::string result = swap();
  EXPECT_EQ(read_file(live), kExternal);
  ASSERT_EQ(leftovers(dir.path()), std::vector<std::string>{kThird});
  // The rollback name has a part that changes from run to run, so it is looked up before the
  // message can be compared.
  fs::path rollback;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind(".tessara-rollback-", 0) == 0) rollback = e.path();
  EXPECT_EQ(result, "500 A newer external image was preserved at " + rollback.string() +
                        " while restoring after Bad request: Image changed since the adjustment operation started");
}

TEST_F(Replacement, ExchangeFailures) {
  struct Case {
    const char* name;
    std::function<void(Replacement&)> setup;
    // Empty when the message contains a generated path; the loop then compares just its beginning.
    std::string result;
    std::string live_after;  // empty: the live name is gone
    std::vector<std::string> left;
  };
  // Built from the same exception type, so the system's wording for EIO is not fixed in the table.
  const std::string eio = platform::IoError(EIO).what();
  const auto fail_exchange = [](Replacement& t) {
    t.steps.exchange = [](const fs::path&, const fs::path&) { throw platform::IoError(EIO); };
  };
  // A half-done exchange: the live file went to the capture name, nothing came in its place.
  const auto half_exchange = [](Replacement& t) {
    t.steps.exchange = [](const fs::path& a, const fs::path& b) {
      fs::rename(a, b);
      throw platform::IoError(EIO);
    };
  };
  // Where the live file had already moved, kOriginal as the final content shows that the swap
  // undid the move before reporting. The row whose move back fails must instead keep the image
  // under its capture name.
  const Case cases[] = {
      {"before moving the live file", fail_exchange, "500 Failed to atomically exchange image: " + eio, kOriginal, {}},
      {"after moving the live file", half_exchange, "500 Failed to atomically exchange image: " + eio, kOriginal, {}},
      {"after moving the live file, move back fails",
       [&](Replacement& t) {
         half_exchange(t);
         auto real = t.steps.rename;
         t.steps.rename = [real, live = t.live](const fs::path& from, const fs::path& to) {
           // Fails just the renames onto the live name. The half exchange calls fs::rename
           // directly, so the first move still goes through.
           if (to == live) throw platform::IoError(EIO);
           real(from, to);
         };
       },
       "", "", {kOriginal}},
      {"folder sync fails",
       [](Replacement& t) { t.steps.sync_dir = [](const fs::path&) { throw platform::IoError(EIO); }; },
       "500 Failed to atomically exchange image: " + eio, kOriginal, {}},
      {"displaced file cannot be removed",
       [](Replacement& t) { t.steps.remove = [](const fs::path&) { throw platform::IoError(EIO); }; },
       "500 Failed to remove replaced image: " + eio, kOriginal, {}},
      {"staged file cannot be captured",
       [](Replacement& t) {
         t.steps.rename = [](const fs::path&, const fs::path&) { throw platform::IoError(EIO); };
       },
       "500 Failed to atomically exchange image: " + eio, kOriginal, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all rows, so files and steps are reset; a capture kept by one row would
    // otherwise show up among the next row's leftovers.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    write_file(live, kOriginal);
    write_file(dir / "expected", kOriginal);
    steps = platform::real_file_steps();
    c.setup(*this);
    const std::string result = swap();
    if (!c.result.empty()) {
      EXPECT_EQ(result, c.result);
    } else {
      EXPECT_EQ(result.rfind("500 Failed to restore image after partial Windows replacement: " + eio + " (preserved at " +
                                 dir.path().string() + "/.tessara-cas-",
                             0),
                0u)
          << result;
    }
    if (c.live_after.empty()) {
      EXPECT_FALSE(fs::exists(live));
    } else {
      EXPECT_EQ(read_file(live), c.live_after);
    }
    EXPECT_EQ(leftovers(dir.path()), c.left);
  }
}

TEST_F(Replacement, FailedRestoreKeepsTheCapture) {
  write_file(dir / "expected", kOriginal);
  const std::string eio = platform::IoError(EIO).what();
  auto real = steps.exchange;
  steps.exchange = [&, real](const fs::path& a, const fs::path& b) {
    // Exchange 2 is the restore. It fails before touching anything, so the staged bytes stay live
    // and the capture, the sole copy of kExternal, has to remain on disk.
    if (++exchanges == 2) throw platform::IoError(EIO);
    write_file(live, kExternal);
    real(a, b);
  };
  EXPECT_EQ(swap(), "500 Failed to restore captured image after Bad request: Image changed since the adjustment "
                    "operation started: Internal error: Failed to atomically exchange image: " + eio);
  EXPECT_EQ(read_file(live), kStaged);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{kExternal});
}

TEST_F(Replacement, BackupIsAVerifiedCopyWithThePermissionBits) {
  const std::string hash = compute_file_hash(live);
  {
    TempFileGuard backup = back_up_file(live, 0640, hash);
    EXPECT_EQ(read_file(backup.path()), kOriginal);
    struct stat st {};
    ASSERT_EQ(::stat(backup.path().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permission bits to compare with the requested
    // 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(backup.path().filename().string().rfind(".tessara-backup-", 0), 0u);
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});

  // The hash still describes the old content, so this backup must be refused and its copy removed.
  write_file(live, kExternal);
  try {
    back_up_file(live, 0644, hash);
    ADD_FAILURE() << "a changed file was backed up";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.message(), "Image changed since the adjustment operation started");
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});

  // Leaves a partial file before failing, as a full disk would, to show that the fragment is
  // cleaned up.
  steps.copy_contents = [](const fs::path&, const fs::path& to) {
    tt::write_file(to, "part");
    throw platform::IoError(ENOSPC);
  };
  try {
    // The hash is taken afresh, so the injected copy error is what fails here and not a content
    // mismatch.
    back_up_file(live, 0644, compute_file_hash(live), steps);
    ADD_FAILURE() << "a failed copy was kept";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.message(), std::string("IO error: ") + platform::IoError(ENOSPC).what());
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(WorkFiles, NamesAndGuard) {
  tt::TempDir dir;
  const auto p = work_file_path(dir / "a.jpg", WorkFile::Adjust);
  EXPECT_EQ(p.parent_path(), dir.path());
  const std::string name = p.filename().string();
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(name.rfind(".tessara-adjust-" + pid + "-", 0), 0u) << name;
  EXPECT_TRUE(name.ends_with(".tessara-adjusting"));
  // Two calls for the same image must give different names, even within one process.
  EXPECT_NE(p, work_file_path(dir / "a.jpg", WorkFile::Adjust));
  EXPECT_EQ(work_file_path(dir / "a.jpg", WorkFile::Capture).filename().string().rfind(".tessara-cas-" + pid + "-", 0), 0u);
  // The bound is 1.6e18, that is 1,600,000,000 seconds in nanoseconds; a clock in microseconds or
  // milliseconds would fall short.
  EXPECT_GT(unix_time_nanos(), static_cast<unsigned __int128>(1'600'000'000) * 1'000'000'000);

  write_file(dir / "kept", "x");
  write_file(dir / "owned", "x");
  {
    TempFileGuard kept(dir / "kept");
    TempFileGuard owned(dir / "owned");
    // Nothing exists at this path, so the guard's destructor must cope with a missing file.
    TempFileGuard missing(dir / "never-made");
    kept.disarm();
  }
  EXPECT_TRUE(fs::exists(dir / "kept"));
  EXPECT_FALSE(fs::exists(dir / "owned"));
}

}  // namespace
}  // namespace tessara::services
