// The preview-frame routes against the real server, with clips made by ffmpeg.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.h"
#include "item_routes_fixture.h"
#include "services/media/video_preview.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::routes::images::testing {
namespace {

// Checks how preview frames are made, listed and served, while counting how often ffmpeg is
// started. The options built here wrap the real ffmpeg call in a counter and a delay, and the
// fixture passes them to its server while keeping a share of the counter. A list request starts a
// generation in the background when it finds no frames and has a usable file; later requests read
// the finished frames from the library's folder. Tests in which nothing may start compare the
// counter with 0.
ItemRouteOptions counted_generation(std::shared_ptr<std::atomic<int>> runs) {
  ItemRouteOptions options;
  // No hardware decoding: its retry would be a second run of the same generation.
  options.previews.hwaccel = std::vector<std::string>{};
  // The lambda holds its own reference to the counter, so the counter stays alive as long as the
  // server can still call it. It is atomic because the generation runs on another thread than the
  // test.
  options.previews.run_ffmpeg = [runs](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    ++*runs;
    // Slow enough that a second request arrives while the first generation still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return services::run_media_tool("ffmpeg", args, timeout);
  };
  return options;
}

class PreviewFramesRoute : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialised as declared, `server` needs `runs`,
  // and `media` needs `server`.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  ItemServer server{counted_generation(runs)};
  fs::path media = server.temp() / "media";

  void SetUp() override { fs::create_directories(media); }

  // An item whose stored file name is `stored_name`, with one available file row for `file`.
  std::int64_t add_named(const fs::path& file, const std::string& stored_name) {
    const auto id = server.add_file(1, file);
    server.exec_dir(1, "UPDATE images SET filename = '" + stored_name + "' WHERE id = " + std::to_string(id));
    return id;
  }
  std::string hash_of(std::int64_t id) {
    auto pool = db::directory_db_pool(server.library().directory_dbs, 1);
    return pool.get()->query_one<std::string>("SELECT file_hash FROM images WHERE id = ?1", id);
  }
  // The file hash is part of the request, so a test can ask for a version other than the current
  // one.
  std::string list_target(std::int64_t id, const std::string& hash) {
    return "/api/images/" + std::to_string(id) + "/preview-frames?directory_id=1&library_id=primary&file_hash=" + hash;
  }
  std::string frame_target(std::int64_t id, int index, const std::string& hash) {
    return "/api/images/" + std::to_string(id) + "/preview-frame/" + std::to_string(index) +
           "?directory_id=1&library_id=primary&file_hash=" + hash;
  }
};

TEST_F(PreviewFramesRoute, GeneratesOnceThenListsAndServesImmutableFrames) {
  services::testing::reset_tool_availability();
  // Two seconds at 10 frames per second give 20 frames, more than the eight previews taken from
  // them.
  ASSERT_TRUE(tessara::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-pix_fmt",
                                            "yuv420p", (media / "clip.mp4").string()}));
  const auto id = add_named(media / "clip.mp4", "clip.mp4");
  const std::string hash = hash_of(id);

  const std::string starting = R"({"count":0,"frames":[],"generating":true,"is_video":true})";
  EXPECT_EQ(server.get(list_target(id, hash)).body, starting);
  // Sent while the first generation is still in its 300 ms delay. It must report the running one
  // and not start another; the run count below proves it.
  EXPECT_EQ(server.get(list_target(id, hash)).body, starting);

  // The loop watches the cache folder and not the route, since a list request could itself start a
  // generation and spoil the count. The deadline turns a generation that never finishes into a
  // failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (services::cached_preview_frames(server.library().root, hash).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(services::cached_preview_frames(server.library().root, hash).empty());
  EXPECT_EQ(runs->load(), 1);

  auto listed = server.get(list_target(id, hash)).json();
  EXPECT_EQ(listed["count"], 8);
  EXPECT_EQ(listed["generating"], false);
  EXPECT_EQ(listed["is_video"], true);
  ASSERT_EQ(listed["frames"].size(), 8u);
  // The links name the library by its uuid although the request said `primary`, and they carry the
  // hash, so a changed file gets new addresses.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(listed["frames"][i], "/api/images/" + std::to_string(id) + "/preview-frame/" + std::to_string(i) +
                                       "?directory_id=1&library_id=" + core::percent_encode(server.uuid()) +
                                       "&file_hash=" + core::percent_encode(hash));

  auto frame = server.get(frame_target(id, 3, hash));
  EXPECT_EQ(frame.status, 200u);
  EXPECT_EQ(frame.header("Content-Type"), "image/webp");
  EXPECT_EQ(frame.header("Cache-Control"), "public, max-age=31536000, immutable");
  // Index 3 in the address must be the fourth file in the cached order.
  EXPECT_EQ(frame.body, tessara::testing::read_file(services::cached_preview_frames(server.library().root, hash)[3]));

  // Frames may be cached for 31536000 s, which is 365 days, so an address must never serve another
  // version. Both routes refuse a hash that is not the item's current one.
  for (const auto& target : {list_target(id, "0000000000000000"), frame_target(id, 0, "0000000000000000")}) {
    auto stale = server.get(target);
    EXPECT_EQ(stale.status, 404u) << target;
    EXPECT_EQ(stale.detail(), "Preview version is no longer current") << target;
  }
}

TEST_F(PreviewFramesRoute, QueryAndIndexChecks) {
  // No item and no query are given, and still the index is reported, so it is checked before the
  // ids. 8 is the first value past the range.
  auto eight = server.get("/api/images/1/preview-frame/8");
  EXPECT_EQ(eight.status, 400u);
  EXPECT_EQ(eight.detail(), "Invalid frame index (must be 0-7)");
  EXPECT_EQ(server.get("/api/images/1/preview-frame/-1").status, 400u);
  for (const std::string route : {"/api/images/1/preview-frames", "/api/images/1/preview-frame/0"}) {
    // Adding one parameter at a time moves the complaint on to the next missing one, which pins
    // the order of the checks.
    EXPECT_EQ(server.get(route).detail(), "directory_id is required");
    EXPECT_EQ(server.get(route + "?directory_id=1").detail(), "library_id is required");
    EXPECT_EQ(server.get(route + "?directory_id=1&library_id=primary").detail(), "file_hash is required");
  }
}

TEST_F(PreviewFramesRoute, VideoTestGoesByTheStoredName) {
  // The same bytes serve for all four names and are no video, so only the stored name can explain
  // a different answer.
  tessara::testing::write_file(media / "x.bin", "content");
  struct Case {
    std::string name;
    bool video;
  };
  // The extension is compared without regard to case, as `clip.MKV` shows, and `m4v` does not
  // count as video.
  for (const Case& c : {Case{"a.png", false}, Case{"clip.MKV", true}, Case{"clip.m4v", false}, Case{"noext", false}}) {
    const auto id = add_named(media / "x.bin", c.name);
    // No file row left: a video starts nothing.
    server.exec_dir(1, "DELETE FROM image_files");
    auto r = server.get(list_target(id, hash_of(id)));
    EXPECT_EQ(r.body, c.video ? R"({"count":0,"frames":[],"generating":false,"is_video":true})"
                              : R"({"frames":[],"is_video":false})")
        << c.name;
    // The next round adds the same file again under another name, so this round's item has to go
    // first.
    server.exec_dir(1, "DELETE FROM images");
  }
  EXPECT_EQ(runs->load(), 0);
}

TEST_F(PreviewFramesRoute, NothingStartsWithoutCandidatesOrFfmpeg) {
  tessara::testing::write_file(media / "v.mp4", "not really a video");
  const auto id = add_named(media / "v.mp4", "v.mp4");
  const std::string idle = R"({"count":0,"frames":[],"generating":false,"is_video":true})";

  server.exec_dir(1, "UPDATE image_files SET curation_discarded_at = '2026-01-01 00:00:00'");
  EXPECT_EQ(server.get(list_target(id, hash_of(id))).body, idle);
  // The discard mark is cleared in the same statement, so the missing file is now the only reason
  // not to start.
  server.exec_dir(1, "UPDATE image_files SET curation_discarded_at = NULL, file_exists = 0");
  EXPECT_EQ(server.get(list_target(id, hash_of(id))).body, idle);

  // The file counts again, which leaves the absent ffmpeg as the only thing that can prevent a
  // start.
  server.exec_dir(1, "UPDATE image_files SET file_exists = 1");
  {
    tessara::testing::TempDir empty;
    // Declared after `empty`, this is destroyed before it, so the folder on the search path exists
    // for as long as it is used.
    tessara::testing::PathFirst no_tools(empty.path(), true);
    EXPECT_EQ(server.get(list_target(id, hash_of(id))).body, idle);
  }
  EXPECT_EQ(runs->load(), 0);
}

TEST_F(PreviewFramesRoute, AFolderWithoutItsMarkerServesNoFrame) {
  tessara::testing::write_file(media / "v.mp4", "video bytes");
  const auto id = add_named(media / "v.mp4", "v.mp4");
  const std::string hash = hash_of(id);
  const fs::path folder = services::preview_dir(server.library().root, hash);
  fs::create_directories(folder);
  // All eight frames are there under their proper names, so the refusal can only come from the
  // absent marker and not from a missing file.
  for (int i = 0; i < 8; ++i) tessara::testing::write_file(folder / ("frame_" + std::to_string(i) + ".webp"), "webp");
  auto r = server.get(frame_target(id, 0, hash));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Preview frame not found");
}

}  // namespace
}  // namespace tessara::routes::images::testing
