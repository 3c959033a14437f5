#include "services/media/media_kinds.h"

#include <string>

#include <gtest/gtest.h>

namespace tessara::services {
namespace {

struct KindCase {
  std::string path;
  bool video, music, supported;
};

TEST(MediaKinds, ClassifiesByExtension) {
  const KindCase cases[] = {
      {"A.JPG", false, false, true},
      {"clip.MKV", true, false, true},
      {"song.FLAC", false, true, false},
      {"/photos/a.png/", false, false, true},  // a trailing separator is not a component
      {"photos/a.png/.", false, false, true},
      {".mp4", false, false, false},
      {"README", false, false, false},
      {"name.", false, false, false},
      {"videos/..", false, false, false},
      {"..", false, false, false},
      {"/", false, false, false},
      {"", false, false, false},
      {"holiday.2024.jpg", false, false, false},
      {"image.png.webp", false, false, false},
      {"a.b.tif", false, false, false},
      {"clip.part1.mp4", true, false, true},  // videos are not subject to the two-dot rule
      {"x.y.webm", true, false, true},
      {"track.m4a", false, true, false},
      {"sound.aif", false, true, false},
      {"movie.m4v", false, false, false},
      {"picture.heic", false, false, false},
      {"archive.tar.gz", false, false, false},
      {"mp4", false, false, false},
      {"dir.with.dots/photo.png", false, false, true},  // only the name's dots count
      {"bad\xff.mp4", true, false, true},                 // invalid bytes outside the extension are fine
      {"clip.mp\xff", false, false, false},               // an extension that is not UTF-8 matches nothing
      {"clip.m\xe2\x84\xaav", true, false, true},           // KELVIN SIGN lower-cases to "k" (full lowering)
      {"MIX.OPUS", false, true, false},
      {"/music/a.AiFf", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_video_file(c.path), c.video);
    EXPECT_EQ(is_music_file(c.path), c.music);
    EXPECT_EQ(is_supported_media_file(c.path), c.supported);
  }
}

TEST(MediaKinds, ExtensionRule) {
  EXPECT_EQ(path_extension("a/b.tar.gz"), "gz");
  EXPECT_EQ(path_extension("name."), "");
  EXPECT_FALSE(path_extension(".hidden").has_value());
  EXPECT_FALSE(path_extension("noext").has_value());
  EXPECT_EQ(path_extension("..png"), "png");
  EXPECT_EQ(path_file_name("/a/b/"), "b");
  EXPECT_FALSE(path_file_name("a/..").has_value());
}

}  // namespace
}  // namespace tessara::services
