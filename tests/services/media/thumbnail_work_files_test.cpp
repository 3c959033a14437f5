// Work files of on-demand thumbnails left by a killed process: which names are work files, and
// which of them a new process removes.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "services/media/thumbnail_on_demand.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;
using tessara::testing::write_file;

TEST(ThumbnailWorkFiles, NamesCarryTheProcessIdAndTime) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::int64_t, std::int64_t>> stamp;
  };
  const std::vector<Case> cases = {
      {".thumbnail-output-4242-1700000000123456789.tmp.webp", {{4242, 1700000000123456789}}},
      {".thumbnail-output-7-0.tmp.webp", {{7, 0}}},
      // The encoder's own temporary beside a work file.
      {"..thumbnail-output-4242-99.tmp.webp.0b6f2c9e-1d7a-4c1e-9a55-3f1c2d4e5f60.tmp", {{4242, 99}}},
      {"..thumbnail-output-4242-99.tmp.webp", std::nullopt},
      {"..thumbnail-output-4242-99.tmp.webp.tmp", std::nullopt},
      {".thumbnail-output-4242.tmp.webp", std::nullopt},
      {".thumbnail-output-x-1.tmp.webp", std::nullopt},
      {".thumbnail-output-0-1.tmp.webp", std::nullopt},
      {".thumbnail-output-12-3.tmp.webp.bak", std::nullopt},
      {"thumbnail-output-12-3.tmp.webp", std::nullopt},
      {"0123456789abcdef.webp", std::nullopt},
      {".0123456789abcdef.webp.0b6f2c9e.tmp.webp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_thumbnail_work_name(c.name);
    ASSERT_EQ(got.has_value(), c.stamp.has_value());
    if (got) {
      EXPECT_EQ(got->pid, c.stamp->first);
      EXPECT_EQ(got->unix_nanos, c.stamp->second);
    }
  }
  // A name made now parses back to this process.
  TempDir dir;
  const auto mine = parse_thumbnail_work_name(thumbnail_work_path(dir.path()).filename().string());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->pid, static_cast<std::int64_t>(::getpid()));
}

TEST(ThumbnailWorkFiles, OnlyEarlierProcessesLeftoversAreRemoved) {
  TempDir dir;
  const std::int64_t own = 500, started = 1'700'000'000'000'000'000;
  const std::vector<std::string> stale = {
      ".thumbnail-output-499-1800000000000000000.tmp.webp",  // another process, whatever its time
      ".thumbnail-output-500-1699999999999999999.tmp.webp",  // this pid, but before this process began
      "..thumbnail-output-77-5.tmp.webp.1234-abcd.tmp",
  };
  const std::vector<std::string> kept = {
      ".thumbnail-output-500-1700000000000000000.tmp.webp",  // a generation of this process
      "..thumbnail-output-500-1700000000000000001.tmp.webp.1234-abcd.tmp",
      "00000000deadbeef.webp",
      ".00000000deadbeef.webp.1234-abcd.tmp.webp",
      "notes.txt",
  };
  for (const auto& name : stale) write_file(dir / name, "x");
  for (const auto& name : kept) write_file(dir / name, "x");

  EXPECT_EQ(remove_stale_thumbnail_work_files(dir.path(), own, started), stale.size());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>(kept.begin(), kept.end()));
  // A folder that does not exist is nothing to clean.
  EXPECT_EQ(remove_stale_thumbnail_work_files(dir / "missing", own, started), 0u);
}

}  // namespace
}  // namespace tessara::services
