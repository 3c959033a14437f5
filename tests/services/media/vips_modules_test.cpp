#include "services/media/vips_modules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "services/media/image_decode.h"
#include "services/media/media_facts.h"
#include "support/no_free_descriptors.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// An uncompressed 24-bit BMP of one colour, written without libvips (which must not start early).
std::string solid_bmp(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  std::string out = "BM";
  put_le(out, 54 + row * h, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  for (const std::uint32_t v : {40u, w, h}) put_le(out, v, 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  for (const std::uint32_t v : {0u, row * h, 2835u, 2835u, 0u, 0u}) put_le(out, v, 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::string line(row, '\0');
    for (std::uint32_t x = 0; x < w; ++x) line.replace(x * 3, 3, "\x30\x60\xc0");
    out += line;
  }
  return out;
}

// In a process of its own: libvips starts while only `spare` descriptors are free, and the first
// BMP is decoded then; once the descriptors are back, a BMP decodes and its header reads. Says
// what it saw on standard error; 0 when both worked.
int decode_a_bmp_after_a_shortage(std::size_t spare) {
  tessara::testing::TempDir dir;
  const auto path = dir / "late.bmp";
  tessara::testing::write_file(path, solid_bmp(254, 184));
  core::log::Capture capture;
  {
    tessara::testing::NoFreeDescriptors shortage(spare);
    try {
      decode_image_file(path);
    } catch (const DecodeError&) {
      // nothing can be read now
    }
  }
  for (const auto& line : capture.lines())
    if (line.find("[WARN] [Decoders] Cannot ") != std::string::npos) std::fprintf(stderr, "said: %s\n", line.c_str());
  try {
    const Picture picture = decode_image_file(path);
    const auto [w, h] = read_image_header(path);
    std::fprintf(stderr, "decoded %ux%u, header %ux%u\n", picture.width, picture.height, w, h);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}

// libvips loads ImageMagick's loader (the one for BMP) as a module when it starts, and never again:
// a start in a moment without descriptors must not keep BMPs out for the rest of the run. With none
// free the module folder cannot be read; with one, the module cannot be opened.
TEST(VipsModules, AModuleThatCouldNotLoadForWantOfDescriptorsLoadsOnceTheyAreBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::size_t spare;
    const char* said;
  } cases[] = {{0, "Cannot read .*/vips-modules-.*: Too many open files"}, {1, "Cannot load the image decoder module vips-magick.so: .*Too many open files"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spare);
    EXPECT_EXIT(std::_Exit(decode_a_bmp_after_a_shortage(c.spare)), ::testing::ExitedWithCode(0),
                std::string("said: .*\\[Decoders\\] ") + c.said + "(.|\n)*decoded 254x184, header 254x184");
  }
}

}  // namespace
}  // namespace tessara::services
