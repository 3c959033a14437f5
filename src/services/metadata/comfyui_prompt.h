#pragma once
// ComfyUI's executed node graph (PNG keyword "prompt"): prompts from the nodes a watched
// directory names, sampler settings from the sampler nodes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/metadata/generation_metadata.h"

namespace tessara::services::metadata {

inline constexpr const char* kComfyNoPromptsFromNodes =
    "ComfyUI metadata found but configured nodes yielded no prompts";
inline constexpr const char* kComfyNoNodeMapping = "ComfyUI metadata found but no node mapping configured";

// True when the map has "prompt" and its text is JSON (any value).
bool has_comfyui_prompt(const PngTextMap& map);

struct ComfyuiParse {
  GenerationMetadata metadata;  // source_format "comfyui"
  bool found_prompts = false;   // a prompt or a negative prompt was found
};

// Never fails: text that is not a JSON object gives only source_format.
ComfyuiParse parse_comfyui_metadata(std::string_view prompt_text, const std::vector<std::string>& positive_ids,
                                    const std::vector<std::string>& negative_ids);

// The comma-separated form of a node-id list: yields each non-empty trimmed piece in turn.
class NodeIdPieces {
 public:
  explicit NodeIdPieces(std::string_view text) : rest_(text) {}
  std::optional<std::string> next_node_id();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// A node-id list as stored (NULL/blank = empty): a JSON array of strings (empty entries left
// out), else the comma-separated pieces.
std::vector<std::string> parse_node_id_list(std::optional<std::string_view> text);

}  // namespace tessara::services::metadata
