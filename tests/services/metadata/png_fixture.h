#pragma once
// Writes PNG files chunk by chunk for the metadata tests.
#include <cstdint>
#include <string>

namespace tessara::testing {

inline std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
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
