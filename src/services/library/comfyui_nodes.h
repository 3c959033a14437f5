#pragma once
// Which ComfyUI graph nodes of a watched directory's images carry the prompts: the nodes found in
// a small sample of its PNG files, and the directory's stored choice (node ids and metadata format)
// that metadata extraction reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/library.h"

namespace tessara::services {

inline constexpr std::size_t kComfyuiSampleFiles = 5;
inline constexpr std::size_t kComfyuiPreviewBytes = 200;

// Text trimmed of white space, cut to at most `limit` bytes at a character start with "..." added
// when it was longer.
std::string prompt_preview(std::string_view text, std::size_t limit = kComfyuiPreviewBytes);

// The node entries of one "prompt" graph text not yet in `seen` (ids added to it), in key order;
// nothing for text that is not a JSON object.
void collect_graph_nodes(std::string_view graph_text, std::vector<core::Json>& entries,
                         std::vector<std::string>& seen);

// Entries with text first, then by node id compared as bytes.
bool compare_prompt_nodes(const core::Json& a, const core::Json& b);

// Blocking. {"current_config","nodes","samples_scanned"} for the directory. Throws "Connection
// pool error: {}", NotFound "Directory not found", BadRequest "Directory path does not exist".
core::Json collect_comfyui_prompt_nodes(const db::LibraryContext& library, std::int64_t directory_id);

struct ComfyuiConfigUpdate {
  std::optional<std::string> comfyui_prompt_node_ids;
  std::optional<std::string> comfyui_negative_node_ids;
  std::optional<std::string> metadata_format;
};

// BadRequest "Invalid metadata_format '{}'. Must be one of: auto, a1111, comfyui, none" for a
// present format outside the four (compared exactly).
void check_metadata_format(const std::optional<std::string>& format);

// Blocking. Writes the present members (texts as sent) and echoes the request:
// {"comfyui_negative_node_ids","comfyui_prompt_node_ids","id","metadata_format","updated"}. Throws
// "Connection pool error: {}", BadRequest "No fields to update", "Database error: {}", NotFound
// "Directory not found".
core::Json write_comfyui_config(const db::LibraryContext& library, std::int64_t directory_id,
                                const ComfyuiConfigUpdate& update);

}  // namespace tessara::services
