#include "services/tag_files/tag_text.h"

#include <fmt/format.h>

#include "services/metadata/text_decode.h"

namespace tessara::services::tag_files {
namespace {

// Code point and length of the UTF-8 sequence at `i`; invalid bytes give U+FFFD over one byte.
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return {0xFFFD, 1};
  if (len == 1) return {b, 1};
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Characters shown as \u{hex} in a quoted name: controls, separators and blanks other than the
// plain space, and invisible format characters (our own small table).
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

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
  if (name.empty() || trim_unicode(name).size() != name.size() || name.find(',') != std::string_view::npos ||
      has_control_character(name)) {
    return "Tag cannot be represented in WD14 text format: " + quoted_text(name);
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
  if (out.text.size() > kMaxTagFileBytes) {
    out.text.clear();
    out.error = fmt::format("Serialized tags exceed the {}-byte export limit", kMaxTagFileBytes);
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = next_char(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (c == 0xFFFD && len == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tessara::services::tag_files
