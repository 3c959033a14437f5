/*
 * Checks how a stored watch-directory row is turned into the folder that generated images are
 * saved in. The fixture opens a real library in a temporary folder, add_row writes rows straight
 * into its database, and refusal flattens a thrown AppError into one string holding both status
 * and message. Paths are stored exactly as given, so the tests can try odd spellings, links and
 * folders that do not exist.
 */
#include "services/create/destination.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "db/library.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;

class CreateDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = std::make_unique<db::LibraryContext>(db::open_library(root_.path(), "Test"));
    fs::create_directory(root_ / "images");
  }

  std::int64_t add_row(const std::string& path, int enabled = 1, int show_images = 1) {
    auto conn = library_->pool.get();
    conn->execute("INSERT INTO watch_directories (path, enabled, show_images) VALUES (?1, ?2, ?3)", path, enabled,
                  show_images);
    // SQLite keeps the last row id per connection, so it must be read from the connection that did
    // the insert.
    return conn->last_insert_rowid();
  }

  // An exception of another type passes through and fails the test.
  std::string refusal(std::int64_t id) {
    try {
      resolve_create_destination(*library_, id);
    } catch (const core::AppError& e) {
      return std::to_string(e.status()) + " " + e.message();
    }
    return "accepted";
  }

  TempDir root_;
  std::unique_ptr<db::LibraryContext> library_;
};

TEST_F(CreateDestinationTest, GivesTheCanonicalFolderOfAnEnabledImageDirectory) {
  const fs::path images = fs::canonical(root_ / "images");
  EXPECT_EQ(resolve_create_destination(*library_, add_row((root_ / "images" / "." / "").string())), images);

  // A stored link is resolved to the folder it names.
  fs::create_directory_symlink(images, root_ / "link");
  EXPECT_EQ(resolve_create_destination(*library_, add_row((root_ / "link").string())), images);
}

TEST_F(CreateDestinationTest, RefusesWhatIsNotAUsableImageDirectory) {
  const std::string images = (root_ / "images").string();
  tessara::testing::write_file(root_ / "plain-file", "x");
  fs::create_directory_symlink(root_ / "gone", root_ / "dangling");

  // The rows are inserted while this array is initialised. The two flag cases spell the existing
  // folder as "images/" and "images/.", so only their flags can cause the refusal.
  const struct {
    const char* what;
    std::int64_t id;
    std::string expected;
  } cases[] = {
      {"unknown id", 4242, "400 Choose an image directory in the selected library"},
      {"disabled", add_row(images + "/", 0, 1), "400 Destination is not an enabled image directory"},
      {"images hidden", add_row(images + "/.", 1, 0), "400 Destination is not an enabled image directory"},
      {"missing folder", add_row((root_ / "missing").string()), "400 Destination is unavailable"},
      {"a file", add_row((root_ / "plain-file").string()), "400 Destination is unavailable"},
      {"dangling link", add_row((root_ / "dangling").string()), "400 Destination is unavailable"},
      {"empty path", add_row(""), "400 Destination is unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.id), c.expected) << c.what;
}

TEST_F(CreateDestinationTest, DatabaseFailuresAreInternal) {
  // Without the table the query itself fails, so the id does not matter and the answer is 500, not
  // the 400 of an unknown id.
  library_->pool.get()->exec("DROP TABLE watch_directories");
  EXPECT_EQ(refusal(1), "500 Database error: no such table: watch_directories");
}

}  // namespace
}  // namespace tessara::services
