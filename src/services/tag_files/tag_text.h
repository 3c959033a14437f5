#pragma once
// The same-stem tag text file: tag names separated by commas, UTF-8, at most 1 MiB. Reading gives
// a set of names (byte-wise, case-sensitive); writing gives "a, b, c\n" in ascending byte order.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessara::services::tag_files {

inline constexpr std::size_t kMaxTagFileBytes = 1048576;
inline constexpr std::size_t kMaxTagNameBytes = 1024;
inline constexpr std::size_t kMaxTagsPerFile = 10000;

// Names compare as byte strings, so std::string's order is the file's order.
using TagSet = std::set<std::string>;

// Reading ends at the first problem; `error` then holds its text ("Sidecar is not valid UTF-8",
// "Tags may not contain control characters", ...) and nothing of the file counts.
struct ParsedTags {
  TagSet tags;
  std::string error;
  bool ok() const { return error.empty(); }
};
ParsedTags parse_tag_text(std::string_view bytes);

// Why one name cannot be written, checked in this order: not representable (empty, blank at an
// end, a comma or a control character inside), then over 1,024 bytes. nullopt when it can.
std::optional<std::string> tag_export_error(std::string_view name);

// The written form of a set whose names all passed tag_export_error: joined by ", ", ending in
// "\n"; the empty set gives the empty text.
std::string serialize_tag_line(const TagSet& tags);

// The whole export check: the first name that cannot be written (ascending order), then the size
// of the text. `text` is what to write when `error` is empty.
struct ExportText {
  std::string text;
  std::string error;
  bool ok() const { return error.empty(); }
};
ExportText export_tag_text(const TagSet& tags);

// Whether the text holds a character of Unicode category Cc (U+0000-U+001F, U+007F-U+009F).
bool has_control_character(std::string_view utf8);

}  // namespace tessara::services::tag_files
