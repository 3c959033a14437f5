#pragma once
// PNG text chunks (tEXt and uncompressed iTXt) read into a keyword → text map.
#include <filesystem>
#include <string>
#include <string_view>

#include "services/metadata/generation_metadata.h"

namespace tessara::services::metadata {

// Total text-chunk data a PNG may carry before reading stops with an error.
inline constexpr std::uint64_t kPngTextLimit = 33'554'432;

struct PngTextRead {
  PngTextMap map;                    // empty when `error` is set
  std::optional<std::string> error;  // set when reading failed
};

// Files whose name does not end in ".png" (any case) give an empty map without being opened; a
// file without the PNG signature gives an empty map. Errors: "File not found: {path}",
// "Failed to open file: {}", "Failed to read PNG signature: {}", "PNG chunk exceeds the
// remaining file length", "PNG generation metadata exceeds the size limit", or an OS error text.
PngTextRead read_png_text_chunks(const std::filesystem::path& path);

}  // namespace tessara::services::metadata
