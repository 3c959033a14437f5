// The real program, headless, with a watched folder: files copied in, renamed and deleted reach the
// catalogue without a scan, and a restart queues one reconciliation per watched directory.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "db/sqlite.h"
#include "platform/process.h"
#include "support/image_fixtures.h"
#include "support/program_fixture.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;

using tessara::testing::eventually;
using tessara::testing::free_port;
using tessara::testing::http;
using tessara::testing::Program;
using tessara::testing::program_path;

// The listed images as (id, file_path, is_favorite, rating).
std::vector<core::Json> images(std::uint16_t port) {
  auto r = http(port, "GET", "/api/images");
  if (r.status != 200) return {};
  auto j = core::Json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("images")) return {};
  return j["images"].get<std::vector<core::Json>>();
}

std::optional<core::Json> watcher_listed(std::uint16_t port, const fs::path& path) {
  for (auto& i : images(port))
    if (i.value("file_path", core::Json()).is_string() && i["file_path"].get<std::string>() == path.string()) return i;
  return std::nullopt;
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->is_regular_file();
  return n;
}

TEST(WatcherProgram, WatchedFolderFollowsTheDiskWithoutAScan) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path folder = tmp / "photos";
  fs::create_directories(folder);
  fs::create_directories(tmp / "staging");
  std::uint16_t port = free_port();
  auto program = std::make_unique<Program>(data, port);
  ASSERT_TRUE(program->ready()) << program->output();

  auto created = http(port, "POST", "/api/directories",
                      core::Json{{"path", folder.string()}, {"name", "Photos"}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const auto directory_id = core::Json::parse(created.body)["id"].get<std::int64_t>();
  const fs::path canonical = fs::canonical(folder);

  // A picture copied in is listed and gets its thumbnail.
  tessara::testing::write_solid(tmp / "staging/one.png", 16, 16);
  fs::copy_file(tmp / "staging/one.png", canonical / "one.png");
  // Listed within about two seconds on a quiet machine; the bound only turns a hang into a failure.
  ASSERT_TRUE(eventually([&] { return watcher_listed(port, canonical / "one.png").has_value(); })) << program->output();
  const auto item = (*watcher_listed(port, canonical / "one.png"))["id"].get<std::int64_t>();
  EXPECT_TRUE(eventually([&] { return files_in(data / "thumbnails") == 1; }))
      << files_in(data / "thumbnails") << " files in thumbnails\n" << program->output();

  // Favourite and rating survive a rename.
  {
    auto db = db::Connection::open(data / "directories" / (std::to_string(directory_id) + ".db"));
    db.exec("PRAGMA busy_timeout = 10000");
    db.execute("UPDATE images SET is_favorite = 1, rating = 'r' WHERE id = ?1", item);
  }
  fs::rename(canonical / "one.png", canonical / "renamed.png");
  ASSERT_TRUE(eventually([&] { return watcher_listed(port, canonical / "renamed.png").has_value(); }));
  EXPECT_FALSE(watcher_listed(port, canonical / "one.png"));
  auto renamed = *watcher_listed(port, canonical / "renamed.png");
  EXPECT_EQ(renamed["id"].get<std::int64_t>(), item);
  EXPECT_EQ(renamed["is_favorite"], true);
  EXPECT_EQ(renamed["rating"], "r");
  EXPECT_EQ(images(port).size(), 1u);

  // A delete removes the item and its thumbnail.
  fs::remove(canonical / "renamed.png");
  EXPECT_TRUE(eventually([&] { return images(port).empty(); }));
  EXPECT_TRUE(eventually([&] { return files_in(data / "thumbnails") == 0; }));

  // A tagged track is indexed, then marked unavailable when deleted.
  ASSERT_TRUE(tessara::testing::run_ffmpeg({"-f", "lavfi", "-t", "0.5", "-i", "anullsrc=r=8000:cl=mono", "-c:a",
                                            "libmp3lame", "-b:a", "32k", "-metadata", "title=Watched Song",
                                            (tmp / "staging/song.mp3").string()}));
  fs::copy_file(tmp / "staging/song.mp3", canonical / "song.mp3");
  auto track = [&]() -> std::optional<std::int64_t> {
    try {
      auto db = db::Connection::open(data / "library.db", db::OpenMode::ReadOnly);
      db.exec("PRAGMA busy_timeout = 10000");
      return db.query_optional<std::int64_t>("SELECT is_available FROM music_tracks WHERE title = 'Watched Song'");
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  ASSERT_TRUE(eventually([&] { return track() == 1; })) << program->output();
  fs::remove(canonical / "song.mp3");
  EXPECT_TRUE(eventually([&] { return track() == 0; }));

  // A restart queues one reconciliation for the directory.
  program.reset();
  port = free_port();
  program = std::make_unique<Program>(data, port);
  ASSERT_TRUE(program->ready()) << program->output();
  EXPECT_TRUE(eventually([&] { return program->count("[Watcher] Queued startup reconciliation for directory") > 0; }));
  EXPECT_EQ(program->count("[Watcher] Queued startup reconciliation for directory " + std::to_string(directory_id) +
                           " in "),
            1u);
  // That scan reads the folder whether or not it is enabled (a disabled folder can be scanned on demand):
  // it ends before the folder is disabled, or it would take in the file copied below.
  ASSERT_TRUE(eventually([&] { return program->count("[TaskQueue] Scan complete") == 1; })) << program->output();

  // Disabled: new files stay out.
  auto patched = http(port, "PATCH", "/api/directories/" + std::to_string(directory_id), R"({"enabled": false})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_TRUE(eventually([&] { return program->count("[Watcher] refresh: removed stale watch for directory") == 1; }));
  fs::copy_file(tmp / "staging/one.png", canonical / "after.png");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_FALSE(watcher_listed(port, canonical / "after.png"));
  EXPECT_EQ(program->count("[ERROR]"), 0u) << program->output();
  // The start routine waits for the whole run.
  EXPECT_EQ(program->count("[Watcher] Shutting down"), 0u);
}

}  // namespace
}  // namespace tessara::app
