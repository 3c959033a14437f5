/*
 * Checks how pictures and videos become WebP thumbnails, first through the pure pixel steps
 * (fitted size, flattening, turning, resampling) and then through whole files written to a
 * temporary folder. Picture tests write a source, generate its thumbnail and decode the result
 * again, so they also rely on the decoder the thumbnails use. JPEG tests compare the scaled decode
 * with a full decode and with libvips itself. Video tests replace the ffmpeg runner through the
 * options, or put a fake ffmpeg first on the path, to see which seek times are tried. Failures are
 * observed as a false result plus a captured log line.
 */
#include "services/media/thumbnails.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "support/image_fixtures.h"
#include "services/media/image_decode.h"
#include "services/media/media_tools.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

using namespace std::chrono_literals;
using tessara::testing::first_pixel;
using tessara::testing::read_file;
using tessara::testing::cached_ffmpeg;
using tessara::testing::solid_picture;
using tessara::testing::TempDir;
using tessara::testing::webp_kind;
using tessara::testing::write_file;
using tessara::testing::write_picture;
using tessara::testing::write_solid;
using ::testing::HasSubstr;

// Directory iteration has no defined order, so the names are sorted before the tests compare them
// with a fixed list. Listing the whole folder is how a leftover temporary file would show up.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- pixel rules ---------------------------------------------------------------------------------

TEST(ThumbnailSize, FitsIntoTheBoxAndGrowsSmallPictures) {
  // One scale serves both sides, the one that makes the tighter side touch the box. For 300 x 4000
  // in 400 it is 400 / 4000 = 0.1, which gives 30 x 400. For 3 x 2 in 1 it is a third, and the
  // height of 0.67 rounds to 1.
  struct Case {
    std::uint32_t w, h, max, want_w, want_h;
  };
  const Case cases[] = {
      {100, 50, 400, 400, 200},   // enlarged to touch the box
      {4000, 3000, 400, 400, 300},
      {300, 4000, 400, 30, 400},
      {400, 400, 400, 400, 400},
      {1, 5000, 400, 1, 400},     // 0.08 rounds to 0, raised to 1
      {1000, 333, 300, 300, 100},  // 99.9 rounds to 100
      {3, 2, 1, 1, 1},
  };
  for (const auto& c : cases) {
    auto [w, h] = thumbnail_size(c.w, c.h, c.max);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " in " << c.max;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " in " << c.max;
  }
}

// With alpha 128, white contributes 255 * (1 - 128 / 255), which is 127 in exact arithmetic. The
// expected 126 comes from a single-precision result just below 127 whose fraction is cut off.
// Computing in double precision or rounding to nearest could change these bytes, and with them the
// thumbnails of half-transparent pictures.
TEST(FlattenOntoWhite, BlendsWithSinglePrecisionAndTruncates) {
  struct Case {
    std::array<std::uint8_t, 4> rgba;
    std::array<std::uint8_t, 3> want;
  };
  const Case cases[] = {
      {{255, 0, 0, 128}, {255, 126, 126}},
      {{10, 20, 30, 0}, {255, 255, 255}},
      {{10, 20, 30, 255}, {10, 20, 30}},
      {{0, 0, 0, 1}, {254, 254, 254}},
  };
  for (const auto& c : cases) {
    // Two equal pixels are used so that a wrong step from one pixel to the next shows, now that
    // four bytes are read and three written per pixel.
    Picture out = flatten_onto_white(solid_picture(2, 1, 4, c.rgba));
    ASSERT_EQ(out.channels, 3);
    EXPECT_THAT(out.pixels, ::testing::ElementsAre(c.want[0], c.want[1], c.want[2], c.want[0], c.want[1], c.want[2]))
        << int(c.rgba[0]) << "," << int(c.rgba[1]) << "," << int(c.rgba[2]) << "," << int(c.rgba[3]);
  }
  // Grey with alpha is widened to RGBA first.
  EXPECT_THAT(flatten_onto_white(solid_picture(1, 1, 2, {0, 128, 0, 0})).pixels, ::testing::ElementsAre(126, 126, 126));
}

// Values 5 to 8 swap width and height, while 1 to 4 keep them. With 6 the stored left column 1, 4
// is read from the bottom up and becomes the top row 4, 1. Values outside 1 to 8, here 0 and 9,
// leave the picture as it is stored.
TEST(Orientation, EachExifValueShowsTheStoredPixelsAsAViewerDoes) {
  Picture stored;
  stored.width = 3;
  stored.height = 2;
  stored.channels = 1;
  stored.pixels = {1, 2, 3,  //
                   4, 5, 6};
  struct Case {
    int orientation;
    std::uint32_t w, h;
    std::vector<std::uint8_t> shown;
  };
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
      {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}}, {0, 3, 2, {1, 2, 3, 4, 5, 6}},
      {9, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    const Picture out = apply_orientation(stored, c.orientation);
    EXPECT_EQ(out.width, c.w) << c.orientation;
    EXPECT_EQ(out.height, c.h) << c.orientation;
    EXPECT_EQ(out.pixels, c.shown) << c.orientation;
  }
  // Channels travel together.
  Picture rgb = solid_picture(2, 1, 3, {0, 0, 0, 0});
  // Turning a 2 x 1 picture by orientation 6 stacks its pixels into a column, so the byte order
  // stays the same. Orientation 2 mirrors it: the two pixels trade places, but the three bytes
  // inside a pixel keep their order.
  rgb.pixels = {1, 2, 3, 4, 5, 6};
  EXPECT_THAT(apply_orientation(rgb, 6).pixels, ::testing::ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(apply_orientation(rgb, 2).pixels, ::testing::ElementsAre(4, 5, 6, 1, 2, 3));
}

TEST(AreaResample, AveragesTheSourcePixelsUnderEachOutputPixel) {
  // One row of grey values; each output pixel takes the source pixels whose centres it covers.
  Picture src;
  src.width = 6;
  src.height = 2;
  src.channels = 1;
  src.pixels = {0, 10, 20, 30, 40, 51,  //
                0, 10, 20, 30, 40, 50};
  // The last box holds 40, 51, 40 and 50, together 181, and 181 / 4 = 45.25. The odd 51 is there
  // to make the average fractional.
  EXPECT_THAT(area_resample(src, 3, 1).pixels, ::testing::ElementsAre(5, 25, 45));  // 2x2 boxes, 45.25 rounds down
  EXPECT_THAT(area_resample(src, 2, 1).pixels, ::testing::ElementsAre(10, 40));     // 3x2 boxes

  // 3 -> 2: centres 0.5 | 1.5, 2.5 fall into footprints [0, 1.5) and [1.5, 3).
  Picture three;
  three.width = 3;
  three.height = 1;
  three.channels = 1;
  three.pixels = {90, 10, 21};
  // The second output pixel averages 10 and 21 to 15.5 and expects 16, so a half rounds up. This
  // differs from the flattening step, which truncates.
  EXPECT_THAT(area_resample(three, 2, 1).pixels, ::testing::ElementsAre(90, 16));

  // Enlargement repeats the pixel under each output pixel's centre; channels stay apart.
  Picture rgba = solid_picture(2, 1, 4, {0, 0, 0, 0});
  rgba.pixels = {255, 0, 0, 255, 0, 0, 255, 128};
  // Output centres fall at source columns 0.25, 0.75, 1.25 and 1.75, so each source pixel appears
  // twice. No mixing happens between red and blue, and alpha 128 is copied like a colour value.
  EXPECT_THAT(area_resample(rgba, 4, 2).pixels,
              ::testing::ElementsAre(255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 128, 0, 0, 255, 128,  //
                                     255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 128, 0, 0, 255, 128));
}

TEST(AreaResample, ShrunkRowsCountForTheBlocksOfThePictureTheyCover) {
  // A picture made of flat shrink x shrink blocks (the last column and row of blocks reaching to the
  // edge) averages the same from its shrunk rows as from its full rows, wherever the output boxes
  // cut the blocks.
  struct Case {
    std::uint32_t w, h, shrink, new_w, new_h;
    int channels;
  };
  const Case cases[] = {
      {64, 48, 2, 10, 7, 3},
      {897, 817, 8, 50, 46, 3},  // one pixel past a whole block on both sides
      {37, 23, 4, 7, 5, 4},
      {37, 23, 4, 3, 1, 1},
      {15, 9, 8, 4, 4, 2},     // a single decoded pixel holds a whole row of the picture
      {17, 5, 4, 40, 12, 3},   // enlargement picks the block under each centre
  };
  // A fixed seed makes a failing case repeat exactly. The unsigned arithmetic wraps by definition,
  // and the top byte is taken because the low bits of such a generator repeat after short periods.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (const auto& c : cases) {
    // Division drops the incomplete block at the edge, as the scaled JPEG decode does: 897 / 8
    // gives 112 columns and leaves one pixel over. The lower bound of 1 keeps a side that is
    // smaller than the shrink factor from vanishing.
    const std::uint32_t dw = std::max(1u, c.w / c.shrink);
    const std::uint32_t dh = std::max(1u, c.h / c.shrink);
    Picture shrunk = solid_picture(dw, dh, c.channels, {0, 0, 0, 0});
    for (auto& v : shrunk.pixels) v = next();
    Picture full = solid_picture(c.w, c.h, c.channels, {0, 0, 0, 0});
    // The full picture is built by repeating each shrunk pixel over its block. The clamp to dw - 1
    // and dh - 1 stretches the last block to the edge: with 897 columns, column 896 would belong
    // to block 112, but the last one is 111, so it takes that value.
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x)
        for (int ch = 0; ch < c.channels; ++ch)
          full.pixels[(static_cast<std::size_t>(y) * c.w + x) * c.channels + ch] =
              shrunk.pixels[(static_cast<std::size_t>(std::min(y / c.shrink, dh - 1)) * dw +
                             std::min(x / c.shrink, dw - 1)) * c.channels + ch];
    std::vector<std::uint32_t> asked;
    // Records which decoded rows are requested while serving them from memory. The row numbers are
    // those of the shrunk picture, not of the full one.
    RowReader rows = [&](std::uint32_t y) {
      asked.push_back(y);
      return shrunk.row(y);
    };
    const Picture got = area_resample(c.w, c.h, c.channels, rows, c.new_w, c.new_h, c.shrink);
    EXPECT_EQ(got.pixels, area_resample(full, c.new_w, c.new_h).pixels) << c.w << "x" << c.h << " / " << c.shrink;
    // Rows must be asked for from top to bottom, because a decoder that delivers rows one after
    // another cannot go back. Asking for the same row again is allowed here. The last request must
    // also stay inside the decoded rows, even where the picture has pixels beyond the last whole
    // block.
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    EXPECT_LT(asked.back(), dh);
  }
}

// ---- pictures ------------------------------------------------------------------------------------

TEST(ImageThumbnail, WritesLosslessWebpOfTheFittedSize) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {"small.png", 100, 50, 400, 200},
      {"wide.jpg", 4000, 3000, 400, 300},
      {"tall.png", 300, 4000, 30, 400},
  };
  for (const auto& c : cases) {
    write_solid(dir / c.name, c.w, c.h, {30, 160, 90, 255});
    const auto target = dir / (std::string(c.name) + ".webp");
    ASSERT_TRUE(generate_image_thumbnail((dir / c.name).string(), target.string(), 400)) << c.name;
    // VP8L is the chunk name of lossless WebP. Thumbnails of pictures are stored this way, whereas
    // the frame grabs tested further down are expected to be lossy.
    EXPECT_EQ(webp_kind(target), "VP8L") << c.name;
    Picture thumb = decode_image_file(target);
    EXPECT_EQ(thumb.width, c.want_w) << c.name;
    EXPECT_EQ(thumb.height, c.want_h) << c.name;
    EXPECT_EQ(thumb.channels, 3) << c.name;
    auto px = first_pixel(thumb);
    EXPECT_NEAR(px[0], 30, 2) << c.name;  // JPEG is lossy; the PNGs come back exactly
    EXPECT_NEAR(px[1], 160, 2) << c.name;
    EXPECT_NEAR(px[2], 90, 2) << c.name;
  }
  // Only the thumbnails are left: no temporary siblings.
  EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre("small.png", "small.png.webp", "tall.png", "tall.png.webp",
                                                          "wide.jpg", "wide.jpg.webp"));
}

TEST(ImageThumbnail, APhotoTurnedByItsExifOrientationGetsAnUprightThumbnail) {
  TempDir dir;
  // Stored landscape, red on the left and blue on the right; orientation 6 shows it turned a
  // quarter clockwise: a portrait picture, red on top.
  Picture stored = solid_picture(1600, 800, 3, {220, 20, 20, 0});
  // Repaints the right half blue. Two clearly different halves let the test tell a correct quarter
  // turn from one in the wrong direction, which would give the same size with blue on top.
  for (std::uint32_t y = 0; y < stored.height; ++y)
    for (std::uint32_t x = stored.width / 2; x < stored.width; ++x) {
      std::uint8_t* px = stored.pixels.data() + (static_cast<std::size_t>(y) * stored.width + x) * 3;
      px[0] = 20;
      px[1] = 20;
      px[2] = 220;
    }
  for (const char* name : {"phone.jpg", "phone-small.jpg"}) {
    // The large one is scaled down by the JPEG decoder, the small one decoded whole.
    const Picture picture = std::string(name) == "phone.jpg" ? stored : area_resample(stored, 160, 80);
    // The 6 is the orientation written into the file; the pixels themselves stay landscape. At
    // 1600 x 800 the decoder can halve the picture and still leave 800 x 400, twice the
    // stored-side fit of 400 x 200. The 160 x 80 copy has to be enlarged, so it is decoded at full
    // size.
    write_picture(dir / name, picture, 6);
    const auto target = dir / (std::string(name) + ".webp");
    ASSERT_TRUE(generate_image_thumbnail((dir / name).string(), target.string(), 400)) << name;
    const Picture thumb = decode_image_file(target);
    EXPECT_EQ(thumb.width, 200u) << name;
    EXPECT_EQ(thumb.height, 400u) << name;
    // Rows 10 and 390 of 400 lie well inside the upper and lower halves, and column 100 is the
    // middle of 200, so neither sample touches the blurred border at row 200. The wide limits
    // allow for JPEG loss.
    const std::uint8_t* top = thumb.row(10) + 100 * 3;
    const std::uint8_t* bottom = thumb.row(390) + 100 * 3;
    EXPECT_GT(top[0], 180) << name;
    EXPECT_LT(top[2], 60) << name;
    EXPECT_LT(bottom[0], 60) << name;
    EXPECT_GT(bottom[2], 180) << name;
  }
  // Without the orientation the stored picture is the shown one.
  write_picture(dir / "plain.jpg", stored);
  ASSERT_TRUE(generate_image_thumbnail((dir / "plain.jpg").string(), (dir / "plain.webp").string(), 400));
  EXPECT_EQ(decode_image_file(dir / "plain.webp").width, 400u);
}

// The thumbnail size is worked out first, and both decoded sides must then be at least twice its
// sides. For 1600 x 1200 that means 800 x 600, which a shrink of 2 just meets. For 16000 x 12 the
// thumbnail is 400 x 1: a shrink of 8 leaves one row, too few, while 4 leaves three.
TEST(JpegShrink, LargestPowerOfTwoThatLeavesEachSideTwiceTheThumbnails) {
  struct Case {
    std::uint32_t w, h, max, want;
  };
  const Case cases[] = {
      {16, 12, 400, 1},         // tiny: enlarged
      {1599, 1199, 400, 1},     // 400 x 300 wide; half of it would leave 799 columns
      {1600, 1200, 400, 2},
      {4000, 3000, 400, 4},     // 12 MP: 1000 x 750 for 400 x 300
      {3000, 4000, 400, 4},
      {6399, 4800, 400, 4},
      {6400, 4800, 400, 8},
      {60000, 40000, 400, 8},   // never more than 8
      {20000, 1000, 400, 8},    // very wide: 400 x 20
      {16000, 12, 400, 4},      // the thumbnail's one row needs two decoded ones
      {4000, 3000, 300, 4},     // on-demand thumbnails: 300 x 225
      {4800, 3600, 300, 8},
      {4000, 3000, 0, 1},       // no thumbnail: full decode
  };
  for (const auto& c : cases)
    EXPECT_EQ(jpeg_shrink_for_thumbnail(c.w, c.h, c.max), c.want) << c.w << "x" << c.h << " in " << c.max;
}

// A photo-like picture: gradients under 32-pixel checker cells that run into every edge, so a
// drifting scale or a misplaced edge block shows as large differences.
Picture photo_like(std::uint32_t w, std::uint32_t h) {
  // The offsets keep the values inside a byte, so the casts do not wrap: red runs from 70 to 189,
  // green from 105 to 214 and blue from 60 to 159. Changing the cell height or a gradient means
  // checking these ranges again.
  Picture p = solid_picture(w, h, 3, {0, 0, 0, 0});
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const int cell = ((x / 32 + y / 32) % 2) ? 30 : -30;
      std::uint8_t* px = p.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      px[0] = static_cast<std::uint8_t>(100 + cell + static_cast<int>(x * 60 / w));
      px[1] = static_cast<std::uint8_t>(120 - cell / 2 + static_cast<int>(y * 80 / h));
      px[2] = static_cast<std::uint8_t>(90 + cell + static_cast<int>((x + y) * 40 / (w + h)));
    }
  return p;
}

TEST(JpegThumbnail, ScaledDecodeStaysWithinAFewLevelsOfTheFullDecode) {
  TempDir dir;
  // Seven pixels past whole 8-pixel blocks: the decoder drops the most it can at the edges.
  const std::uint32_t w = 903, h = 823;
  const auto source = dir / "photo.jpg";
  write_picture(source, photo_like(w, h));
  const Picture full = decode_image_file(source);
  ASSERT_EQ(full.width, w);

  struct Case {
    std::uint32_t box, shrink;
  };
  // The boxes are chosen to reach each shrink factor once. Box 50 gives a 50 x 46 thumbnail, and
  // 903 x 823 shrunk by 8 is 112 x 102, still at least 100 x 92. Box 400 needs 800 columns, which
  // even a shrink of 2 would not leave.
  for (const Case c : {Case{400, 1}, Case{200, 2}, Case{100, 4}, Case{50, 8}}) {
    const ImageRows rows = ImageRows::open(source, c.box);
    EXPECT_EQ(rows.shrink(), c.shrink) << c.box;
    EXPECT_EQ(rows.width(), w / c.shrink) << c.box;
    EXPECT_EQ(rows.height(), h / c.shrink) << c.box;
    // The reported width is that of the decoded rows, while the source width stays 903. Fitting
    // has to start from the source size: 225 decoded columns times 4 would give only 900.
    EXPECT_EQ(rows.source_width(), w);

    const Picture got = decode_fitted_picture(source, c.box);
    const auto [tw, th] = thumbnail_size(w, h, c.box);
    ASSERT_EQ(got.width, tw) << c.box;
    ASSERT_EQ(got.height, th) << c.box;
    // The reference takes the slow way, a full decode followed by the same resampling, so the
    // differences measured below come from the scaled decode alone.
    const Picture want = area_resample(full, tw, th);
    // The decoder drops the pixels past the last whole block; the last column and row of the
    // thumbnail stand in for them with the block before, so they may differ more.
    int worst = 0, worst_edge = 0;
    double total = 0;
    for (std::size_t i = 0; i < want.pixels.size(); ++i) {
      const int d = std::abs(int(got.pixels[i]) - int(want.pixels[i]));
      // The index counts bytes, three to a pixel, so i / 3 is the pixel number. In a thumbnail 50
      // wide, byte 152 belongs to pixel 50, which is column 0 of row 1.
      const std::size_t x = i / 3 % tw, y = i / 3 / tw;
      int& bound = x + 1 == tw || y + 1 == th ? worst_edge : worst;
      bound = std::max(bound, d);
      total += d;
    }
    // The mean catches a small shift spread over the whole picture, such as a drifting scale or
    // brightness, which would stay under the limit for single values.
    const double mean = total / static_cast<double>(want.pixels.size());
    EXPECT_LE(worst, 8) << "box " << c.box;
    EXPECT_LE(worst_edge, 30) << "box " << c.box;
    EXPECT_LE(mean, 1.0) << "box " << c.box;
  }
}

// One channel of a colour picture as a grey one.
Picture to_grey(const Picture& colour) {
  // Copies the green channel, index 1 of three, instead of weighting the colours. The grey file
  // only needs one channel with the same structure, and the input must have three channels for the
  // step of 3 to be right.
  Picture grey = solid_picture(colour.width, colour.height, 1, {0, 0, 0, 0});
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) grey.pixels[i] = colour.pixels[i * 3 + 1];
  return grey;
}

// libvips' own scaled JPEG decode of a file, as whole decoded pixels only.
Picture vips_scaled_decode(const std::filesystem::path& path, int shrink) {
  // The variable arguments are option names and values closed by a null pointer. Opening may read
  // little more than the header; the pixels are computed when the picture is written to memory.
  VipsImage* image = vips_image_new_from_file(path.c_str(), "shrink", shrink, nullptr);
  if (!image) throw std::runtime_error(vips_error_buffer());
  Picture p;
  p.width = static_cast<std::uint32_t>(image->Xsize);
  p.height = static_cast<std::uint32_t>(image->Ysize);
  p.channels = image->Bands;
  std::size_t size = 0;
  void* data = vips_image_write_to_memory(image, &size);
  // The image is released before the result is checked, so neither outcome leaks it. The buffer is
  // separate memory that belongs to the caller, so it is copied into the picture and then freed
  // with g_free.
  g_object_unref(image);
  if (!data) throw std::runtime_error(vips_error_buffer());
  p.pixels.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  return p;
}

TEST(JpegThumbnail, RowsAreTheSameAsLibvipsScaledDecodeAndTheWebpKeepsThemExactly) {
  TempDir dir;
  ensure_vips_started();
  const std::uint32_t w = 903, h = 823;
  const Picture colour = photo_like(w, h);
  write_picture(dir / "colour.jpg", colour);
  write_picture(dir / "grey.jpg", to_grey(colour));
  {
    // The progressive file is made by decoding the baseline one and saving it again with
    // interlacing. It therefore differs slightly from colour.jpg, which does no harm because each
    // file is compared with libvips' decode of that same file.
    VipsImage* image = vips_image_new_from_file((dir / "colour.jpg").c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(vips_jpegsave(image, (dir / "progressive.jpg").c_str(), "interlace", TRUE, nullptr), 0);
    g_object_unref(image);
  }
  // Cut off two thirds of the way: the decoder fills the rest and warns, and the picture still counts.
  const std::string bytes = read_file(dir / "colour.jpg");
  write_file(dir / "truncated.jpg", bytes.substr(0, bytes.size() * 2 / 3));

  struct Case {
    std::uint32_t box, shrink;
  };
  for (const char* name : {"colour.jpg", "grey.jpg", "progressive.jpg", "truncated.jpg"}) {
    const auto source = dir / name;
    for (const Case c : {Case{400, 1}, Case{200, 2}, Case{100, 4}, Case{50, 8}}) {
      ImageRows rows = ImageRows::open(source, c.box);
      ASSERT_EQ(rows.shrink(), c.shrink) << name << " " << c.box;
      const Picture got = rows.read_all();
      const Picture want = vips_scaled_decode(source, static_cast<int>(c.shrink));
      ASSERT_EQ(got.width, want.width) << name << " " << c.box;
      ASSERT_EQ(got.height, want.height) << name << " " << c.box;
      ASSERT_EQ(got.channels, want.channels) << name << " " << c.box;
      // Equality is exact here, with no tolerance as in the test above, because the same file is
      // decoded at the same scale on both sides. A difference in upsampling, colour conversion or
      // edge handling would already fail.
      EXPECT_TRUE(got.pixels == want.pixels) << name << " " << c.box;
    }
    // The thumbnail file holds the fitted picture exactly (grey made RGB).
    const auto target = dir / (std::string(name) + ".webp");
    ASSERT_TRUE(generate_image_thumbnail(source.string(), target.string(), 400)) << name;
    EXPECT_EQ(webp_kind(target), "VP8L") << name;
    const Picture stored = decode_image_file(target);
    // The thumbnail comes back with three channels, so the fitted picture is widened to RGB before
    // the comparison. That matters for grey.jpg, whose rows have a single channel.
    EXPECT_TRUE(stored.pixels == to_rgb8(decode_fitted_picture(source, 400)).pixels) << name;
  }
}

TEST(JpegThumbnail, ACmykPictureIsConvertedForItsThumbnail) {
  TempDir dir;
  ensure_vips_started();
  // A cyan picture stored as CMYK: no cyan ink's opposite, red, in the thumbnail.
  Picture cmyk = solid_picture(1600, 1200, 4, {200, 0, 0, 0});
  // libvips does not copy this memory, so the pixel vector has to stay alive and unchanged until
  // the image has been saved and released.
  VipsImage* image = vips_image_new_from_memory(cmyk.pixels.data(), cmyk.pixels.size(), 1600, 1200, 4, VIPS_FORMAT_UCHAR);
  ASSERT_NE(image, nullptr);
  // Four plain bands carry no meaning of their own. Marking them as CMYK before saving makes the
  // JPEG hold ink amounts, here 200 of cyan and none of the other three.
  image->Type = VIPS_INTERPRETATION_CMYK;
  const auto source = dir / "cmyk.jpg";
  ASSERT_EQ(vips_jpegsave(image, source.c_str(), nullptr), 0);
  g_object_unref(image);
  const auto target = dir / "cmyk.webp";
  ASSERT_TRUE(generate_image_thumbnail(source.string(), target.string(), 400));
  const Picture thumb = decode_image_file(target);
  EXPECT_EQ(thumb.width, 400u);
  const auto px = first_pixel(thumb);
  // Cyan ink absorbs red, so red must be low and the other two high. The limits are loose because
  // the exact colours depend on the conversion. Ink values read directly as RGB would give a high
  // red and fail.
  EXPECT_LT(px[0], 120);
  EXPECT_GT(px[1], 120);
  EXPECT_GT(px[2], 120);
}

TEST(JpegThumbnail, TheDecodeLimitCountsWhatTheDecoderHolds) {
  // 11586 x 11586 is just over 512 MiB as RGBA8. Scaled by 1/8 a baseline JPEG holds a 64th of
  // that; a progressive one keeps every coefficient of the full picture whatever the scale.
  TempDir dir;
  ensure_vips_started();
  VipsImage* black = nullptr;
  // The limit counts four bytes a pixel even though the file is grey: 11586 * 11586 * 4 =
  // 536,941,584, against 536,870,912 for 512 MiB. A side of 11585 would already be below it. At a
  // shrink of 8 the baseline picture is 1448 x 1448, about 8 MiB.
  ASSERT_EQ(vips_black(&black, 11586, 11586, nullptr), 0);
  VipsImage* grey = nullptr;
  ASSERT_EQ(vips_cast_uchar(black, &grey, nullptr), 0);
  const auto baseline = dir / "baseline.jpg";
  const auto progressive = dir / "progressive.jpg";
  ASSERT_EQ(vips_jpegsave(grey, baseline.c_str(), nullptr), 0);
  ASSERT_EQ(vips_jpegsave(grey, progressive.c_str(), "interlace", TRUE, nullptr), 0);
  g_object_unref(grey);
  g_object_unref(black);

  core::log::Capture capture;
  ASSERT_TRUE(generate_image_thumbnail(baseline.string(), (dir / "b.webp").string(), 400));
  EXPECT_EQ(decode_image_file(dir / "b.webp").width, 400u);
  // The same baseline file that just gave a thumbnail is refused here, so the limit applies to the
  // size after scaling and not to the size in the header. The direct decode throws, whereas
  // thumbnail generation turns the error into a log line and false.
  EXPECT_THROW(decode_image_file(baseline), DecodeError);  // no box: the full picture
  EXPECT_FALSE(generate_image_thumbnail(progressive.string(), (dir / "p.webp").string(), 400));
  EXPECT_TRUE(capture.contains("[Thumbnail] Decoder failed for path=" + progressive.string() + ": Memory limit exceeded"))
      << ::testing::PrintToString(capture.lines());
}

TEST(ImageThumbnail, TransparencyIsFlattenedOntoWhite) {
  TempDir dir;
  // The colour under full transparency is deliberately not white. If alpha were simply dropped,
  // 12, 34, 56 would appear in the thumbnail.
  write_solid(dir / "clear.png", 40, 40, {12, 34, 56, 0}, 4);
  write_solid(dir / "half.png", 40, 40, {255, 0, 0, 128}, 4);
  ASSERT_TRUE(generate_image_thumbnail((dir / "clear.png").string(), (dir / "clear.webp").string(), 400));
  ASSERT_TRUE(generate_image_thumbnail((dir / "half.png").string(), (dir / "half.webp").string(), 400));
  Picture clear = decode_image_file(dir / "clear.webp");
  Picture half = decode_image_file(dir / "half.webp");
  EXPECT_TRUE(std::all_of(clear.pixels.begin(), clear.pixels.end(), [](auto v) { return v == 255; }));
  EXPECT_EQ(half.channels, 3);
  // These are the values of the flattening test, 126 and not 127, and they survive enlargement and
  // the lossless file unchanged. The helper fills in 255 as the fourth value for a picture without
  // alpha.
  EXPECT_EQ(first_pixel(half), (std::array<int, 4>{255, 126, 126, 255}));
}

TEST(ImageThumbnail, DecoderIsChosenByExtensionOnly) {
  TempDir dir;
  write_solid(dir / "photo.jpg", 64, 48);
  // The copy holds valid JPEG bytes under a .png name. Detecting the type from the content would
  // decode it, so a failure proves that the extension alone picks the decoder.
  std::filesystem::copy_file(dir / "photo.jpg", dir / "disguised.png");
  const auto source = (dir / "disguised.png").string();
  core::log::Capture capture;
  EXPECT_FALSE(generate_image_thumbnail(source, (dir / "out.webp").string(), 400));
  EXPECT_TRUE(capture.contains("[Thumbnail] Decoder failed for path=" + source + ": ")) << ::testing::PrintToString(capture.lines());
  EXPECT_FALSE(std::filesystem::exists(dir / "out.webp"));

  // An extension no decoder claims fails the same way.
  write_file(dir / "notes.txt", "hello");
  EXPECT_FALSE(generate_image_thumbnail((dir / "notes.txt").string(), (dir / "t.webp").string(), 400));
  EXPECT_TRUE(capture.contains("[Thumbnail] Decoder failed for path=" + (dir / "notes.txt").string() + ": "));
}

TEST(ImageThumbnail, PicturesPastTheDecodeLimitAreRefusedBeforeDecoding) {
  TempDir dir;
  // 11586 x 11586 RGBA8 is just over 512 MiB; a black grey picture of that size compresses to little.
  ensure_vips_started();
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 11586, 11586, nullptr), 0);
  VipsImage* grey = nullptr;
  ASSERT_EQ(vips_cast_uchar(black, &grey, nullptr), 0);
  // PNG goes through the same 400 box as the baseline JPEG above but is still refused, so the box
  // does not reduce what a PNG decode is charged for.
  const auto source = dir / "huge.png";
  ASSERT_EQ(vips_pngsave(grey, source.c_str(), "compression", 1, nullptr), 0);
  g_object_unref(grey);
  g_object_unref(black);

  core::log::Capture capture;
  EXPECT_FALSE(generate_image_thumbnail(source.string(), (dir / "t.webp").string(), 400));
  EXPECT_TRUE(capture.contains("[Thumbnail] Decoder failed for path=" + source.string() + ": Memory limit exceeded"))
      << ::testing::PrintToString(capture.lines());
}

TEST(SaveThumbnail, ReplacesTheTargetAndFailsWithoutItsFolder) {
  TempDir dir;
  const auto target = dir / "t.webp";
  write_file(target, "old bytes");
  // The picture is passed unscaled, and saving fits it into the box: 10 x 20 in 400 becomes 200 x
  // 400. The old bytes at the target must be gone afterwards, not merely partly overwritten.
  ASSERT_TRUE(save_thumbnail(solid_picture(10, 20, 3, {1, 2, 3, 0}), target, 400));
  EXPECT_EQ(webp_kind(target), "VP8L");
  EXPECT_EQ(decode_image_file(target).width, 200u);

  core::log::Capture capture;
  // The missing folder is not created on the way, as the listing below confirms; the call reports
  // the system error in the log and returns false.
  EXPECT_FALSE(save_thumbnail(solid_picture(10, 20, 3, {1, 2, 3, 0}), dir / "missing" / "t.webp", 400));
  EXPECT_TRUE(capture.contains("Failed to save thumbnail: No such file or directory (os error 2)"))
      << ::testing::PrintToString(capture.lines());
  EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre("t.webp"));
}

// ---- videos --------------------------------------------------------------------------------------

// Records every ffmpeg run and answers it with the real ffmpeg or a canned failure.
struct RecordingFfmpeg {
  // Guards the list while runs are added. The tests and seeks() read it without the lock, so they
  // may do so only after thumbnail generation has returned.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  bool fail = false;

  VideoThumbnailOptions options() {
    VideoThumbnailOptions o;
    // The callback keeps a pointer to this recorder, so the recorder has to outlive the options
    // and any generation that uses them.
    o.run_ffmpeg = [this](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
      {
        std::lock_guard lk(mu);
        calls.push_back(args);
      }
      if (fail) {
        platform::ProcessResult r;
        r.status.code = 1;
        // The blanks around the word are intentional: the log test expects the text directly after
        // the colon, which holds only if the leading blanks are trimmed.
        r.stderr_text = "  boom\n";
        return r;
      }
      return run_media_tool("ffmpeg", args, timeout);
    };
    return o;
  }
  std::vector<std::string> seeks() {
    std::vector<std::string> out;
    // The seek time is taken from its fixed place, the sixth argument. Reordering the ffmpeg
    // arguments breaks the tests that use this, and a shorter list makes at() throw instead of
    // reading past the end.
    for (const auto& c : calls) out.push_back(c.at(5));
    return out;
  }
};

TEST(VideoThumbnail, CandidatePicturesComeInTheirOrder) {
  auto c = video_picture_candidates("/videos/clip.mp4");
  // The first 32 names belong to the video and come in pairs, full file name before the name
  // without its extension. The other 16 are folder-wide, from index 32 on. A bare file name gets
  // candidates without a folder in front, as the last check shows.
  ASSERT_EQ(c.size(), 48u);
  EXPECT_EQ(c[0], "/videos/clip.mp4.jpg");
  EXPECT_EQ(c[1], "/videos/clip.jpg");
  EXPECT_EQ(c[2], "/videos/clip.mp4.jpeg");
  EXPECT_EQ(c[3], "/videos/clip.jpeg");
  EXPECT_EQ(c[30], "/videos/clip.mp4-fanart.webp");
  EXPECT_EQ(c[31], "/videos/clip-fanart.webp");
  EXPECT_EQ(c[32], "/videos/folder.jpg");
  EXPECT_EQ(c[47], "/videos/cover.webp");
  EXPECT_EQ(video_picture_candidates("clip.mp4")[1], "clip.jpg");
}

TEST(VideoThumbnail, UsesThePictureBesideTheVideo) {
  struct Case {
    std::vector<std::pair<std::string, std::array<std::uint8_t, 4>>> pictures;
    std::string chosen;
  };
  // Red marks the picture that must win.
  const std::array<std::uint8_t, 4> red{250, 0, 0, 255}, blue{0, 0, 250, 255};
  const Case cases[] = {
      {{{"movie-poster.jpg", red}, {"folder.jpg", blue}}, "movie-poster.jpg"},  // per-video before folder-wide
      {{{"movie.mkv.png", blue}, {"movie.jpg", red}}, "movie.jpg"},            // extensions before the next name
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "movie.mkv", "not really a video");
    for (const auto& [name, colour] : c.pictures) write_solid(dir / name, 80, 60, colour);
    RecordingFfmpeg ffmpeg;
    core::log::Capture capture;
    const auto target = dir / "thumb.webp";
    ASSERT_TRUE(generate_video_thumbnail((dir / "movie.mkv").string(), target.string(), 400, ffmpeg.options()));
    EXPECT_TRUE(capture.contains("Used existing thumbnail: " + (dir / c.chosen).string()));
    // The runner must not be called at all when a picture is found, so the unreadable movie file
    // never matters. Empty calls also rule out a frame grab whose result was then thrown away.
    EXPECT_TRUE(ffmpeg.calls.empty());
    Picture thumb = decode_image_file(target);
    EXPECT_EQ(thumb.width, 400u);
    EXPECT_EQ(thumb.height, 300u);
    EXPECT_GT(first_pixel(thumb)[0], 200) << c.chosen;
    EXPECT_LT(first_pixel(thumb)[2], 50) << c.chosen;
  }
}

TEST(VideoThumbnail, ADamagedPictureFallsThroughToTheFrameGrab) {
  TempDir dir;
  write_file(dir / "movie.mkv", "not really a video");
  write_file(dir / "poster.jpg", "damaged");
  // This picture is intact, yet the outcome below is still a failure. The damaged poster.jpg comes
  // first and ends the search, and the next step is the frame grab, not the next candidate.
  write_solid(dir / "cover.jpg", 80, 60);
  RecordingFfmpeg ffmpeg;
  ffmpeg.fail = true;
  core::log::Capture capture;
  EXPECT_FALSE(generate_video_thumbnail((dir / "movie.mkv").string(), (dir / "t.webp").string(), 400, ffmpeg.options()));
  EXPECT_FALSE(capture.contains("Used existing thumbnail"));
  EXPECT_FALSE(capture.contains("Decoder failed"));
  // The probe fails on this file: first the middle guess of 0.5 s, then the start.
  EXPECT_THAT(ffmpeg.seeks(), ::testing::ElementsAre("0.500", "0.000"));
  EXPECT_TRUE(capture.contains("Video thumbnail extraction failed for " + (dir / "movie.mkv").string() +
                               " at 0.500s: boom"));
  EXPECT_TRUE(capture.contains("at 0.000s: boom"));
  // Each failed attempt removed its temporary file; nothing was written.
  EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre("cover.jpg", "movie.mkv", "poster.jpg"));
}

class VideoClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The clips are made once for the suite because encoding is slow. The second is not attempted
    // if the first fails, and the result is kept for SetUp to turn into a clear failure of each
    // test.
    ok_ = cached_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=0.8", "-pix_fmt", "yuv420p"},
                        dir_->path() / "short.mp4") &&
          cached_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-pix_fmt", "yuv420p"},
                        dir_->path() / "long.mp4");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    ASSERT_TRUE(ok_) << "ffmpeg could not make the clips";
    // Whether ffmpeg is available is remembered for the whole process. Without the reset, an
    // answer obtained with a fake ffmpeg in another test would carry over into this one.
    testing::reset_tool_availability();
  }
  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(VideoClips, GrabsAFrameFromTheMiddleOrAtHalfASecond) {
  struct Case {
    const char* clip;
    const char* seek;
  };
  // The seek is half the duration but at least half a second. For the 0.8 s clip the middle is
  // 0.4, so 0.500 is used, still inside the clip; for 3 s it is 1.500. A single recorded seek
  // means that the first attempt succeeded.
  for (const Case c : {Case{"short.mp4", "0.500"}, Case{"long.mp4", "1.500"}}) {
    TempDir out;
    RecordingFfmpeg ffmpeg;
    const auto target = out / "thumb.webp";
    ASSERT_TRUE(generate_video_thumbnail((dir_->path() / c.clip).string(), target.string(), 400, ffmpeg.options()))
        << c.clip;
    EXPECT_THAT(ffmpeg.seeks(), ::testing::ElementsAre(c.seek)) << c.clip;
    // The trailing blank is part of the four-character chunk name of lossy WebP, so it must not be
    // trimmed.
    EXPECT_EQ(webp_kind(target), "VP8 ");
    Picture thumb = decode_image_file(target);
    EXPECT_EQ(thumb.width, 400u);
    EXPECT_EQ(thumb.height, 300u);
    EXPECT_THAT(entries(out.path()), ::testing::ElementsAre("thumb.webp"));
  }
}

TEST_F(VideoClips, AStuckFfmpegIsKilledAfterTheFrameTimeLimit) {
  TempDir tools;
  // The fake answers the -version check, so ffmpeg counts as available, and hangs on any other
  // call. With exec the sleep replaces the shell, so killing the process ends the sleep itself and
  // leaves no child behind.
  tessara::testing::write_script(tools / "ffmpeg", "[ \"$1\" = -version ] && exit 0\nexec sleep 30\n");
  tessara::testing::PathFirst path(tools.path());
  TempDir out;
  // No runner is set, so the built-in one with its time limit is exercised. Only ffmpeg is faked;
  // the real ffprobe still reports 3 s, hence the first attempt at 1.500.
  VideoThumbnailOptions options;
  options.frame_timeout = 200ms;
  core::log::Capture capture;
  const auto clip = (dir_->path() / "long.mp4").string();
  EXPECT_FALSE(generate_video_thumbnail(clip, (out / "t.webp").string(), 400, options));
  EXPECT_TRUE(capture.contains("Video thumbnail extraction failed for " + clip + " at 1.500s: timed out after 200ms"))
      << ::testing::PrintToString(capture.lines());
  // The second attempt gets a time limit of its own, so a stuck ffmpeg costs up to twice the limit
  // per video.
  EXPECT_TRUE(capture.contains("at 0.000s: timed out after 200ms"));
  EXPECT_TRUE(entries(out.path()).empty());
}

}  // namespace
}  // namespace tessara::services
