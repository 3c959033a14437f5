// GET /api/images/{image_id}/thumbnail against the real server: serving a present thumbnail as
// immutable (ranges announced, whole file sent), making a missing one at 300 px from the item's
// current file, the version checks, and parallel requests sharing one generation that leaves no
// work file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "item_routes_fixture.h"
#include "services/media/decode_limiter.h"
#include "services/media/file_identity.h"
#include "services/media/image_decode.h"
#include "support/image_fixtures.h"
#include "support/tool_fakes.h"

namespace tessara::routes::images::testing {
namespace {

using tessara::testing::write_file;

// Exercises the thumbnail route from the stored file to the generated one, and what happens when
// neither can be had. Pictures are written below the server's temporary folder and catalogued with
// their content hash, which also decides the thumbnail's file name; tests use that name to plant a
// file beforehand or to find the one that was made. The tests on generation build their own
// server, because their counters, limiter and failure memory have to be in the options before it
// starts. Many tests end by looking for work files left in the thumbnails folder.
class ThumbnailRouteTest : public ::testing::Test {
 protected:
  ItemServer server;
  fs::path media = server.temp() / "media";

  void SetUp() override { fs::create_directories(media); }

  // The name may contain folders, as in "item/a.png"; they are created first because the picture
  // is written directly to that path.
  fs::path picture(const std::string& name, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> colour = {200, 40, 40, 255}) {
    fs::path p = media / name;
    fs::create_directories(p.parent_path());
    tessara::testing::write_solid(p, w, h, colour);
    return p;
  }
  // Without a hash the request names no version, so the check for an outdated one does not apply.
  std::string url(std::int64_t id, std::int64_t dir, std::optional<std::string> hash = std::nullopt) const {
    return "/api/images/" + std::to_string(id) + "/thumbnail" + server.locator(dir, std::move(hash));
  }
  // Only the first 16 characters of the hash go into the file name. A planted thumbnail must use
  // exactly this name or the route will not find it.
  fs::path thumb(const std::string& hash) const { return server.thumbnails() / (hash.substr(0, 16) + ".webp"); }
};

// Compares the length header with the full body, so a partial answer fails here even if its bytes
// are right.
void expect_immutable_webp(const Reply& r, const std::string& body) {
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "image/webp");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.body, body);
}

TEST_F(ThumbnailRouteTest, PresentThumbnailIsImmutableAndRangesGetTheWholeFile) {
  const fs::path pic = picture("a.png", 64, 64);
  const std::string hash = services::compute_file_hash(pic);
  const std::int64_t id = server.add_file(1, pic);
  // This text is no WebP picture. Getting it back unchanged shows that a present thumbnail is sent
  // as it is, without being decoded or made again.
  const std::string stored = "stored thumbnail bytes, not re-made";
  write_file(thumb(hash), stored);

  expect_immutable_webp(server.get(url(id, 1)), stored);
  expect_immutable_webp(server.get(url(id, 1, hash)), stored);
  // Four bytes are asked for, but status 200 and all 35 come back. HTTP allows a server to ignore
  // a Range header.
  Reply ranged = server.get(url(id, 1), {{"Range", "bytes=0-3"}});
  expect_immutable_webp(ranged, stored);
  EXPECT_FALSE(ranged.header("Content-Range"));

  // A stale version is refused although the file exists.
  Reply stale = server.get(url(id, 1, "ffffffffffffffff"));
  EXPECT_EQ(stale.status, 404u);
  EXPECT_EQ(stale.detail(), "Thumbnail version is no longer current");

  // Its files all gone from disk: the stored thumbnail is still served.
  fs::remove(pic);
  // The catalogue rows are still there; only the file on disk is gone. A stored thumbnail
  // therefore needs no source file.
  expect_immutable_webp(server.get(url(id, 1)), stored);

  // Every file row curation-discarded: no counting file, whatever the thumbnails folder holds.
  server.exec_dir(1, "UPDATE image_files SET curation_discarded_at = '2024-01-01 00:00:00'");
  Reply discarded = server.get(url(id, 1));
  EXPECT_EQ(discarded.status, 404u);
  EXPECT_EQ(discarded.detail(), "Image file not found");
}

// Something other than a readable file at the thumbnail's name is answered, not replaced by a
// generation: a folder is an IO error, a link that leads nowhere is not found.
TEST_F(ThumbnailRouteTest, WhatStandsAtTheThumbnailsNameIsAnsweredAsItIs) {
  // The cases differ in what the file system says about the name. Error 21 is EISDIR on Linux, met
  // when a folder is read as a file; both links exist themselves but lead to no file.
  const struct {
    const char* what;
    void (*make)(const fs::path& name);
    unsigned status;
    const char* detail;
  } cases[] = {
      {"a folder", [](const fs::path& n) { fs::create_directories(n); }, 500u,
       "IO error: Is a directory (os error 21)"},
      {"a dangling link", [](const fs::path& n) { fs::create_symlink(n.parent_path() / "gone.webp", n); }, 404u,
       "File not found"},
      {"a link in a loop", [](const fs::path& n) { fs::create_symlink(n, n); }, 404u, "File not found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The width grows from 40 to 42 over the rounds, so the pictures have different hashes and the
    // thumbnails different names. Otherwise a round would meet the obstacle left by the one
    // before.
    const fs::path pic = picture("p" + std::to_string(n) + ".png", 40 + n, 40);
    ++n;
    const std::string hash = services::compute_file_hash(pic);
    const std::int64_t id = server.add_file(1, pic);
    // Creating a link does not create its parent folder, so the thumbnails folder has to exist
    // before `make` runs.
    fs::create_directories(server.thumbnails());
    c.make(thumb(hash));
    Reply r = server.get(url(id, 1, hash));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
    // An attempt at generation would have had to write something here first.
    EXPECT_TRUE(work_files(server.thumbnails()).empty());
  }
}

TEST_F(ThumbnailRouteTest, MissingThumbnailIsMadeAt300PixelsFromTheCurrentFile) {
  // The colours tell the sources apart: this one has a green value of 200, the other picture has
  // 0.
  const fs::path right = picture("item/a.png", 800, 400, {10, 200, 30, 255});
  const fs::path other = picture("other/a.png", 90, 90, {0, 0, 255, 255});
  fs::create_directories(media / "folder.png");
  // The item is catalogued under this picture's hash, so the route has to compare content to pass
  // over the other picture, which would decode just as well.
  const std::string hash = services::compute_file_hash(right);
  // A folder and a different picture come first; the item's own file is the third row.
  const std::int64_t id = server.add_item(1, hash, {{(media / "folder.png").string()}, {other.string()}, {right.string()}});

  Reply r = server.get(url(id, 1, hash));
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(fs::exists(thumb(hash)));
  // The reply that triggers the generation carries the same bytes and headers as later replies
  // from the stored file.
  expect_immutable_webp(r, tessara::testing::read_file(thumb(hash)));
  const services::Picture made = services::decode_image_file(thumb(hash));
  EXPECT_EQ(made.width, 300u);
  // The proportions are kept: 800 x 400 scaled to a width of 300 gives 400 * 300 / 800 = 150.
  EXPECT_EQ(made.height, 150u);
  // Index 1 is the green channel.
  EXPECT_EQ(tessara::testing::first_pixel(made)[1], 200);  // green: made from the third row
  EXPECT_TRUE(work_files(server.thumbnails()).empty());
}

TEST_F(ThumbnailRouteTest, NoUsableSourceAnswersNotFoundAndLeavesNoWorkFile) {
  // A picture that does not decode, and one whose content changed since it was catalogued.
  const fs::path broken = media / "broken.png";
  write_file(broken, "not a png at all, although the name says so");
  const fs::path changed = picture("changed.png", 40, 40);
  const std::string broken_hash = services::compute_file_hash(broken);
  // Each row fails for its own reason: the first file matches the hash but does not decode, the
  // second decodes but has another hash.
  const std::int64_t broken_id = server.add_item(1, broken_hash, {{broken.string()}, {changed.string()}});
  // The only file of this item does not exist, so there is nothing to try.
  const std::int64_t gone_id = server.add_item(1, "00000000deadbeef", {{(media / "gone.png").string()}});

  for (std::int64_t id : {broken_id, gone_id}) {
    Reply r = server.get(url(id, 1));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.detail(), "Thumbnail not found");
  }
  EXPECT_TRUE(work_files(server.thumbnails()).empty());
  // A file left under this name would be served as it is from then on, so a failed generation must
  // not leave one.
  EXPECT_FALSE(fs::exists(thumb(broken_hash)));
}

TEST(ThumbnailGeneration, ParallelRequestsForOneMissingThumbnailShareOneGeneration) {
  // Every generation is counted; room for several decodes at once, so only the sharing keeps
  // parallel requests for one thumbnail from each making it.
  auto generations = std::make_shared<std::atomic<int>>(0);
  // Declared before the server, which is given its address, so it is destroyed after the server
  // has stopped using it.
  services::DecodeLimiter limiter(4);
  ItemRouteOptions options;
  options.thumbnails.limiter = &limiter;
  options.thumbnails.before_generate = [generations](const std::string&) { ++*generations; };
  ItemServer server(options);
  const fs::path media = server.temp() / "media";
  fs::create_directories(media);
  const fs::path big = media / "big.png", small = media / "small.png";
  // A picture this large takes longer to decode, which makes it likelier that the parallel
  // requests overlap.
  tessara::testing::write_solid(big, 2400, 1600);
  tessara::testing::write_solid(small, 50, 40, {0, 0, 200, 255});
  const std::string hash = services::compute_file_hash(big);
  const std::int64_t big_id = server.add_file(1, big), small_id = server.add_file(1, small);
  const std::string big_url = "/api/images/" + std::to_string(big_id) + "/thumbnail" + server.locator(1, hash);
  const std::string small_url = "/api/images/" + std::to_string(small_id) + "/thumbnail" + server.locator(1);

  std::vector<std::future<Reply>> replies;
  // Requests 7, 15, 23 and 31 ask for the small picture and the other 28 for the big one, so two
  // generations are wanted side by side.
  for (int i = 0; i < 32; ++i)
    replies.push_back(std::async(std::launch::async, [&, i] { return server.get(i % 8 == 7 ? small_url : big_url); }));
  std::vector<Reply> done;
  // The futures are read in the order they were started, so `done[i]` belongs to request i and the
  // same `i % 8` test below picks out the small ones.
  for (auto& f : replies) done.push_back(f.get());

  const fs::path made = server.thumbnails() / (hash.substr(0, 16) + ".webp");
  ASSERT_TRUE(fs::exists(made));
  const std::string stored = tessara::testing::read_file(made);
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(done[i].status, 200u) << done[i].body;
    // All 28 replies must equal the one stored file, including those that waited for a generation
    // begun by another request.
    if (i % 8 != 7) expect_immutable_webp(done[i], stored);
  }
  // One generation per thumbnail, however many requests asked for it at once.
  EXPECT_EQ(generations->load(), 2);
  EXPECT_TRUE(work_files(server.thumbnails()).empty());
  // All four places are free again, so no generation kept its place after finishing.
  EXPECT_EQ(limiter.available(), 4u);
}

TEST(ThumbnailGeneration, AFileThatCannotBeMadeIntoAThumbnailIsTriedAndLoggedOncePerFailure) {
  // A page load asks twice (the picture, then the status of its failure); later loads ask again.
  for (const auto& [memory, tries] : {std::pair{std::chrono::milliseconds(std::chrono::minutes(10)), 1},
                                      std::pair{std::chrono::milliseconds(0), 4}}) {
    auto generations = std::make_shared<std::atomic<int>>(0);
    ItemRouteOptions options;
    // With ten minutes of memory the first failure answers all four requests, so there is one try;
    // with 0 ms it has already lapsed at the next request, so there are four.
    options.thumbnails.failure_memory = memory;
    options.thumbnails.before_generate = [generations](const std::string&) { ++*generations; };
    ItemServer server(options);
    const fs::path broken = server.temp() / "broken.png";
    write_file(broken, "not a png at all, although the name says so");
    const std::int64_t id = server.add_file(1, broken);
    core::log::Capture log;
    for (int i = 0; i < 4; ++i) {
      Reply r = server.get("/api/images/" + std::to_string(id) + "/thumbnail" + server.locator(1));
      // The client sees the same answer whether the failure was remembered or the file was tried
      // again.
      EXPECT_EQ(r.status, 404u);
      EXPECT_EQ(r.detail(), "Thumbnail not found");
    }
    EXPECT_EQ(generations->load(), tries) << "failure memory " << memory.count() << " ms";
    // The log follows the tries and not the requests: a remembered failure writes no further line.
    EXPECT_EQ(log.count("[Thumbnail] Decoder failed for path=" + broken.string()), static_cast<std::size_t>(tries));
  }
}

TEST_F(ThumbnailRouteTest, VideoThumbnailIsAFrameAt300Pixels) {
  const fs::path clip = media / "clip.mp4";
  ASSERT_TRUE(tessara::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:duration=2", "-pix_fmt",
                                            "yuv420p", clip.string()}));
  const std::int64_t id = server.add_file(1, clip);
  const std::string hash = services::compute_file_hash(clip);

  Reply r = server.get(url(id, 1));
  ASSERT_EQ(r.status, 200u) << r.body;
  const services::Picture made = services::decode_image_file(thumb(hash));
  // The exact height would be 360 * 300 / 640 = 168.75, so its pixel value depends on rounding;
  // the width does not.
  EXPECT_EQ(made.width, 300u);
  EXPECT_TRUE(work_files(server.thumbnails()).empty());
}

TEST_F(ThumbnailRouteTest, RequiredIdsComeFirstAndUnknownDirectoriesCreateNothing) {
  struct Case {
    std::string target;
    unsigned status;
    std::string detail;
  };
  // Each request gets one step further than those before it. The second also names an unknown
  // library, and the missing directory id is still reported first.
  const std::vector<Case> cases = {
      {"/api/images/1/thumbnail", 400, "directory_id is required"},
      {"/api/images/1/thumbnail?library_id=nope", 400, "directory_id is required"},
      {"/api/images/1/thumbnail?directory_id=3", 400, "library_id is required"},
      {"/api/images/1/thumbnail?directory_id=3&library_id=nope", 404, "Library 'nope' not found or not mounted"},
      {"/api/images/1/thumbnail?directory_id=3&library_id=primary", 404, "Directory not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = server.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Directory 3 was asked for with a valid library, and the request must not have created a
  // database for it.
  EXPECT_FALSE(fs::exists(server.directory_db(3)));

  // Directory 4 now has a database, so the request gets past the directory check and fails on the
  // image id.
  server.add_item(4, "0123456789abcdef", {});
  Reply unknown = server.get("/api/images/99/thumbnail?directory_id=4&library_id=primary");
  EXPECT_EQ(unknown.detail(), "Image not found");
}

}  // namespace
}  // namespace tessara::routes::images::testing
