// The prune's file phase when moves fail: an injected failure, and a real cross-device move into a
// dumpster on a small tmpfs that fills up (in a mount namespace the test makes).
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "db/library.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "services/library/directory_prune.h"
#include "support/catalogue_fixture.h"
#include "support/namespace_required.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using tessara::testing::add_catalogue_item;
using tessara::testing::add_thumbnail;
using tessara::testing::add_watch_row;
using tessara::testing::CatalogueItem;
using tessara::testing::file_paths;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Tells the two runs of the cross-device test apart: unset in the outer run, and set to the mount
// point in the child process.
constexpr const char* kTmpfsEnv = "BRINDLE_PRUNE_TMPFS";

db::LibraryContext open_fresh_library(const fs::path& root) {
  fs::create_directories(root);
  return db::open_library(root, "Local Library");
}

// A library with watched folder 1 over `folder`. `tmp` is declared first because the registry and
// the folder are built from its path, and so that it is removed last, after the registry has been
// destroyed.
struct PruneFixture {
  TempDir tmp;
  db::LibraryRegistry registry{open_fresh_library(tmp / "lib")};
  fs::path folder = tmp / "w";
  const db::LibraryContext& lib() { return *registry.primary(); }

  PruneFixture() {
    fs::create_directories(folder);
    add_watch_row(lib(), 1, folder);
  }
  std::string file(const std::string& name, const std::string& content) {
    write_file(folder / name, content);
    return (folder / name).string();
  }
};

TEST(DirectoryPrune, AFailedMoveIsCountedAndKeepsItsRow) {
  PruneFixture f;
  const std::string stuck = f.file("stuck.png", "S");
  // One image with two files, so that one of its moves can succeed while the other fails.
  add_catalogue_item(f.lib(), 1, CatalogueItem{"00000000000000aa", {{f.file("ok.png", "O")}, {stuck}}});
  const fs::path thumb = add_thumbnail(f.lib(), "00000000000000aa");
  platform::FileSteps steps = platform::real_file_steps();
  // The real steps with one replaced: a rename of stuck.png fails with EIO and every other rename
  // goes through to the real one.
  steps.rename_no_replace = [stuck](const fs::path& from, const fs::path& to) {
    if (from == stuck) throw platform::IoError(EIO);
    platform::real_file_steps().rename_no_replace(from, to);
  };
  PruneOptions options;
  // The options hold a pointer, so `steps` must outlive the prune.
  options.steps = &steps;
  const core::Json r = run_directory_prune(f.registry, f.lib(), 1, std::nullopt, options);
  EXPECT_EQ(r["moved"], 1);
  EXPECT_EQ(r["failed"], 1);
  // The row of ok.png is gone after its move, while the row of the file that stayed is kept.
  EXPECT_EQ(file_paths(f.lib(), 1), std::vector<std::string>{stuck});
  EXPECT_EQ(tessara::testing::count_rows(f.lib(), 1, "images"), 1);  // kept with its last file
  EXPECT_FALSE(fs::exists(thumb));  // made again on demand
  EXPECT_EQ(read_file(stuck), "S");
  EXPECT_EQ(read_file(f.folder / "dumpster/ok.png"), "O");
}

// The test below, inside the mount namespace it makes: a small tmpfs at `mount_point` is the dumpster.
void prune_into_a_full_dumpster(const char* mount_point) {
  // The mount comes first, so that the dumpster is already on another device when the prune runs.
  // A failed ASSERT returns from this function, and nothing below is tried on an ordinary folder.
  ASSERT_EQ(::mount("tmpfs", mount_point, "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  PruneFixture f;
  // 512 KiB cannot fit into the 64 KiB tmpfs, whereas the five bytes of small.png can.
  const std::string big = f.file("big.png", std::string(512 * 1024, 'b'));
  add_catalogue_item(f.lib(), 1, CatalogueItem{"00000000000000b1", {{big}}});
  add_catalogue_item(f.lib(), 1, CatalogueItem{"00000000000000b2", {{f.file("small.png", "small")}}});

  const core::Json r = run_directory_prune(f.registry, f.lib(), 1, std::string(mount_point));
  // Under a dumpster named by the caller, files are sorted by library uuid and then directory id,
  // here 1; the default dumpster in the test above lies directly in the watched folder.
  const fs::path dumpster = fs::path(mount_point) / f.lib().uuid / "1";
  EXPECT_EQ(r["moved"], 1);
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(read_file(dumpster / "small.png"), "small");
  EXPECT_FALSE(fs::exists(f.folder / "small.png"));
  // The failed move has left the source whole at its old path, and its row still points there.
  EXPECT_EQ(read_file(big).size(), 512u * 1024u);
  EXPECT_EQ(file_paths(f.lib(), 1), std::vector<std::string>{big});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dumpster)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"small.png"});  // no temp file stays
}

TEST(DirectoryPruneAcrossDevices, AFullDumpsterOnAnotherDevice) {
  // The test runs itself again as a child: with the variable set, this is the inner run, already
  // in its own mount namespace.
  if (const char* mount_point = std::getenv(kTmpfsEnv)) {
    prune_into_a_full_dumpster(mount_point);
    return;
  }
  TempDir mount_point;
  platform::ProcessOptions o;
  // unshare -rm makes a user namespace with the caller mapped to root and a mount namespace, so
  // mounting needs no real root. The link is resolved here because inside the child /proc/self/exe
  // would name unshare itself.
  o.argv = {"unshare", "-rm", fs::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=DirectoryPruneAcrossDevices.AFullDumpsterOnAnotherDevice"};
  o.env = {{kTmpfsEnv, mount_point.path().string()}};
  o.timeout = std::chrono::minutes(5);
  const platform::ProcessResult r = platform::run_process(o);
  // Without the banner of GoogleTest the child never reached the test program, so the namespace
  // could not be made. With the banner, a failure is a real one and is reported below.
  if (!r.status.success() && r.stdout_text.find("[==========]") == std::string::npos)
    TESSARA_NAMESPACE_UNAVAILABLE() << "no mount namespace here: " << r.stderr_text;
  EXPECT_TRUE(r.success()) << r.stdout_text << r.stderr_text;
  // A skipped test also exits with success, so the output must show that one test passed.
  EXPECT_NE(r.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r.stdout_text;
}

}  // namespace
}  // namespace tessara::services
