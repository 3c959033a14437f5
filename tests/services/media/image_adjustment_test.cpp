/*
 * Checks the brightness, contrast and gamma adjustment byte for byte against a simple second
 * implementation, and against outcomes worked out by hand. The reference widens the pixels to
 * floats, runs the steps in that order, adds noise keyed by position, and clamps and truncates
 * once at the end, so a changed order or an early rounding shows up as different bytes. Further
 * tests cover the accepted ranges of the request and decoding from an open descriptor, which
 * yields the pixels to adjust.
 */
#include "services/media/image_adjustment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/siphash.h"
#include "platform/file_io.h"
#include "services/media/image_decode.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

using testing::solid_picture;

Picture noise_picture(std::uint32_t w, std::uint32_t h, int channels, unsigned seed) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = channels;
  // row_bytes() depends on the width and channels, so both are set before it is used.
  p.pixels.resize(p.row_bytes() * h);
  // The standard fixes the output of mt19937, so a seed gives the same picture on every platform.
  std::mt19937 rng(seed);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(rng() & 0xff);
  return p;
}

// The transform written the plain way: one float array over every R, G and B value, one pass
// per step. The production code must give the same bytes.
Picture reference_adjust(const Picture& src, const ImageAdjustmentRequest& r) {
  // Widened before multiplying, so a large picture cannot overflow 32 bits.
  const std::size_t pixels = static_cast<std::size_t>(src.width) * src.height;
  std::vector<std::uint8_t> rgba(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* s = src.pixels.data() + i * src.channels;
    // One or two channels mean grey, with alpha second in the latter case. A pixel {90, 77}
    // becomes {90, 90, 90, 77}; without an alpha channel 255 is filled in.
    const bool grey = src.channels <= 2;
    rgba[i * 4 + 0] = s[0];
    rgba[i * 4 + 1] = grey ? s[0] : s[1];
    rgba[i * 4 + 2] = grey ? s[0] : s[2];
    rgba[i * 4 + 3] = src.channels == 2 ? s[1] : src.channels == 4 ? s[3] : 255;
  }
  // Alpha stays out of this array, so no step changes it and the noise index counts three values
  // per pixel.
  std::vector<float> v(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) v[i * 3 + c] = static_cast<float>(rgba[i * 4 + c]);
  if (r.brightness != 0) {
    // Brightness 37 gives a factor of 1.37 and 100 gives 2. At -200 the sum is -1, which is held
    // at 0 so that values do not turn negative.
    const float f = std::max(0.0f, static_cast<float>(r.brightness) / 100.0f + 1.0f);
    for (auto& x : v) x *= f;
  }
  if (r.contrast != 0) {
    // Scales the distance from 127: contrast 45 stretches it by 1.45, and -100 makes the scale 0,
    // which leaves 127 everywhere.
    const float s = (static_cast<float>(r.contrast) + 100.0f) / 100.0f;
    for (auto& x : v) x = (x - 127.0f) * s + 127.0f;
  }
  if (r.gamma != 0) {
    // Gamma 100 gives the exponent 1/3, which brightens, and -100 gives 3, which darkens: half of
    // full scale then falls to an eighth, about 32.
    const float e = std::pow(3.0f, static_cast<float>(-r.gamma) / 100.0f);
    // Earlier steps may leave the range 0 to 255. The clamp is needed here because a negative base
    // with a fractional exponent yields NaN.
    for (auto& x : v) x = std::pow(std::min(255.0f, std::max(0.0f, x)) / 255.0f, e) * 255.0f;
  }
  // The noise grows with the strength of gamma in either direction: 0.5 without gamma, 0.7 at 40,
  // and 1.0 at 100.
  const float amp = r.gamma != 0 ? (static_cast<float>(std::abs(r.gamma)) / 100.0f) * 0.5f + 0.5f : 0.5f;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The remainder 0 to 999 maps to -1 up to 0.998. It depends on the position alone and not on
    // the pixel, so repeated runs agree.
    const auto h = core::siphash13_u64(0, 0, i) % 1000;
    v[i] += (static_cast<float>(h) / 500.0f - 1.0f) * amp;
  }
  Picture out;
  out.width = src.width;
  out.height = src.height;
  // Grey input comes out as three channels, or as four when it has alpha.
  out.channels = src.has_alpha() ? 4 : 3;
  for (std::size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c)
      out.pixels.push_back(static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, v[i * 3 + c]))));
    if (out.channels == 4) out.pixels.push_back(rgba[i * 4 + 3]);
  }
  return out;
}

TEST(AdjustImagePixels, MatchesThePlainTransformForEveryStepAndChannelLayout) {
  // Single steps in both directions come first, then combinations that depend on the order of the
  // steps, including values at the ends of the ranges.
  const ImageAdjustmentRequest cases[] = {
      {0, 0, 0},    {37, 0, 0},    {-60, 0, 0},  {200, 0, 0}, {0, 45, 0},   {0, -30, 0},  {0, 0, 100},
      {0, 0, -100}, {0, 0, 13},    {10, -5, 0},  {-200, 100, -100}, {150, -80, 55}, {-17, 33, -71},
  };
  for (int channels = 1; channels <= 4; ++channels) {
    const Picture src = noise_picture(29, 17, channels, 7u + channels);
    for (const auto& r : cases) {
      const Picture got = adjust_image_pixels(src, r, 1);
      const Picture want = reference_adjust(src, r);
      EXPECT_EQ(got.channels, want.channels);
      // Compares inside EXPECT_TRUE, so a failure prints the settings below and not two whole
      // buffers.
      EXPECT_TRUE(got.pixels == want.pixels)
          << "channels " << channels << " b " << r.brightness << " c " << r.contrast << " g " << r.gamma;
    }
  }
}

TEST(AdjustImagePixels, FixedOutcomes) {
  // Brightness -100: black before the noise, and the noise cannot lift a value to 1.
  const Picture random = noise_picture(64, 48, 3, 1);
  const Picture black = adjust_image_pixels(random, {-100, 0, 0});
  EXPECT_TRUE(std::all_of(black.pixels.begin(), black.pixels.end(), [](auto b) { return b == 0; }));

  // Contrast -100: a flat grey of 126 or 127, both present.
  const Picture flat = adjust_image_pixels(random, {0, -100, 0});
  const std::set<int> values(flat.pixels.begin(), flat.pixels.end());
  // The scale is 0, so 127 plus noise from -0.5 to just under 0.5 truncates to 126 or 127.
  EXPECT_EQ(values, (std::set<int>{126, 127}));

  // Brightness 100 doubles and clamps: the noise at position 1 decides 199.
  const Picture one = adjust_image_pixels(solid_picture(1, 1, 3, {200, 100, 0, 0}), {100, 0, 0});
  // 200 doubles to 400 and clamps to 255. 100 doubles to 200, and negative noise takes it just
  // below, which truncates to 199.
  EXPECT_EQ(one.pixels, (std::vector<std::uint8_t>{255, 199, 0}));

  // Identity values still dither: a value 10 may drop to 9 but never leaves [9, 10].
  const Picture ten = adjust_image_pixels(solid_picture(40, 40, 3, {10, 10, 10, 0}), {0, 0, 0});
  const std::set<int> tens(ten.pixels.begin(), ten.pixels.end());
  EXPECT_EQ(tens, (std::set<int>{9, 10}));
}

TEST(AdjustImagePixels, DeterministicPositionKeyedAndIndependentOfThreads) {
  const Picture src = noise_picture(101, 67, 4, 3);
  const ImageAdjustmentRequest r{25, -10, 40};
  const Picture a = adjust_image_pixels(src, r, 1);
  EXPECT_EQ(a.pixels, adjust_image_pixels(src, r, 1).pixels);
  // The picture has 67 rows, so the counts cover one row per thread, more threads than rows, and
  // 0.
  for (unsigned threads : {2u, 3u, 8u, 67u, 500u, 0u}) EXPECT_EQ(a.pixels, adjust_image_pixels(src, r, threads).pixels) << threads;

  // One pixel wider: the first row keeps its noise, the second row's differs.
  const Picture narrow = adjust_image_pixels(solid_picture(20, 3, 3, {128, 128, 128, 0}), {0, 0, 0});
  const Picture wide = adjust_image_pixels(solid_picture(21, 3, 3, {128, 128, 128, 0}), {0, 0, 0});
  EXPECT_TRUE(std::equal(narrow.row(0), narrow.row(0) + narrow.row_bytes(), wide.row(0)));
  // Row 1 starts at value 60 in the narrow picture and at 63 in the wide one, so the same grey
  // meets different noise.
  EXPECT_FALSE(std::equal(narrow.row(1), narrow.row(1) + narrow.row_bytes(), wide.row(1)));
}

TEST(AdjustImagePixels, ShapesOfTheResult) {
  const Picture empty = adjust_image_pixels(solid_picture(0, 5, 4, {}), {10, 0, 0});
  // An empty picture keeps its stated width and height and is no error.
  EXPECT_EQ(empty.width, 0u);
  EXPECT_EQ(empty.height, 5u);
  EXPECT_TRUE(empty.pixels.empty());

  const Picture grey = adjust_image_pixels(solid_picture(3, 2, 1, {90, 0, 0, 0}), {0, 0, 30});
  EXPECT_EQ(grey.channels, 3);
  EXPECT_EQ(grey.pixels.size(), 18u);
  const Picture grey_alpha = adjust_image_pixels(solid_picture(3, 2, 2, {90, 77, 0, 0}), {0, 0, 30});
  EXPECT_EQ(grey_alpha.channels, 4);
  EXPECT_EQ(grey_alpha.pixels[3], 77);
}

TEST(AdjustImagePixels, SixteenBitRgbaComesBackAsRgba8WithItsAlpha) {
  testing::TempDir dir;
  const auto path = dir / "deep.png";
  ensure_vips_started();
  std::vector<std::uint16_t> px;
  // The colours are 200, 50 and 1 times 257, the 16-bit forms of those 8-bit values. Alpha rises
  // to 44000 at i = 11, which still fits 16 bits.
  for (int i = 0; i < 4 * 3; ++i) px.insert(px.end(), {51400, 12850, 257, static_cast<std::uint16_t>(4000 * i)});
  // libvips does not copy this memory, so px must outlive the image. The size is in bytes, two per
  // value.
  VipsImage* image = vips_image_new_from_memory(px.data(), px.size() * 2, 4, 3, 4, VIPS_FORMAT_USHORT);
  ASSERT_NE(image, nullptr);
  image->Type = VIPS_INTERPRETATION_RGB16;
  ASSERT_EQ(vips_image_write_to_file(image, path.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(image);

  const Picture decoded = decode_image_file(path);
  ASSERT_EQ(decoded.channels, 4);
  const Picture out = adjust_image_pixels(decoded, {0, 0, 0});
  ASSERT_EQ(out.channels, 4);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(out.pixels[i * 4 + 3], decoded.pixels[i * 4 + 3]);
    // Alpha keeps its high byte exactly, for example 44000 >> 8 = 171. The colour check below
    // allows 1 because dithering can lower it.
    EXPECT_EQ(out.pixels[i * 4 + 3], (4000 * i) >> 8) << i;
    EXPECT_NEAR(out.pixels[i * 4], 200, 1);
  }
}

TEST(ValidateAdjustment, BoundsAndOrder) {
  struct Case {
    ImageAdjustmentRequest r;
    const char* message;  // nullptr: valid
  };
  // The limits themselves are valid. When several values are out of range the first in the order
  // brightness, contrast, gamma is reported, as the last two rows show.
  const Case cases[] = {
      {{-200, -100, -100}, nullptr},
      {{200, 100, 100}, nullptr},
      {{-201, 0, 0}, "Brightness must be between -200 and +200"},
      {{201, 0, 0}, "Brightness must be between -200 and +200"},
      {{0, 101, 0}, "Contrast must be between -100 and +100"},
      {{0, -101, 0}, "Contrast must be between -100 and +100"},
      {{0, 0, 101}, "Gamma must be between -100 and +100"},
      {{0, 0, -101}, "Gamma must be between -100 and +100"},
      {{500, 0, 500}, "Brightness must be between -200 and +200"},
      {{0, 500, 500}, "Contrast must be between -100 and +100"},
  };
  for (const auto& c : cases) {
    const auto err = validate_adjustment(c.r);
    if (!c.message) {
      EXPECT_FALSE(err.has_value());
      continue;
    }
    // Stops the test here, since the lines below read the optional's value.
    ASSERT_TRUE(err.has_value()) << c.message;
    EXPECT_EQ(err->status(), 400);
    EXPECT_EQ(err->message(), c.message);
  }
}


// The adjustment decodes the file it examined: a name that points elsewhere by the time the pixels
// are read does not change them, for every loader (BMP reaches its decoder as a buffer).
TEST(DescriptorDecode, ReadsTheOpenedFileWhateverItsNameNamesNow) {
  testing::TempDir tmp;
  for (const std::string ext : {"png", "jpg", "webp", "tif", "bmp", "gif"}) {
    SCOPED_TRACE(ext);
    const auto first = tmp / ("first." + ext);
    const auto second = tmp / ("second." + ext);
    testing::write_solid(first, 9, 7, {250, 250, 250, 255});
    testing::write_solid(second, 9, 7, {10, 10, 10, 255});
    auto fd = platform::open_read_only(first);
    // The rename replaces the name, while the open descriptor still refers to the light picture.
    std::filesystem::rename(second, first);
    // The upper-case JPG also checks that the case of the extension does not matter.
    const Picture p = decode_image_descriptor(fd.get(), ext == "jpg" ? "JPG" : ext);
    EXPECT_EQ(p.width, 9u);
    EXPECT_EQ(p.height, 7u);
    // The two pictures are 250 and 10, so the threshold tells them apart despite the small shifts
    // of lossy formats.
    EXPECT_GT(testing::first_pixel(p)[0], 200);
    // Twice from the same descriptor: each decode starts at the file's beginning.
    EXPECT_EQ(decode_image_descriptor(fd.get(), ext).pixels, p.pixels);
  }
  auto fd = platform::open_read_only(tmp / "first.png");
  EXPECT_THROW(decode_image_descriptor(fd.get(), "bmp"), DecodeError);  // not a BMP: ImageMagick never sees it
  // The content is still a valid PNG, so the refusal comes from the given extension and not from
  // the data.
  EXPECT_THROW(decode_image_descriptor(fd.get(), "svg"), DecodeError);
}

}  // namespace
}  // namespace tessara::services
