#pragma once
// Helpers shared by the tests: private temporary folders and small file utilities.
#include <filesystem>
#include <string>

namespace tessara::testing {

// A fresh folder removed with its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// The per-process XDG folders every test executable runs with.
const std::filesystem::path& test_home();

// This checkout's sidecars folder and the board fixture program. They are compiled into one small
// generated file of the build folder (tests/CMakeLists.txt) instead of every test file that names
// them, so that only that file carries the checkout's location and another clone reuses the
// compiler cache for the rest.
extern const char kTestSidecarsDir[];
extern const char kTestBoardFixtureProgram[];

}  // namespace tessara::testing

// Ends a test whose set-up object `s` could not make what the test needs, from its two texts: a
// failure when something the machine has failed or the product did not come up (`s.failure`, with
// what was seen), a skip when the machine lacks something (`s.skip`, saying what).
#define TESSARA_REQUIRE_SET_UP(s)                  \
  do {                                             \
    if (!(s).failure.empty()) FAIL() << (s).failure; \
    if (!(s).skip.empty()) GTEST_SKIP() << (s).skip; \
  } while (0)

#define TESSARA_SIDECARS_DIR ::tessara::testing::kTestSidecarsDir
#define TESSARA_BOARD_FIXTURE ::tessara::testing::kTestBoardFixtureProgram
