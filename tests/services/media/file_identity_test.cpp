/*
 * Checks the digests, time texts and picture sizes read from real files in a temporary folder. The
 * digest tests write a repeatable byte pattern, change one byte or the length, and compare: the
 * full hash must notice a changed byte, while the sampled ones see the size and certain blocks
 * only. Some functions report failure by throwing an IoError, others by an empty optional or
 * false, and the tests pin down which.
 */
#include "services/media/file_identity.h"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <xxhash.h>

#include <gtest/gtest.h>

#include "services/media/media_facts.h"
#include "services/media/media_tools.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

using tessara::testing::TempDir;
using tessara::testing::write_file;

// Bytes that differ at every position, so a changed sample always changes the digest.
std::string pattern(std::size_t n) {
  // A xorshift generator with a fixed seed, so the same n gives the same bytes on each call. The
  // seed must not be zero, because zero would shift and xor to zero for good.
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// XOR with a constant that is not zero changes the byte whatever it was. The string is taken by
// value, so the caller's base stays intact; at must be below its size.
std::string flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5A);
  return s;
}

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The size goes into the sampled digests, so they differ from the full hash even for the empty
// file. Both files are small enough to be read whole, which is why the file hash and the
// perceptual hash agree.
TEST(FileIdentity, KnownVectors) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  EXPECT_EQ(compute_file_hash(dir / "empty"), "34c96acdcadb1bbb");
  EXPECT_EQ(compute_perceptual_hash(dir / "empty"), "34c96acdcadb1bbb");
  EXPECT_EQ(full_file_hash(dir / "empty"), "ef46db3751d8e999");
  EXPECT_EQ(compute_file_hash(dir / "abc"), "f0545d02a5246fe5");
  EXPECT_EQ(compute_perceptual_hash(dir / "abc"), "f0545d02a5246fe5");
  EXPECT_EQ(full_file_hash(dir / "abc"), "44bc2cf5ad770999");
}

TEST(FileIdentity, SampledHashCoversSizeFirstAndLastBlocks) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t changed_at;
    bool hash_changes;
  };
  // Offsets count from zero. The last block starts 65,536 bytes before the end, so at 1,000,000
  // bytes it starts at 934,464: byte 500,000 is in neither block and byte 999,999 is in the last.
  const Case cases[] = {
      {100'000, 65'535, true},    // inside the first block
      {100'000, 65'536, false},   // 65,537-131,072 bytes: only size and first block
      {100'000, 99'999, false},
      {131'072, 131'071, false},  // exactly two blocks: still the first block only
      {131'073, 65'536, false},   // the byte between the two blocks
      {131'073, 65'537, true},    // first byte of the last block
      {1'000'000, 500'000, false},
      {1'000'000, 999'999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.changed_at));
    std::string base = pattern(c.size);
    write_file(dir / "a", base);
    write_file(dir / "b", flipped(base, c.changed_at));
    EXPECT_EQ(compute_file_hash(dir / "a") != compute_file_hash(dir / "b"), c.hash_changes);
    // The full hash differs in each case, which proves that the two files do differ when their
    // sampled hashes agree.
    EXPECT_NE(full_file_hash(dir / "a"), full_file_hash(dir / "b"));
  }
  // The size is part of the digest: same first block, different length.
  std::string base = pattern(70'000);
  write_file(dir / "a", base);
  // At either length only the first 65,536 bytes are read, and those are equal, so the size alone
  // makes the difference.
  write_file(dir / "b", base.substr(0, 69'999));
  EXPECT_NE(compute_file_hash(dir / "a"), compute_file_hash(dir / "b"));
}

TEST(FileIdentity, PerceptualSamplesOf49153Bytes) {
  TempDir dir;
  const std::string base = pattern(49'153);
  write_file(dir / "a", base);
  // Samples at 0, 16,384 and 32,769: byte 32,768 is the one byte no sample covers.
  std::string expected_input(8, '\0');
  // The size leads as eight little-endian bytes: 49,153 is 0xC001, so 01 and C0 come first and the
  // other six stay zero.
  expected_input[0] = static_cast<char>(49'153 & 0xFF);
  expected_input[1] = static_cast<char>(49'153 >> 8);
  expected_input += base.substr(0, 16'384) + base.substr(16'384, 16'384) + base.substr(32'769, 16'384);
  EXPECT_EQ(compute_perceptual_hash(dir / "a"), hex64(XXH64(expected_input.data(), expected_input.size(), 0)));

  write_file(dir / "b", flipped(base, 32'768));
  EXPECT_EQ(compute_perceptual_hash(dir / "b"), compute_perceptual_hash(dir / "a"));
  write_file(dir / "b", flipped(base, 32'769));
  EXPECT_NE(compute_perceptual_hash(dir / "b"), compute_perceptual_hash(dir / "a"));

  // Up to 49,152 bytes the whole file is read and both hashes agree.
  write_file(dir / "c", pattern(49'152));
  EXPECT_EQ(compute_perceptual_hash(dir / "c"), compute_file_hash(dir / "c"));
}

TEST(FileIdentity, FileShorterThanItsSizeFailsToFillTheBuffer) {
  TempDir dir;
  const auto path = dir / "growing.bin";
  write_file(path, pattern(80'000));
  // Runs once the size has been read: 80,000 bytes are promised, but the read then finds 10.
  // Cutting the file any earlier would just give a valid 10-byte file.
  testing::set_after_size_hook([](const std::filesystem::path& p) { ::truncate(p.c_str(), 10); });
  try {
    compute_file_hash(path);
    ADD_FAILURE() << "expected an IoError";
  } catch (const platform::IoError& e) {
    EXPECT_STREQ(e.what(), "failed to fill whole buffer");
    EXPECT_EQ(hash_error(e).message(), "Hash error: failed to fill whole buffer");
  }
  // The hook has cut the file, so it is written anew before each try. The 100-byte file covers the
  // route that reads a file whole.
  write_file(path, pattern(80'000));
  EXPECT_FALSE(compute_perceptual_hash(path).has_value());
  write_file(path, pattern(100));
  EXPECT_FALSE(compute_perceptual_hash(path).has_value());
  // Left in place, the hook would cut the files of later tests. The last hash succeeds on the 10
  // bytes that remain.
  testing::set_after_size_hook({});
  EXPECT_TRUE(compute_perceptual_hash(path).has_value());
}

TEST(FileIdentity, ErrorsCarryTheSystemText) {
  TempDir dir;
  try {
    compute_file_hash(dir / "missing");
    ADD_FAILURE() << "expected an IoError";
  } catch (const platform::IoError& e) {
    EXPECT_EQ(hash_error(e).message(), "Hash error: No such file or directory (os error 2)");
    EXPECT_EQ(app_error_from_io(e).message(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(hash_error(e).kind(), core::AppError::Kind::Internal);
  }
  EXPECT_THROW(full_file_hash(dir.path()), platform::IoError);  // a folder cannot be read
  EXPECT_FALSE(compute_perceptual_hash(dir / "missing").has_value());
}

TEST(FileIdentity, HashMatchesAcceptsSampledOrFullHash) {
  TempDir dir;
  const auto path = dir / "big.bin";
  // Well above two blocks, so the sampled and the full hash are different texts and each has to be
  // accepted by itself.
  write_file(path, pattern(300'000));
  EXPECT_TRUE(file_hash_matches(path, compute_file_hash(path)));
  EXPECT_TRUE(file_hash_matches(path, full_file_hash(path)));
  EXPECT_FALSE(file_hash_matches(path, "0000000000000000"));
  EXPECT_FALSE(file_hash_matches(path, compute_file_hash(path).substr(0, 15)));
  EXPECT_FALSE(file_hash_matches(dir / "missing", "34c96acdcadb1bbb"));
}

TEST(FileIdentity, TimeTexts) {
  using namespace std::chrono;
  struct Case {
    std::int64_t sec;
    long nsec;
    std::optional<std::string> text;
  };
  // The fraction takes the fewest groups of three digits that lose nothing: 500,000,000 ns becomes
  // .500, 123,456,000 becomes .123456, and zero is left out. Times before 1970 and those too large
  // for a date give no text.
  const Case cases[] = {
      {-1, 0, std::nullopt},
      {-1, 500'000'000, std::nullopt},  // 1969-12-31T23:59:59.5Z
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {0, 500'000'000, "1970-01-01T00:00:00.500+00:00"},
      {1'700'000'000, 123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {1'700'000'000, 123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {std::numeric_limits<std::int64_t>::max(), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    struct timespec ts {};
    ts.tv_sec = c.sec;
    ts.tv_nsec = c.nsec;
    EXPECT_EQ(system_time_to_rfc3339(ts), c.text) << c.sec;
  }
}

TEST(FileIdentity, FileTimesKeepNanoseconds) {
  TempDir dir;
  const auto path = dir / "f";
  write_file(path, "x");
  // The first entry is the access time and the second the modification time. They differ in their
  // nanoseconds, so reading the wrong one fails.
  struct timespec times[2] = {{1'600'000'000, 1}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  FileTimes t = read_file_times(path);
  EXPECT_EQ(system_time_to_rfc3339(t.modified), "2020-09-13T12:26:40.123456789+00:00");
  if (t.created) {  // only where the file system records it
    EXPECT_GT(t.created->tv_sec, 0);
  }
  EXPECT_THROW(read_file_times(dir / "missing"), platform::IoError);
}

void save_image(const std::filesystem::path& path, int width, int height, const char* saver) {
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
  VipsImage* image = nullptr;
  ASSERT_EQ(vips_cast(black, &image, VIPS_FORMAT_UCHAR, nullptr), 0);
  g_object_unref(black);
  // The result is kept and checked after the image is released, because a failing ASSERT returns
  // from this helper at once and would leak it.
  int rc = std::string(saver) == "magicksave" ? vips_magicksave(image, path.c_str(), "format", "bmp", nullptr)
                                              : vips_call(saver, image, path.c_str(), nullptr);
  g_object_unref(image);
  ASSERT_EQ(rc, 0) << vips_error_buffer();
}

TEST(FileIdentity, MediaDimensionsFromHeaderOrProbe) {
  VIPS_INIT("tests");
  TempDir dir;
  save_image(dir / "a.png", 7, 5, "pngsave");
  save_image(dir / "b.JPG", 9, 4, "jpegsave");
  save_image(dir / "c.webp", 3, 8, "webpsave");
  save_image(dir / "d.bmp", 6, 2, "magicksave");
  using Dims = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(read_media_dimensions(dir / "a.png"), (Dims{{7, 5}}));
  EXPECT_EQ(read_media_dimensions(dir / "b.JPG"), (Dims{{9, 4}}));
  EXPECT_EQ(read_media_dimensions(dir / "c.webp"), (Dims{{3, 8}}));
  EXPECT_EQ(read_media_dimensions(dir / "d.bmp"), (Dims{{6, 2}}));
  // A file replaced at the same path answers with its new header.
  save_image(dir / "a.png", 11, 3, "pngsave");
  // libvips caches operations by their arguments, the file name among them, so a cached load would
  // still answer 7 by 5.
  EXPECT_EQ(read_media_dimensions(dir / "a.png"), (Dims{{11, 3}}));
  // A photo turned a quarter by its EXIF orientation has the sides a viewer shows; the header
  // route's reader keeps the stored ones.
  for (int orientation : {5, 6, 7, 8}) {
    // Orientations 5 to 8 swap the axes, so 12 by 5 is shown as 5 by 12; 1 to 4 only mirror or
    // turn by 180 degrees and keep the sides.
    tessara::testing::write_picture(dir / "phone.jpg", tessara::testing::solid_picture(12, 5, 3, {1, 2, 3, 0}),
                                    orientation);
    EXPECT_EQ(read_media_dimensions(dir / "phone.jpg"), (Dims{{5, 12}})) << orientation;
  }
  for (int orientation : {1, 2, 3, 4}) {
    tessara::testing::write_picture(dir / "phone.jpg", tessara::testing::solid_picture(12, 5, 3, {1, 2, 3, 0}),
                                    orientation);
    EXPECT_EQ(read_media_dimensions(dir / "phone.jpg"), (Dims{{12, 5}})) << orientation;
  }
  tessara::testing::write_picture(dir / "phone.jpg", tessara::testing::solid_picture(12, 5, 3, {1, 2, 3, 0}), 6);
  EXPECT_EQ(read_image_header(dir / "phone.jpg"), (std::pair<std::uint32_t, std::uint32_t>{12, 5}));

  // The extension picks the decoder: a PNG named .jpg is not read, nor is an unknown extension.
  std::filesystem::copy_file(dir / "a.png", dir / "wrong.jpg");
  std::filesystem::copy_file(dir / "a.png", dir / "a.heic");
  // The signature is right but no valid header follows, so the answer must be empty and not an
  // exception.
  write_file(dir / "broken.png", "\x89PNG\r\n\x1a\n garbage");
  EXPECT_EQ(read_media_dimensions(dir / "wrong.jpg"), std::nullopt);
  EXPECT_EQ(read_media_dimensions(dir / "a.heic"), std::nullopt);
  EXPECT_EQ(read_media_dimensions(dir / "broken.png"), std::nullopt);
  EXPECT_EQ(read_media_dimensions(dir / "missing.png"), std::nullopt);

  testing::reset_tool_availability();
  ASSERT_TRUE(tessara::testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-pix_fmt", "yuv420p", (dir / "v.mp4").string()}));
  EXPECT_EQ(read_media_dimensions(dir / "v.mp4"), (Dims{{64, 48}}));
  write_file(dir / "fake.mkv", "not a video");
  EXPECT_EQ(read_media_dimensions(dir / "fake.mkv"), std::nullopt);
}

}  // namespace
}  // namespace tessara::services
