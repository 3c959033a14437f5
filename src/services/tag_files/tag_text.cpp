/*
 * Turns the bytes of a tag file into a sorted set of names and such a set back into text. Reading
 * checks size and UTF-8 over the whole input before it splits at commas, while writing checks each
 * name first and the total size only after joining. Both directions share the control character
 * test and the name and file limits, and both report a problem as text in the result instead of
 * throwing.
 */
#include "services/tag_files/tag_text.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "services/metadata/text_decode.h"

namespace tessara::services::tag_files {
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080-U+009F are C2 80 .. C2 9F.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

ParsedTags parse_tag_text(std::string_view bytes) {
  ParsedTags out;
  if (bytes.size() > kMaxTagFileBytes) {
    out.error = fmt::format("Sidecar exceeds the {}-byte limit", kMaxTagFileBytes);
    return out;
  }
  if (!is_valid_utf8(bytes)) {
    out.error = "Sidecar is not valid UTF-8";
    return out;
  }
  std::size_t start = 0;
  // The bound is inclusive, so empty input and a trailing comma give one last empty item, which is
  // skipped. For "a,b" start goes 0, 2, then 4, which is past the size of 3 and ends the loop.
  while (start <= bytes.size()) {
    std::size_t comma = bytes.find(',', start);
    if (comma == std::string_view::npos) comma = bytes.size();
    std::string_view item = trim_unicode(bytes.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (has_control_character(item)) {
      out.error = "Tags may not contain control characters";
      break;
    }
    if (item.size() > kMaxTagNameBytes) {
      out.error = fmt::format("Tag exceeds the {}-byte limit", kMaxTagNameBytes);
      break;
    }
    // The set merges repeated names, so the limit below counts distinct tags.
    out.tags.emplace(item);
    if (out.tags.size() > kMaxTagsPerFile) {
      out.error = fmt::format("Sidecar exceeds the {}-tag limit", kMaxTagsPerFile);
      break;
    }
  }
  if (!out.ok()) out.tags.clear();
  return out;
}

std::optional<std::string> tag_export_error(std::string_view name) {
  // A name that trimming would shorten would not read back as itself, and a comma would split it
  // in two.
  if (name.empty() || trim_unicode(name).size() != name.size() || name.find(',') != std::string_view::npos ||
      has_control_character(name)) {
    return "Tag cannot be represented in WD14 text format: " + core::debug_quoted(name);
  }
  if (name.size() > kMaxTagNameBytes) return fmt::format("Tag exceeds the {}-byte export limit", kMaxTagNameBytes);
  return std::nullopt;
}

std::string serialize_tag_line(const TagSet& tags) {
  std::string out;
  for (const std::string& tag : tags) {
    if (!out.empty()) out += ", ";
    out += tag;
  }
  if (!tags.empty()) out += '\n';
  return out;
}

ExportText export_tag_text(const TagSet& tags) {
  ExportText out;
  for (const std::string& tag : tags) {
    if (auto err = tag_export_error(tag)) {
      out.error = std::move(*err);
      return out;
    }
  }
  out.text = serialize_tag_line(tags);
  // Separators and the newline count too: the names "a" and "b" give 5 bytes.
  if (out.text.size() > kMaxTagFileBytes) {
    out.text.clear();
    out.error = fmt::format("Serialized tags exceed the {}-byte export limit", kMaxTagFileBytes);
  }
  return out;
}

}  // namespace tessara::services::tag_files
