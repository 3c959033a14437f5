#pragma once
// Writes PNG files chunk by chunk for the metadata tests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessara::testing {

// CRC-32 of PNG chunks, fed piece by piece.
class Crc32 {
 public:
  void update(std::string_view bytes) {
    // Table-driven: the import tests feed hundreds of MiB through it.
    static const std::array<std::uint32_t, 256> table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        t[i] = c;
      }
      return t;
    }();
    for (unsigned char b : bytes) crc_ = table[(crc_ ^ b) & 0xFF] ^ (crc_ >> 8);
  }
  std::uint32_t value() const { return ~crc_; }

 private:
  std::uint32_t crc_ = 0xFFFFFFFFu;
};

inline std::uint32_t crc32_of(const std::string& bytes) {
  Crc32 crc;
  crc.update(bytes);
  return crc.value();
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// One chunk: length, type, data, CRC.
inline std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32_of(type + data));
}

inline std::string text_chunk(const std::string& keyword, const std::string& text) {
  return png_chunk("tEXt", keyword + std::string(1, '\0') + text);
}

inline std::string itxt_chunk(const std::string& keyword, const std::string& text, char compressed = 0,
                              const std::string& lang = "", const std::string& translated = "") {
  const std::string nul(1, '\0');
  return png_chunk("iTXt", keyword + nul + std::string(1, compressed) + nul + lang + nul + translated + nul + text);
}

// A 1x1 grey PNG header chunk and an end chunk, so fixtures look like real files.
inline std::string ihdr_chunk() {
  return png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x00\x00\x00\x00", 5));
}
inline std::string iend_chunk() { return png_chunk("IEND", ""); }

}  // namespace tessara::testing
