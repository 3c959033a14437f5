/*
 * Finds a content type by binary search in a fixed table keyed by lower-case extensions. A path is
 * cut down to the text after the last dot of its file name, that text is lowered, and the search
 * looks for an equal key. The search is right only while the keys stand in strict byte order,
 * which is checked at compile time. The results are views of string literals, so they stay valid
 * for the whole run.
 */
#include "server/mime_types.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace tessara::server {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by extension.
constexpr std::array kTable = {
    Entry{"3gp", "video/3gpp"},
    Entry{"aac", "audio/aac"},
    Entry{"aif", "audio/aiff"},
    Entry{"aiff", "audio/aiff"},
    Entry{"apng", "image/apng"},
    Entry{"avi", "video/x-msvideo"},
    Entry{"avif", "image/avif"},
    Entry{"bmp", "image/bmp"},
    Entry{"css", "text/css"},
    Entry{"csv", "text/csv"},
    Entry{"flac", "audio/flac"},
    Entry{"flv", "video/x-flv"},
    Entry{"gif", "image/gif"},
    Entry{"gz", "application/gzip"},
    Entry{"heic", "image/heic"},
    Entry{"heif", "image/heif"},
    Entry{"htm", "text/html"},
    Entry{"html", "text/html"},
    Entry{"ico", "image/x-icon"},
    Entry{"jfif", "image/jpeg"},
    Entry{"jpe", "image/jpeg"},
    Entry{"jpeg", "image/jpeg"},
    Entry{"jpg", "image/jpeg"},
    Entry{"js", "text/javascript"},
    Entry{"json", "application/json"},
    Entry{"jxl", "image/jxl"},
    Entry{"m2ts", "video/vnd.dlna.mpeg-tts"},
    Entry{"m3u8", "application/vnd.apple.mpegurl"},
    Entry{"m4a", "audio/mp4"},
    Entry{"m4s", "video/iso.segment"},
    Entry{"m4v", "video/x-m4v"},
    Entry{"map", "application/json"},
    Entry{"md", "text/markdown"},
    Entry{"mjs", "text/javascript"},
    Entry{"mkv", "video/x-matroska"},
    Entry{"mov", "video/quicktime"},
    Entry{"mp3", "audio/mpeg"},
    Entry{"mp4", "video/mp4"},
    Entry{"mpeg", "video/mpeg"},
    Entry{"mpg", "video/mpeg"},
    Entry{"mts", "video/vnd.dlna.mpeg-tts"},
    Entry{"oga", "audio/ogg"},
    Entry{"ogg", "audio/ogg"},
    Entry{"ogv", "video/ogg"},
    Entry{"opus", "audio/opus"},
    Entry{"otf", "font/otf"},
    Entry{"pdf", "application/pdf"},
    Entry{"png", "image/png"},
    Entry{"srt", "application/x-subrip"},
    Entry{"svg", "image/svg+xml"},
    Entry{"tif", "image/tiff"},
    Entry{"tiff", "image/tiff"},
    Entry{"ts", "video/vnd.dlna.mpeg-tts"},
    Entry{"ttf", "font/ttf"},
    Entry{"txt", "text/plain"},
    Entry{"vtt", "text/vtt"},
    Entry{"wasm", "application/wasm"},
    Entry{"wav", "audio/wav"},
    Entry{"weba", "audio/webm"},
    Entry{"webm", "video/webm"},
    Entry{"webmanifest", "application/manifest+json"},
    Entry{"webp", "image/webp"},
    Entry{"wma", "audio/x-ms-wma"},
    Entry{"wmv", "video/x-ms-wmv"},
    Entry{"woff", "font/woff"},
    Entry{"woff2", "font/woff2"},
    Entry{"xml", "text/xml"},
    Entry{"zip", "application/zip"},
};

// Strict comparison rejects a duplicate key as well as a misplaced one. The order is by bytes:
// digits come before letters, so "m4v" precedes "map", and a prefix comes before the longer key,
// so "aif" precedes "aiff".
constexpr bool sorted() {
  for (std::size_t i = 1; i < kTable.size(); ++i)
    if (!(kTable[i - 1].first < kTable[i].first)) return false;
  return true;
}
static_assert(sorted(), "keep the table sorted");

}  // namespace

std::optional<std::string_view> mime_type_for_extension(std::string_view ext) {
  // The longest key, "webmanifest", has 11 bytes, so the bound loses no entry and spares copying
  // long text. A key of more than 16 bytes would never be found.
  if (ext.empty() || ext.size() > 16) return std::nullopt;
  std::string lower(ext);
  // Lowers ASCII letters only, whatever the locale; other bytes stay as they are and match no key.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = std::lower_bound(kTable.begin(), kTable.end(), std::string_view(lower),
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  // The search gives the first key not below the wanted one, which may be another extension: "mp5"
  // lands on "mpeg", and "zzz" on the end. Only equality counts as found.
  if (it != kTable.end() && it->first == lower) return it->second;
  return std::nullopt;
}

std::string_view mime_type_for_path(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".png" gets the fallback. "a.tar.gz"
  // is judged by "gz", and "a." gives an empty extension that also ends in the fallback.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  return mime_type_for_extension(std::string_view(name).substr(dot + 1)).value_or("application/octet-stream");
}

}  // namespace tessara::server
