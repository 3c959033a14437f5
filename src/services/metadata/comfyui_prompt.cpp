/*
 * Turns a JSON node graph into prompt texts and sampler settings. parse_comfyui_metadata looks up
 * the nodes whose ids the caller passes and joins their texts, then scans the whole graph for
 * sampler nodes, filling each setting from the first one with a usable value. parse_node_id_list
 * produces such id lists from stored text, handing anything that is not a JSON array of strings to
 * NodeIdPieces. Input that cannot be used leaves fields empty.
 */
#include "services/metadata/comfyui_prompt.h"

#include <cmath>
#include <limits>

#include "services/metadata/text_decode.h"

namespace tessara::services::metadata {
namespace {

using core::Json;

// A double narrowed the way a saturating cast does: truncated toward zero, clamped to the
// type's range, NaN as 0.
template <class Int>
Int saturating_cast(double d) {
  // NaN compares false with both limits, so without this test it would reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  // For std::int64_t the maximum rounds up to 9223372036854775808.0 as a double, one above the
  // real limit; >= keeps that value out of the cast.
  if (d >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(d);
}

// The first non-blank string among `keys` in a node's inputs, trimmed.
std::optional<std::string> node_text(const Json& graph, const std::string& id, const char* const (&keys)[6]) {
  auto node = graph.find(id);
  if (node == graph.end() || !node->is_object()) return std::nullopt;
  auto inputs = node->find("inputs");
  if (inputs == node->end() || !inputs->is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto v = inputs->find(key);
    // A linked input is an array, so it is passed over and the next key gets its chance.
    if (v == inputs->end() || !v->is_string()) continue;
    auto trimmed = trim_unicode(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Texts follow the order of ids, not that of the graph. A node without text adds no blank line,
// and the result is absent when no node gave any.
std::optional<std::string> joined_texts(const Json& graph, const std::vector<std::string>& ids,
                                        const char* const (&keys)[6]) {
  std::optional<std::string> out;
  for (const auto& id : ids) {
    auto text = node_text(graph, id, keys);
    if (!text) continue;
    if (out)
      *out += "\n" + *text;
    else
      out = std::move(text);
  }
  return out;
}

}  // namespace

bool has_comfyui_prompt(const PngTextMap& map) {
  auto it = map.find("prompt");
  return it != map.end() && core::parse_lenient(it->second).has_value();
}

ComfyuiParse parse_comfyui_metadata(std::string_view prompt_text, const std::vector<std::string>& positive_ids,
                                    const std::vector<std::string>& negative_ids) {
  ComfyuiParse out;
  out.metadata.source_format = "comfyui";
  auto parsed = core::parse_lenient(prompt_text);
  if (!parsed || !parsed->is_object()) return out;
  const Json& graph = *parsed;

  static constexpr const char* kPositiveKeys[6] = {"text", "string", "prompt", "clip_l", "clip_g", "positive"};
  static constexpr const char* kNegativeKeys[6] = {"text", "string", "prompt", "clip_l", "clip_g", "negative"};
  out.metadata.prompt = joined_texts(graph, positive_ids, kPositiveKeys);
  out.metadata.negative_prompt = joined_texts(graph, negative_ids, kNegativeKeys);

  // Json keeps keys in ascending byte order, so node "10" is visited before node "9".
  GenerationMetadata& m = out.metadata;
  for (const auto& [key, node] : graph.items()) {
    (void)key;
    if (!node.is_object()) continue;
    auto cls = node.find("class_type");
    if (cls == node.end() || !cls->is_string()) continue;
    if (unicode_lower(cls->get_ref<const std::string&>()).find("sampler") == std::string::npos) continue;
    auto inputs = node.find("inputs");
    // Settings may come from different nodes: if node "10" has a linked seed and steps 20, and
    // node "9" has seed 5 and steps 30, the result is seed "5" with steps 20.
    if (inputs == node.end() || !inputs->is_object()) continue;
    // Linked inputs are arrays and are skipped; a later sampler may supply the value.
    if (!m.seed)
      if (auto v = inputs->find("seed"); v != inputs->end() && v->is_number())
        m.seed = std::to_string(saturating_cast<std::int64_t>(v->get<double>()));
    if (!m.steps)
      if (auto v = inputs->find("steps"); v != inputs->end() && v->is_number())
        m.steps = saturating_cast<std::int32_t>(v->get<double>());
    if (!m.cfg_scale)
      if (auto v = inputs->find("cfg"); v != inputs->end() && v->is_number()) m.cfg_scale = v->get<double>();
    if (!m.sampler)
      if (auto v = inputs->find("sampler_name"); v != inputs->end() && v->is_string()) m.sampler = v->get<std::string>();
  }
  out.found_prompts = m.prompt.has_value() || m.negative_prompt.has_value();
  return out;
}

std::optional<std::string> NodeIdPieces::next_node_id() {
  // "3, ,7" yields "3", skips the blank piece, yields "7", then nothing. The last piece has no
  // comma to cut at, so done_ is what ends the sequence. The viewed text must outlive this object.
  while (!done_) {
    auto comma = rest_.find(',');
    std::string_view piece = comma == std::string_view::npos ? rest_ : rest_.substr(0, comma);
    if (comma == std::string_view::npos)
      done_ = true;
    else
      rest_.remove_prefix(comma + 1);
    auto trimmed = trim_unicode(piece);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::vector<std::string> parse_node_id_list(std::optional<std::string_view> text) {
  std::vector<std::string> ids;
  if (!text) return ids;
  std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return ids;
  if (trimmed.front() == '[') {
    if (auto parsed = core::parse_lenient(trimmed); parsed && parsed->is_array()) {
      bool all_strings = true;
      // One entry that is not a string sends the whole text to the comma split below. An empty
      // array passes and gives an empty list. Entries taken from JSON are not trimmed.
      for (const auto& v : *parsed) all_strings = all_strings && v.is_string();
      if (all_strings) {
        for (const auto& v : *parsed)
          if (!v.get_ref<const std::string&>().empty()) ids.push_back(v.get<std::string>());
        return ids;
      }
    }
  }
  NodeIdPieces pieces(trimmed);
  while (auto id = pieces.next_node_id()) ids.push_back(std::move(*id));
  return ids;
}

}  // namespace tessara::services::metadata
