/*
 * Collects generation settings in three layers, each able to replace what the one before it set.
 * walk_generation_graph first takes the sampler settings from parse_comfyui_metadata, then visits
 * the graph's nodes for the model name and the prompts, and last applies the provenance record.
 * Prompt inputs go through resolve_prompt_text, which follows links from node to node until it
 * reaches literal text. The order of the layers matters, because the record has to have the final
 * word.
 */
#include "services/metadata/generation_graph.h"

#include <cstdint>
#include <limits>

#include "services/metadata/comfyui_prompt.h"

namespace tessara::services::metadata {
namespace {

using core::Json;

constexpr const char* kPromptNodeClass = "BrindlePromptConditioning";
constexpr const char* kModelLoaderClass = "UNETLoader";
constexpr const char* kExecutedOutput = "executed_output";

// The pointer refers into `object` and is valid only while that lives unchanged. A key holding
// JSON null still gives a pointer, so null counts as present.
const Json* generation_graph_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// The signed test is needed for values built in code, where a non-negative number may be stored as
// signed. A float such as 3.0 is refused.
bool is_non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The variant a prompt node runs with, as the studio admits it: index k of n variants selects
// position max(0, k - 1) mod (n + 1), where 0 is the node's own text and p > 0 variant p.
std::optional<Json> chosen_prompt_set(const Json& inputs) {
  const Json* sets_text = generation_graph_member(inputs, "prompt_sets_json");
  const Json* index = generation_graph_member(inputs, "prompt_set_index");
  if (!sets_text || !sets_text->is_string() || !index || !is_non_negative_integer(*index)) return std::nullopt;
  auto sets = core::parse_lenient(sets_text->get_ref<const std::string&>());
  if (!sets || !sets->is_array() || sets->empty()) return std::nullopt;
  const std::uint64_t k = index->get<std::uint64_t>();
  // With two variants, k = 0 and 1 give position 0, 2 gives 1, 3 gives 2, and 4 wraps to 0.
  // Testing k == 0 first keeps the unsigned subtraction from wrapping round.
  const std::uint64_t position = (k == 0 ? 0 : k - 1) % (static_cast<std::uint64_t>(sets->size()) + 1);
  // Nothing is returned for the node's own text, just as for unusable input; prompt_part then
  // reads the node's inputs in both cases.
  if (position == 0) return std::nullopt;
  return std::move((*sets)[static_cast<std::size_t>(position - 1)]);
}

// A face, scene or negative text: from the chosen variant when it has the key (even when that
// resolves to nothing), else from the node's own input.
std::optional<std::string> prompt_part(const std::optional<Json>& set, const Json& inputs, const Json& graph,
                                       const char* key) {
  // A variant that is not an object has no members, so every part then falls back to the node's
  // input.
  const Json* value = set ? generation_graph_member(*set, key) : nullptr;
  if (!value) value = generation_graph_member(inputs, key);
  return value ? resolve_prompt_text(*value, graph, 0) : std::nullopt;
}

void read_prompt_node(const Json& inputs, const Json& graph, GenerationMetadata& m) {
  const std::optional<Json> set = chosen_prompt_set(inputs);
  const std::string face = prompt_part(set, inputs, graph, "face").value_or("");
  const std::string scene = prompt_part(set, inputs, graph, "scene").value_or("");
  // Texts made only while the graph ran (a wildcard, a random pick) resolve to nothing here: an
  // empty prompt would then be written over the one the catalogue already holds.
  if (!face.empty() || !scene.empty()) m.prompt = face + text_or_empty(generation_graph_member(inputs, "separator")) + scene;
  // Unlike the prompt, this is assigned even when it resolves to nothing, so it clears the
  // negative text of a prompt node visited earlier.
  m.negative_prompt = prompt_part(set, inputs, graph, "negative");
}

// A field the record lacks, or holds in an unusable type, keeps the value read from the graph. The
// two prompts are the exception once their source is kExecutedOutput: a missing or non-string text
// then clears them.
void apply_provenance(const Json& record, GenerationMetadata& m) {
  if (!record.is_object()) return;
  if (const Json* source = generation_graph_member(record, "prompt_source"); source && *source == kExecutedOutput) {
    const Json* p = generation_graph_member(record, "prompt");
    m.prompt = p && p->is_string() ? std::optional<std::string>(p->get<std::string>()) : std::nullopt;
  }
  if (const Json* source = generation_graph_member(record, "negative_prompt_source"); source && *source == kExecutedOutput) {
    const Json* p = generation_graph_member(record, "negative_prompt");
    m.negative_prompt = p && p->is_string() ? std::optional<std::string>(p->get<std::string>()) : std::nullopt;
  }
  if (const Json* seed = generation_graph_member(record, "seed"); seed && is_non_negative_integer(*seed))
    m.seed = std::to_string(seed->get<std::uint64_t>());
  if (const Json* steps = generation_graph_member(record, "steps"); steps && steps->is_number_integer()) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // Unsigned values are tested first because is_number_integer is true for them as well. Read as
    // signed, 18446744073709551615 would become -1 and pass the range check. A count out of range
    // is ignored here, not clamped.
    if (steps->is_number_unsigned()) {
      if (steps->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi)) m.steps = steps->get<std::int32_t>();
    } else if (auto v = steps->get<std::int64_t>(); v >= lo && v <= hi) {
      m.steps = static_cast<std::int32_t>(v);
    }
  }
  if (const Json* cfg = generation_graph_member(record, "cfg"); cfg && cfg->is_number()) m.cfg_scale = cfg->get<double>();
  if (const Json* sampler = generation_graph_member(record, "sampler"); sampler && sampler->is_string())
    m.sampler = sampler->get<std::string>();
}

}  // namespace

std::optional<std::string> resolve_prompt_text(const Json& value, const Json& graph, int depth) {
  // Depth 0 is the caller's value and each link adds one, so text behind 16 links is still read.
  // Two nodes linked to each other end here.
  if (depth > kPromptLinkDepth) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  // Only the node id of a link is used; the slot is not looked at.
  if (!value.is_array() || value.empty() || !value[0].is_string()) return std::nullopt;
  const Json* node = generation_graph_member(graph, value[0].get_ref<const std::string&>());
  const Json* inputs = node ? generation_graph_member(*node, "inputs") : nullptr;
  if (!inputs) return std::nullopt;
  const int next = depth + 1;
  auto resolved = [&](const char* key) -> std::optional<std::string> {
    const Json* v = generation_graph_member(*inputs, key);
    return v ? resolve_prompt_text(*v, graph, next) : std::nullopt;
  };
  std::optional<std::string> core_text;
  // The first key that resolves wins, and an empty string counts as resolved, so it stops the
  // search.
  for (const char* key : {"text", "Text", "string", "prompt"})
    if ((core_text = resolved(key))) break;
  // A prefix or suffix without core text gives nothing.
  if (!core_text) return std::nullopt;
  const std::string separator = text_or_empty(generation_graph_member(*inputs, "separator"));
  std::string out;
  bool first = true;
  // With prefix "a", core "b", separator ", " and no suffix, this gives "a, b". `first` tracks
  // parts, not length, so an empty part that is present still gets its separator.
  for (const auto& part : {resolved("prefix"), core_text, resolved("suffix")}) {
    if (!part) continue;
    if (!first) out += separator;
    out += *part;
    first = false;
  }
  return out;
}

GenerationMetadata walk_generation_graph(std::optional<std::string_view> prompt_text,
                                         const std::optional<Json>& provenance) {
  GenerationMetadata m;
  if (prompt_text) {
    // With no node ids passed, this yields no prompts, just the source format and the sampler
    // settings.
    m = parse_comfyui_metadata(*prompt_text, {}, {}).metadata;
    auto graph = core::parse_lenient(*prompt_text);
    if (graph && graph->is_object()) {
      // Json keeps keys in ascending byte order: node "10" is visited before node "9", and later
      // nodes overwrite what earlier ones set.
      for (const auto& [id, node] : graph->items()) {
        (void)id;
        const Json* inputs = generation_graph_member(node, "inputs");
        if (!inputs) continue;
        const std::string cls = text_or_empty(generation_graph_member(node, "class_type"));
        if (cls == kModelLoaderClass) {
          const Json* name = generation_graph_member(*inputs, "unet_name");
          // The last loader visited decides: a name that is not a string, such as a link, clears
          // the one an earlier loader gave.
          m.model_name = name && name->is_string() ? std::optional<std::string>(name->get<std::string>()) : std::nullopt;
        } else if (cls == kPromptNodeClass && inputs->is_object()) {
          read_prompt_node(*inputs, *graph, m);
        }
      }
    }
  }
  // The record is applied even when there is no graph text; source_format then keeps its default.
  if (provenance) apply_provenance(*provenance, m);
  return m;
}

}  // namespace tessara::services::metadata
