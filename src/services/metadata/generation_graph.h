#pragma once
// The generation settings of a studio output, read from the ComfyUI prompt graph that produced it
// (the studio's own prompt node, the model loader and the sampler) and corrected by the record the
// creation add-on keeps of the run.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "services/metadata/generation_metadata.h"

namespace tessara::services::metadata {

// How many links a text input may follow before it counts as unresolvable (this also stops loops).
inline constexpr int kPromptLinkDepth = 16;

// The text a node input stands for: a text as is, or a link [node id, slot] to a text node whose
// prefix, core text and suffix are joined with its separator. Never fails: anything else, or a
// chain deeper than kPromptLinkDepth, is nothing.
std::optional<std::string> resolve_prompt_text(const core::Json& value, const core::Json& graph, int depth);

// The settings of `prompt_text` (the executed graph as JSON text), overridden by what the add-on's
// `provenance` record states. Never fails: whatever cannot be understood is left out.
GenerationMetadata walk_generation_graph(std::optional<std::string_view> prompt_text,
                                         const std::optional<core::Json>& provenance);

}  // namespace tessara::services::metadata
