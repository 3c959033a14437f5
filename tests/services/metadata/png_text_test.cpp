/*
 * Checks the PNG text reader by writing byte strings to a temporary folder and reading them back
 * as files. A table covers the chunk rules: which types yield text, where the list of chunks ends,
 * and what a damaged or foreign file gives. Two further tests cover errors from the file system
 * and the 32 MiB limit on text data. The bytes come from chunk builders, or are spelled out by
 * hand where a chunk has to be malformed.
 */
#include "services/metadata/png_text.h"

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "png_fixture.h"
#include "support/test_env.h"

namespace tessara::services::metadata {
namespace {

using namespace tessara::testing;

// One file to write and the result expected from reading it. The file name belongs to the case
// because the extension decides whether the file is opened at all. No error means the read
// succeeded, even when the map is empty too.
struct PngCase {
  const char* name;
  std::string file_name;
  std::string bytes;
  PngTextMap map;
  std::optional<std::string> error;
};

TEST(PngText, ReadsTextChunks) {
  // Built with a count because a NUL inside a C string literal ends the text when it is appended
  // to a std::string.
  const std::string nul(1, '\0');
  const std::string head = kPngSignature + ihdr_chunk();
  const std::string full_file = head + text_chunk("parameters", "a cat") + iend_chunk();
  // Damaged files have two outcomes. Six bytes of an 8-byte chunk header end the list quietly and
  // keep the text already read, while a declared length that overruns the file is an error. The
  // CRC counts towards that length: one row has its three data bytes but just three of the four
  // CRC bytes, so it is refused.
  const PngCase cases[] = {
      {"tEXt after image chunks", "a.png",
       head + png_chunk("IDAT", std::string(20'000, 'x')) + text_chunk("parameters", "a cat") + iend_chunk(),
       {{"parameters", "a cat"}}, std::nullopt},
      {"upper-case extension", "A.PNG", full_file, {{"parameters", "a cat"}}, std::nullopt},
      {"a later chunk replaces the text", "a.png",
       head + text_chunk("parameters", "first") + text_chunk("parameters", "second") + iend_chunk(),
       {{"parameters", "second"}}, std::nullopt},
      {"nothing after IEND is read", "a.png", full_file + text_chunk("late", "x"), {{"parameters", "a cat"}},
       std::nullopt},
      {"no IEND: the end of the file ends the list", "a.png", head + text_chunk("k", "v"), {{"k", "v"}}, std::nullopt},
      {"cut in a chunk header", "a.png", head + text_chunk("k", "v") + std::string("\x00\x00\x00\x05tE", 6),
       {{"k", "v"}}, std::nullopt},
      {"chunk longer than the file", "a.png", head + be32(1000) + "tEXt" + "k" + nul + "short",
       {}, "PNG chunk exceeds the remaining file length"},
      {"length + CRC must fit", "a.png", head + be32(3) + "tEXt" + "k" + nul + "v" + std::string(3, '\0'), {},
       "PNG chunk exceeds the remaining file length"},
      {"empty text is kept, empty keyword and no NUL add nothing", "a.png",
       head + text_chunk("empty", "") + png_chunk("tEXt", nul + "nokey") + png_chunk("tEXt", "no separator") +
           iend_chunk(),
       {{"empty", ""}}, std::nullopt},
      {"invalid UTF-8 is replaced, not read as Latin-1", "a.png",
       head + text_chunk("caf\xe9", "na\xefve") + iend_chunk(),
       {{"caf\xEF\xBF\xBD", "na\xEF\xBF\xBDve"}}, std::nullopt},
      {"text may hold NUL bytes after the first", "a.png", head + text_chunk("k", "a" + nul + "b") + iend_chunk(),
       {{"k", "a" + nul + "b"}}, std::nullopt},
      {"uncompressed iTXt with empty language and translation", "a.png",
       head + itxt_chunk("prompt", "{\"1\":{}}") + iend_chunk(), {{"prompt", "{\"1\":{}}"}}, std::nullopt},
      {"iTXt with language and translated keyword", "a.png",
       head + itxt_chunk("k", "text", 0, "en", "Key") + iend_chunk(), {{"k", "text"}}, std::nullopt},
      {"compressed iTXt adds nothing", "a.png", head + itxt_chunk("k", "xx", 1) + iend_chunk(), {}, std::nullopt},
      {"iTXt with an empty text adds nothing", "a.png", head + itxt_chunk("k", "") + iend_chunk(), {}, std::nullopt},
      {"iTXt missing a separator adds nothing", "a.png",
       head + png_chunk("iTXt", "k" + nul + std::string("\0\0en", 4)) + png_chunk("iTXt", "k" + nul + "\0") +
           iend_chunk(),
       {}, std::nullopt},
      {"zTXt is not read", "a.png", head + png_chunk("zTXt", "k" + nul + nul + "xx") + iend_chunk(), {}, std::nullopt},
      {"type names are case-sensitive", "a.png", head + png_chunk("TEXT", "k" + nul + "v") + iend_chunk(), {},
       std::nullopt},
      {"a type that is not UTF-8 is skipped", "a.png",
       head + png_chunk("\xff\xfe\xfd\xfc", "junk") + text_chunk("k", "v") + iend_chunk(), {{"k", "v"}}, std::nullopt},
      {"JPEG named .png", "photo.png", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(100, 'j'),
       {}, std::nullopt},
      {"PNG named .webp is not opened", "image.webp", full_file, {}, std::nullopt},
      {"shorter than the signature", "tiny.png", "\x89PN", {},
       "Failed to read PNG signature: failed to fill whole buffer"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.file_name;
    write_file(path, c.bytes);
    auto r = read_png_text_chunks(path);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.map, c.map);
    // Many rows reuse the name a.png; removing the file keeps one row's bytes from reaching the
    // next.
    std::filesystem::remove(path);
  }
}

TEST(PngText, FileErrors) {
  TempDir dir;
  auto missing = read_png_text_chunks(dir / "missing.png");
  EXPECT_EQ(missing.error, "File not found: " + (dir / "missing.png").string());

  // Folders show whether the file is opened: the .webp one never is.
  std::filesystem::create_directory(dir / "folder.webp");
  std::filesystem::create_directory(dir / "folder.png");
  auto skipped = read_png_text_chunks(dir / "folder.webp");
  EXPECT_FALSE(skipped.error.has_value());
  EXPECT_TRUE(skipped.map.empty());
  // Linux lets a folder be opened for reading and fails at the first read, so the message speaks
  // of the signature and not of a missing file.
  EXPECT_EQ(read_png_text_chunks(dir / "folder.png").error, "Failed to read PNG signature: Is a directory (os error 21)");
}

TEST(PngText, TextBeyond32MiBIsRefused) {
  TempDir dir;
  const auto path = dir / "huge.png";
  // One text chunk declaring 32 MiB + 1 bytes; the file is sparse, so the data costs nothing.
  const std::string head = kPngSignature + ihdr_chunk() + text_chunk("small", "v");
  // Just the length and type are written here; 33,554,433 is 32 * 1024 * 1024 + 1.
  write_file(path, head + be32(33'554'433) + "tEXt");
  // Lengthens the file to hold the 8 header bytes, the declared data and a 4-byte CRC. The chunk
  // then fits the file, so the size limit refuses it and not the file-length check.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + 8 + 33'554'433 + 4)), 0);
  auto r = read_png_text_chunks(path);
  EXPECT_EQ(r.error, "PNG generation metadata exceeds the size limit");
  // The small text chunk that comes before the oversized one is dropped with it.
  EXPECT_TRUE(r.map.empty());

  // Exactly at the limit over two chunks is still read (the second chunk's data is zeros).
  const std::string two = kPngSignature + text_chunk("a", std::string(1000, 'a'));
  // The first chunk has 1002 data bytes: the keyword, a NUL and 1000 letters. Counting those, the
  // second must declare 33,553,430 to reach exactly 32 MiB.
  write_file(path, two + be32(33'554'432 - 1002) + "tEXt");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(two.size() + 8 + 33'554'432 - 1002 + 4)), 0);
  auto at_limit = read_png_text_chunks(path);
  // The streamed message is evaluated only if the check fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(at_limit.error.has_value()) << *at_limit.error;
  // The zeros of the second chunk start with a NUL, which makes an empty keyword and adds no
  // entry.
  EXPECT_EQ(at_limit.map.count("a"), 1u);
}

}  // namespace
}  // namespace tessara::services::metadata
