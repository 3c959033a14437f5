// A discard or restore that stopped between its rows and its file moves, settled at the next start:
// the row follows its own file, never another file that has taken its old name since.
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "services/library/curation.h"
#include "services/library/importer.h"
#include "services/tasks/task_fixture.h"
#include "support/image_fixtures.h"

namespace tessara::services::testing {
namespace {

namespace fs = std::filesystem;
using tessara::testing::write_solid;

// Compared as a whole, so one EXPECT_EQ proves that path, other path and discard time are all
// unchanged. Printing NULL keeps an absent value apart from an empty one in a failure text.
struct Row {
  std::string path;
  std::optional<std::string> other;
  std::optional<std::string> discarded_at;
  bool operator==(const Row&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.path << " | " << r.other.value_or("NULL") << " | " << r.discarded_at.value_or("NULL");
  }
};

class CurationSettle : public ::testing::Test, public TaskFixture {
 protected:
  // The order matters: the import needs the id of the watched folder, and the file must exist
  // before it is imported. An import without an image id would throw nothing here, so the file has
  // to be a fresh, readable picture.
  CurationSettle() {
    dir = add_watch_directory(folder());
    write_solid(original, 8, 8, {200, 10, 10, 255});
    item = *import_file(*state, library(), original.string(), dir, true).image_id;
  }
  // The hook is set through a free function and not held by the fixture, so it is cleared here to
  // keep it out of the next test.
  ~CurationSettle() override { set_curation_rows_written_hook({}); }

  Row row() {
    // No WHERE is needed because the fixture imports a single file; the first row is the one under
    // test.
    auto st = dir_conn(dir)->prepare("SELECT original_path, curation_original_path, curation_discarded_at FROM image_files");
    EXPECT_TRUE(st.step());
    return {st.get<std::string>(0), st.get<std::optional<std::string>>(1), st.get<std::optional<std::string>>(2)};
  }
  // The operation stops right after its rows, as a killed process would.
  void interrupted(const std::function<void()>& operation) {
    // Throwing from the hook leaves the rows written and the file unmoved. The hook is taken out
    // again afterwards, so that the settling and any later operation run to their end.
    set_curation_rows_written_hook([](std::string_view) { throw std::runtime_error("stopped"); });
    EXPECT_THROW(operation(), std::runtime_error);
    set_curation_rows_written_hook({});
  }
  void discard() { run_curation_discard(*state, item, dir, std::nullopt, std::nullopt, true); }
  void restore() { run_curation_restore(*state, item, dir, std::nullopt); }
  // Another picture takes the name.
  void replace(const fs::path& p) {
    // The new picture differs in size and colour, so its content cannot pass for the original's.
    // Removing a path that is already gone is no error for fs::remove, which the restore test
    // relies on.
    fs::remove(p);
    write_solid(p, 9, 7, {10, 200, 10, 255});
  }

  fs::path original = folder() / "a.png";
  fs::path dumpster = folder() / "dumpster" / "a.png";
  std::int64_t dir = 0;
  std::int64_t item = 0;
};

TEST_F(CurationSettle, AnInterruptedDiscardKeepsItsRowWhenAnotherFileTookTheName) {
  interrupted([&] { discard(); });
  const Row stopped = row();
  // The row already points into the dumpster while the file still lies at its original path.
  ASSERT_EQ(stopped.path, dumpster.string());
  ASSERT_TRUE(stopped.discarded_at);

  // Keeps the original bytes, which replace() is about to destroy, for the last part of the test.
  const fs::path kept = files() / "kept.png";
  fs::copy_file(original, kept);
  replace(original);
  // Nothing can be settled: the dumpster has no such file and the one at the original path is a
  // stranger.
  EXPECT_EQ(settle_interrupted_curation(library()), 0u);
  EXPECT_EQ(row(), stopped) << "still discarded, never bound to the other picture";
  try {
    restore();
    ADD_FAILURE() << "restored onto another file";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.message(), "Cannot restore because the original path already exists: " + original.string());
  }
  EXPECT_EQ(row(), stopped);

  // Its own file back in place: the discard never happened.
  fs::remove(original);
  fs::copy_file(kept, original);
  EXPECT_EQ(settle_interrupted_curation(library()), 1u);
  EXPECT_EQ(row(), (Row{original.string(), std::nullopt, std::nullopt}));
}

TEST_F(CurationSettle, AnInterruptedRestoreStaysDiscardedWhenAnotherFileTookTheName) {
  discard();
  ASSERT_TRUE(fs::exists(dumpster));
  // The row now names the original path, but the picture is still in the dumpster.
  interrupted([&] { restore(); });
  ASSERT_EQ(row().path, original.string());
  replace(original);
  // The one row is turned back to its discarded state, because its own file is found in the
  // dumpster.
  EXPECT_EQ(settle_interrupted_curation(library()), 1u);
  const Row settled = row();
  EXPECT_EQ(settled.path, dumpster.string());
  EXPECT_EQ(settled.other, original.string());
  EXPECT_TRUE(settled.discarded_at);
}

}  // namespace
}  // namespace tessara::services::testing
