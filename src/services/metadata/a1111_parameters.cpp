#include "services/metadata/a1111_parameters.h"

#include <optional>
#include <string>

#include "services/metadata/text_decode.h"

namespace tessara::services::metadata {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where the settings block of `x` starts, if it has one.
std::optional<std::size_t> settings_start(std::string_view x) {
  // A line starting "Steps:" followed by a number.
  constexpr std::string_view kSteps = "\nSteps:";
  for (auto at = x.find(kSteps); at != std::string_view::npos; at = x.find(kSteps, at + 1)) {
    auto after = trim_unicode_start(x.substr(at + kSteps.size()));
    if (!after.empty() && ascii_digit(after.front())) return at + 1;
  }
  // Else any later line that opens with a short "Key: " made of letters, digits, blanks or "_".
  for (auto nl = x.find('\n'); nl != std::string_view::npos; nl = x.find('\n', nl + 1)) {
    std::string_view line = x.substr(nl + 1);
    if (line.size() <= 2 || line.front() < 'A' || line.front() > 'Z') continue;
    auto colon = line.find(": ");
    if (colon == std::string_view::npos || colon >= 21) continue;
    bool key_chars = true;
    for (char c : line.substr(0, colon))
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || ascii_digit(c) || c == ' ' || c == '_'))
        key_chars = false;
    if (key_chars) return nl + 1;
  }
  return std::nullopt;
}

// The value after the first "Key: ", up to the next "," (or, with no comma after it anywhere, the
// next line break); trimmed; empty counts as absent.
std::optional<std::string> setting_value(std::string_view s, std::string_view key) {
  const std::string needle = std::string(key) + ": ";
  auto at = s.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(at + needle.size());
  auto end = rest.find(',');
  if (end == std::string_view::npos) end = rest.find('\n');
  std::string_view value = trim_unicode(rest.substr(0, end));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

void read_settings(std::string_view s, GenerationMetadata& m) {
  if (auto v = setting_value(s, "Steps")) m.steps = parse_i32(*v);
  m.sampler = setting_value(s, "Sampler");
  if (auto v = setting_value(s, "CFG scale")) m.cfg_scale = parse_f64(*v);
  if (auto v = setting_value(s, "Seed")) {
    bool digits = true;
    for (char c : *v) digits = digits && ascii_digit(c);
    if (digits) m.seed = *v;
  }
  m.model_name = setting_value(s, "Model");
}

}  // namespace

bool has_a1111_parameters(const PngTextMap& map) { return map.count("parameters") != 0; }

GenerationMetadata parse_a1111_parameters(std::string_view text) {
  GenerationMetadata m;
  m.source_format = "a1111";
  constexpr std::string_view kNegative = "Negative prompt:";
  auto split = text.find(kNegative);
  std::string_view first = split == std::string_view::npos ? text : text.substr(0, split);
  m.prompt = std::string(trim_unicode(first));
  if (split == std::string_view::npos) {
    if (auto p = settings_start(text)) {
      m.prompt = std::string(trim_unicode(text.substr(0, *p)));
      read_settings(text.substr(*p), m);
    }
  } else {
    std::string_view negative = text.substr(split + kNegative.size());
    if (auto p = settings_start(negative)) {
      m.negative_prompt = std::string(trim_unicode(negative.substr(0, *p)));
      read_settings(negative.substr(*p), m);
    } else {
      m.negative_prompt = std::string(trim_unicode(negative));
    }
  }
  return m;
}

}  // namespace tessara::services::metadata
