/*
 * Checks how a media file opened straight from a path is classified, written as JSON and served
 * under a token. Classification returns either a DirectMediaFile or a refusal text; registration
 * then fills in the item's token and URL, and lookups go from token to path. Only one registration
 * is live at a time, so a new one ends the one before it.
 */
#include "services/desktop/direct_file.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;
using tessara::testing::write_file;

std::string direct_file_refusal(const fs::path& p) {
  auto r = classify_direct_media_path(p);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "<accepted>";
}

TEST(DirectFileClassify, RefusesInTheOrderOfItsChecks) {
  TempDir tmp;
  // These files exist, so their refusals can only come from the extension.
  for (const char* name : {".mp4", "clip", "clip.", "song.mp3", "odd.MP3"}) write_file(tmp / name, "x");
  fs::create_directory(tmp / "x.mp4");
  write_file(tmp / "real.png", "x");
  fs::create_symlink(tmp / "real.png", tmp / "link.png");

  struct Case {
    const char* name;
    std::string expected;
  };
  // ".mp4" is a bare name without extension. "clip." does have one, but it is empty, which is why
  // its message stops after the colon. "odd.MP3" shows that the extension is lowercased first.
  // "absent.mp4" passes the extension check and fails on the file itself.
  const Case cases[] = {
      {".mp4", "selected file has no supported media extension"},
      {"clip", "selected file has no supported media extension"},
      {"clip.", "unsupported media extension: "},
      {"song.mp3", "unsupported media extension: mp3"},
      {"odd.MP3", "unsupported media extension: mp3"},
      {"x.mp4", "selected media path is not a regular file"},
      {"link.png", "selected media path is not a regular file"},
      {"absent.mp4", "cannot open media file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_file_refusal(tmp / c.name), c.expected) << c.name;
}

TEST(DirectFileClassify, ProbesVideosAndLeavesImagesWithoutVideoFacts) {
  TempDir tmp;
  // 0.2 seconds at 25 frames per second gives a five-frame clip, enough to probe for size and
  // rate.
  ASSERT_TRUE(tessara::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.2", "-c:v",
                                            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                            (tmp / "Clip.MP4").string()}));
  tessara::testing::write_solid(tmp / "still.png", 4, 3);
  write_file(tmp / "broken.webm", "not a video");
  fs::create_directory(tmp / "sub");

  // "sub" has to exist for the ".." after it to resolve. The item must hold the canonical path,
  // not this spelling.
  auto video = std::get<DirectMediaFile>(classify_direct_media_path(tmp / "sub" / ".." / "Clip.MP4"));
  EXPECT_EQ(video.filename, "Clip.MP4");
  EXPECT_EQ(video.original_filename, "Clip.MP4");
  EXPECT_EQ(video.file_path, fs::canonical(tmp / "Clip.MP4").string());
  EXPECT_EQ(video.video_width, 64u);
  EXPECT_EQ(video.video_height, 48u);
  ASSERT_TRUE(video.video_fps);
  EXPECT_DOUBLE_EQ(*video.video_fps, 25.0);
  // The id is negative and no lower than -2147483647, so it fits a signed 32-bit integer and is
  // never zero.
  EXPECT_LT(video.id, 0);
  EXPECT_GE(video.id, -2147483647);
  // The plain spelling gives the same id as the one through "sub", so the id belongs to the file
  // and not to the text of the path.
  EXPECT_EQ(std::get<DirectMediaFile>(classify_direct_media_path(tmp / "Clip.MP4")).id, video.id);

  // A video that cannot be probed is still accepted; like the image, it has null for its video
  // facts.
  for (const char* name : {"still.png", "broken.webm"}) {
    auto item = std::get<DirectMediaFile>(classify_direct_media_path(tmp / name));
    auto j = core::Json::parse(write_direct_media_file(item));
    EXPECT_TRUE(j["video_fps"].is_null() && j["video_width"].is_null() && j["video_height"].is_null()) << name;
    EXPECT_NE(item.id, video.id);
  }
}

TEST(DirectFileRecord, WritesTwelveMembersInOrderAndRefusesANonUnicodePath) {
  DirectMediaFile item;
  item.id = -5;
  item.filename = item.original_filename = "a.mp4";
  item.file_path = "/m/a.mp4";
  // JSON cannot hold infinity, so it is written as null, just like the height that was never set.
  item.video_fps = std::numeric_limits<double>::infinity();
  item.video_width = 640;
  EXPECT_EQ(write_direct_media_file(item),
            R"({"id":-5,"filename":"a.mp4","original_filename":"a.mp4","file_path":"/m/a.mp4","url":"",)"
            R"("direct_file_token":"","direct_file":true,"svp":false,"muted":false,"video_fps":null,)"
            R"("video_width":640,"video_height":null})");
  // The byte FF never occurs in UTF-8. The writer must throw here, because a replaced character
  // would name a different file.
  item.file_path = "/m/\xff/a.mp4";
  try {
    write_direct_media_file(item);
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST(DirectFileRegistry, EveryRegistrationEndsTheEarlierOnes) {
  DirectFiles files;
  DirectMediaFile a, b;
  a.file_path = "/m/a.mp4";
  b.file_path = "/m/b.png";
  // Fills in a's token and URL. The test never creates these files, so registering and looking up
  // work on the stored path alone.
  register_direct_media_file(files, a);
  EXPECT_EQ(a.url, "/api/direct-files/" + a.direct_file_token);
  EXPECT_EQ(a.direct_file_token.size(), 36u);
  EXPECT_EQ(find_direct_file(files, a.direct_file_token), fs::path("/m/a.mp4"));
  register_direct_media_file(files, b);
  EXPECT_NE(a.direct_file_token, b.direct_file_token);
  EXPECT_EQ(find_direct_file(files, a.direct_file_token), std::nullopt);
  // Releasing an ended, unknown or empty token leaves the current one served.
  for (const std::string& t : {a.direct_file_token, std::string("nope"), std::string()}) unregister_direct_file(files, t);
  EXPECT_EQ(find_direct_file(files, b.direct_file_token), fs::path("/m/b.png"));
  // Releasing the current token leaves nothing served; the earlier registration does not come
  // back.
  unregister_direct_file(files, b.direct_file_token);
  EXPECT_EQ(find_direct_file(files, b.direct_file_token), std::nullopt);
}

}  // namespace
}  // namespace tessara::services
