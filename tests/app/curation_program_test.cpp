// The real program killed with SIGKILL between a discard's (or a restore's) committed rows and its
// file moves: after a restart nothing is lost, the item is listed once, served from where its file
// is, and can be discarded and restored again.
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "db/sqlite.h"
#include "support/image_fixtures.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::eventually;
using tessara::testing::free_port;
using tessara::testing::http;
using tessara::testing::Program;
using tessara::testing::program_path;
using tessara::testing::TempDir;

// Looks next to the running test executable, so the result doesn't depend on the working
// directory.
fs::path curation_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "brindlehub-curation-test"; }

// Any failed or malformed reply counts as an empty list, so a caller polling for one item simply
// keeps waiting while the program isn't ready to answer.
std::vector<Json> curation_listed(std::uint16_t port) {
  auto r = http(port, "GET", "/api/images");
  if (r.status != 200) return {};
  auto j = Json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("images")) return {};
  return j["images"].get<std::vector<Json>>();
}

// The file row of the only item: (original_path, curation_original_path, discarded).
struct CurationRow {
  // Where the row says the file is now: the dumpster path while the item is discarded.
  std::string path;
  // Where a restore would put the file back; null unless the item is discarded.
  std::optional<std::string> other;
  bool discarded = false;
};
// Reads the directory's own database straight from disk, so the row can be checked even when no
// program is running. Directory 1, for example, is directories/1.db. A table without rows gives a
// default row, whose empty path matches neither expected location.
CurationRow curation_row(const fs::path& data, std::int64_t directory_id) {
  auto conn = db::Connection::open(data / "directories" / fmt::format("{}.db", directory_id), db::OpenMode::ReadOnly);
  auto st = conn.prepare("SELECT original_path, curation_original_path, curation_discarded_at IS NOT NULL FROM image_files");
  if (!st.step()) return {};
  return {st.get<std::string>(0), st.get<std::optional<std::string>>(1), st.get<std::int64_t>(2) != 0};
}

// Every program a test starts gets the same data folder and port, so each one picks up exactly
// what the one before it left behind. They must therefore run one after another, never side by
// side.
class CurationProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program_path()) && fs::exists(curation_program()))
        << "programs not built: " << program_path() << ", " << curation_program();
    fs::create_directories(folder / "trips");
    tessara::testing::write_solid(folder / "trips" / "a.png", 40, 30);
    bytes = tessara::testing::read_file(folder / "trips" / "a.png");
    // Only the folder is resolved, since canonical() fails on a path that doesn't exist and the
    // dumpster isn't there yet. The dumpster mirrors the subfolder: trips/a.png becomes
    // dumpster/trips/a.png.
    original = fs::canonical(folder) / "trips" / "a.png";
    dumpster = fs::canonical(folder) / "dumpster" / "trips" / "a.png";
  }

  // The program that kills itself at `operation`'s rows, or the real one.
  std::unique_ptr<Program> start(std::optional<std::string> kill_at) {
    // Without kill_at the environment stays empty and the real program runs; with it, the test
    // build is started and told which operation to die in.
    Program::Env env;
    if (kill_at) env.emplace_back("TESSARA_TEST_CURATION_KILL", *kill_at);
    auto p = std::make_unique<Program>(data, port, env, std::vector<std::string>{},
                                       kill_at ? curation_program() : program_path());
    return p;
  }
  tessara::testing::ProgramReply post(const std::string& target, const Json& body) {
    return http(port, "POST", target, body.dump());
  }
  // The targets are built on each call because image_id is known only after the first listing.
  std::string discard_target() const { return fmt::format("/api/images/{}/curation-discard", image_id); }
  std::string restore_target() const { return fmt::format("/api/images/{}/curation-restore", image_id); }
  tessara::testing::ProgramReply file() const {
    return http(port, "GET",
                fmt::format("/api/images/{}/file?directory_id={}&library_id=primary", image_id, directory_id));
  }

  // Must stay ahead of data and folder, whose initializers use it: members are initialized in
  // declaration order.
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path folder = tmp / "photos";
  fs::path original, dumpster;
  std::string bytes;
  std::uint16_t port = free_port();
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

TEST_F(CurationProgram, AKilledDiscardOrRestoreLeavesTheItemWhereItsFileIs) {
  {
    auto program = start("discard");
    ASSERT_TRUE(program->ready()) << program->output();
    auto created = post("/api/directories", Json{{"path", folder.string()}, {"name", "Photos"}});
    ASSERT_EQ(created.status, 200) << created.body;
    directory_id = Json::parse(created.body)["id"].get<std::int64_t>();
    // Adding the directory doesn't promise that its image is already listed, so the test polls
    // before taking the id.
    ASSERT_TRUE(eventually([&] { return curation_listed(port).size() == 1; }, std::chrono::minutes(2)));
    image_id = curation_listed(port)[0]["id"].get<std::int64_t>();

    // The process dies after the rows name the dumpster and before the file moves.
    auto discard = post(discard_target(), Json{{"directory_id", directory_id}});
    // Status 0 means no HTTP reply came: the process died while handling the request.
    EXPECT_EQ(discard.status, 0) << discard.body;
    // The process has to be gone before the file and the row are inspected, and before the next
    // start reuses its port and data.
    const auto ended = program->stop(SIGKILL);
    ASSERT_TRUE(ended);
  }
  EXPECT_EQ(tessara::testing::read_file(original), bytes);
  EXPECT_FALSE(fs::exists(dumpster));
  // Row and file now disagree: the row names the dumpster while the bytes are still at the
  // original path. Without this check, a kill that came too early would let the rest pass without
  // testing any repair.
  EXPECT_EQ(curation_row(data, directory_id).path, dumpster.string());  // the window was hit

  {
    auto program = start(std::nullopt);
    ASSERT_TRUE(program->ready()) << program->output();
    const CurationRow row = curation_row(data, directory_id);
    // Startup settles the disagreement in favour of the file: it never moved, so the row goes back
    // to the original path and the discard marks are cleared. This is read right after ready(), so
    // the repair must be done by then.
    EXPECT_EQ(row.path, original.string()) << program->output();
    EXPECT_FALSE(row.other);
    EXPECT_FALSE(row.discarded);
    EXPECT_EQ(curation_listed(port).size(), 1u);
    auto served = file();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, bytes);

    // A discard now goes through, and the restore that follows brings it back.
    auto discard = post(discard_target(), Json{{"directory_id", directory_id}});
    ASSERT_EQ(discard.status, 200) << discard.body;
    EXPECT_EQ(tessara::testing::read_file(dumpster), bytes);
    auto restore = post(restore_target(), Json{{"directory_id", directory_id}});
    ASSERT_EQ(restore.status, 200) << restore.body;
    EXPECT_EQ(Json::parse(restore.body)["restored_files"], 1);
    EXPECT_EQ(tessara::testing::read_file(original), bytes);
    EXPECT_FALSE(curation_row(data, directory_id).other);

    // Discarded again, for the restore that is killed next.
    ASSERT_EQ(post(discard_target(), Json{{"directory_id", directory_id}}).status, 200);
    // Ends this program normally, with the discard complete, so the next start begins from a
    // consistent state.
    program->stop();
  }

  {
    auto program = start("restore");
    ASSERT_TRUE(program->ready()) << program->output();
    auto restore = post(restore_target(), Json{{"directory_id", directory_id}});
    EXPECT_EQ(restore.status, 0) << restore.body;
    program->stop(SIGKILL);
  }
  // The mirror image of the first kill: the row already names the original path, but the file is
  // still in the dumpster.
  EXPECT_EQ(tessara::testing::read_file(dumpster), bytes);
  EXPECT_FALSE(fs::exists(original));
  EXPECT_EQ(curation_row(data, directory_id).path, original.string());  // the window was hit

  auto program = start(std::nullopt);
  ASSERT_TRUE(program->ready()) << program->output();
  const CurationRow row = curation_row(data, directory_id);
  // Again the file decides, this time in the other direction: the row returns to the dumpster path
  // and is marked discarded again.
  EXPECT_EQ(row.path, dumpster.string());
  // Holds only if the column is non-null and equal, so the repair must also bring back the path
  // that the restore below depends on.
  EXPECT_EQ(row.other, original.string());
  EXPECT_TRUE(row.discarded);
  EXPECT_TRUE(curation_listed(port).empty());  // a discarded item is not listed
  EXPECT_EQ(file().body, bytes);               // but served from the dumpster
  auto restore = post(restore_target(), Json{{"directory_id", directory_id}});
  ASSERT_EQ(restore.status, 200) << restore.body;
  EXPECT_EQ(tessara::testing::read_file(original), bytes);
  EXPECT_FALSE(fs::exists(dumpster));
  // After the interrupted attempt, a full restore leaves no trace of the discard in the row.
  const CurationRow restored = curation_row(data, directory_id);
  EXPECT_EQ(restored.path, original.string());
  EXPECT_FALSE(restored.other);
  EXPECT_FALSE(restored.discarded);
  EXPECT_EQ(curation_listed(port).size(), 1u);
}

}  // namespace
}  // namespace tessara::app
