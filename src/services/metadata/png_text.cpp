/*
 * Collects the keyword and text pairs from a PNG's text chunks by walking the chunk list once,
 * from the signature to IEND or the end of the file. Each chunk's declared length is checked
 * against the bytes left before anything is allocated or skipped. Unwanted chunks are passed over
 * through a small buffered reader, and wanted ones are decoded into a map in which a later keyword
 * replaces an earlier one. A file that simply ends keeps the entries found so far, while a
 * reported error empties the map.
 */
#include "services/metadata/png_text.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"

namespace tessara::services::metadata {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature{137, 80, 78, 71, 13, 10, 26, 10};

// Sequential reads through an 8 KiB buffer; skipped chunk data becomes a seek.
class BufferedReader {
 public:
  // The descriptor is borrowed, not closed here, and must stand at offset 0, because file_pos_
  // starts at 0 and the seeks in skip() are computed from it.
  explicit BufferedReader(int fd) : fd_(fd) {}

  // Reads exactly n bytes; throws platform::IoError (kUnexpectedEofText at the end of the file).
  void read_exact(void* out, std::size_t n) {
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ == len_) {
        // This path is taken only with an empty buffer, so the order of bytes holds. With 100
        // bytes buffered, a read of 10000 first copies those 100, then reads the other 9900
        // directly.
        if (n >= buf_.size()) {
          // Large reads go straight to the destination.
          std::size_t got = platform::read_full(fd_, dst, n);
          file_pos_ += got;
          if (got < n) throw platform::IoError(platform::kUnexpectedEofText);
          return;
        }
        fill();
        if (len_ == 0) throw platform::IoError(platform::kUnexpectedEofText);
      }
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
  }

  void skip(std::uint64_t n) {
    std::uint64_t buffered = len_ - pos_;
    if (n <= buffered) {
      pos_ += static_cast<std::size_t>(n);
      return;
    }
    // The descriptor is already ahead of the logical position by the unread buffered bytes, so the
    // target is absolute. After 16 bytes are consumed from a full first buffer, file_pos_ is 8192
    // and position() is 16; skipping 10000 seeks to 10016. The buffer is then emptied, since its
    // bytes lie before the target.
    std::uint64_t target = position() + n;
    if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) throw platform::IoError(errno);
    file_pos_ = target;
    pos_ = len_ = 0;
  }

  // The logical position: bytes consumed so far.
  std::uint64_t position() const { return file_pos_ - (len_ - pos_); }

 private:
  // Call only when the buffer is used up, as unread bytes would be overwritten. At the end of the
  // file len_ becomes 0, which read_exact turns into an error.
  void fill() {
    len_ = platform::read_full(fd_, buf_.data(), buf_.size());
    pos_ = 0;
    file_pos_ += len_;
  }

  int fd_;
  std::array<char, 8192> buf_{};
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t file_pos_ = 0;  // file offset just after the buffered bytes
};

// Most significant byte first: 0, 0, 1, 2 gives 258. The bytes are widened to 32 unsigned bits
// first, so shifting a high byte by 24 cannot overflow a signed int.
std::uint32_t png_text_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The data is keyword, NUL, text. Data without a NUL or with an empty keyword is ignored; empty
// text is kept, unlike in decode_itxt_chunk.
void decode_text_chunk(std::string_view data, PngTextMap& map) {
  auto nul = data.find('\0');
  if (nul == std::string_view::npos || nul == 0) return;
  map[from_utf8_lossy(data.substr(0, nul))] = from_utf8_lossy(data.substr(nul + 1));
}

// After the keyword and its NUL come a compression flag, a method byte, a language tag and a
// translated keyword, each of those two ended by a NUL, then the text. A chunk cut short before
// the text is ignored without an error.
void decode_itxt_chunk(std::string_view data, PngTextMap& map) {
  auto nul = data.find('\0');
  if (nul == std::string_view::npos || nul == 0) return;
  std::string_view rest = data.substr(nul + 1);
  if (rest.size() < 3) return;
  const char compression_flag = rest[0];
  std::string_view after_method = rest.substr(2);
  auto lang_end = after_method.find('\0');
  if (lang_end == std::string_view::npos) return;
  std::string_view after_lang = after_method.substr(lang_end + 1);
  auto translated_end = after_lang.find('\0');
  if (translated_end == std::string_view::npos) return;
  std::string_view text = after_lang.substr(translated_end + 1);
  // Compressed text is not read.
  if (compression_flag != 0 || text.empty()) return;
  map[from_utf8_lossy(data.substr(0, nul))] = from_utf8_lossy(text);
}

PngTextRead read_chunks(const std::filesystem::path& path) {
  PngTextRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.error = "File not found: " + path.string();
    return out;
  }
  auto ext = path_extension(std::string_view(path.native()));
  if (!ext || ascii_lower(*ext) != "png") return out;

  platform::UniqueFd fd;
  try {
    fd = platform::open_read_only(path);
  } catch (const platform::IoError& e) {
    out.error = std::string("Failed to open file: ") + e.what();
    return out;
  }
  try {
    // Taken from the open descriptor, so it describes the file being read even if the path has
    // been replaced since the stat above.
    const std::uint64_t size = static_cast<std::uint64_t>(platform::stat_fd(fd.get()).st_size);
    BufferedReader reader(fd.get());
    std::array<unsigned char, 8> signature{};
    try {
      reader.read_exact(signature.data(), signature.size());
    } catch (const platform::IoError& e) {
      out.error = std::string("Failed to read PNG signature: ") + e.what();
      return out;
    }
    if (signature != kPngSignature) return out;

    std::uint64_t text_total = 0;
    std::string data;
    for (;;) {
      unsigned char length_bytes[4], type[4];
      try {
        reader.read_exact(length_bytes, 4);
        reader.read_exact(type, 4);
      } catch (const platform::IoError&) {
        return out;  // the end of the file (or a cut) ends the chunk list
      }
      const std::uint64_t length = png_text_be32(length_bytes);
      const std::uint64_t position = reader.position();
      const std::uint64_t remaining = size > position ? size - position : 0;
      // The 4 is the CRC after the data. In 64 bits the sum cannot wrap: a length of 4294967295
      // gives 4294967299, whereas 32 bits would give 3 and pass.
      if (remaining < length + 4) {
        out.error = "PNG chunk exceeds the remaining file length";
        return out;
      }
      std::string_view type_text(reinterpret_cast<const char*>(type), 4);
      if (!is_valid_utf8(type_text)) {
        reader.skip(length + 4);
        continue;
      }
      if (type_text == "IEND") return out;
      if (type_text != "tEXt" && type_text != "iTXt") {
        reader.skip(length + 4);
        continue;
      }
      // Counts whole chunks, keywords and compressed iTXt included, and is tested before the
      // buffer grows.
      text_total += length;
      if (text_total > kPngTextLimit) {
        out.error = "PNG generation metadata exceeds the size limit";
        return out;
      }
      data.resize(static_cast<std::size_t>(length));
      try {
        reader.read_exact(data.data(), data.size());
      } catch (const platform::IoError&) {
        return out;
      }
      // The CRC must be consumed so that the next round starts at a length field. If it cannot be
      // read, the chunk is still decoded.
      try {
        unsigned char crc[4];  // not verified
        reader.read_exact(crc, 4);
      } catch (const platform::IoError&) {
      }
      if (type_text == "tEXt")
        decode_text_chunk(data, out.map);
      else
        decode_itxt_chunk(data, out.map);
    }
  } catch (const platform::IoError& e) {
    out.error = e.what();
    return out;
  }
}

}  // namespace

PngTextRead read_png_text_chunks(const std::filesystem::path& path) {
  PngTextRead r = read_chunks(path);
  // Entries decoded before the error are dropped too, so callers never see a partial map beside an
  // error.
  if (r.error) r.map.clear();
  return r;
}

}  // namespace tessara::services::metadata
