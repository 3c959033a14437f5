#pragma once
// The "parameters" text that a1111-style generators write into PNGs: prompt, a line starting
// "Negative prompt:", then a settings line ("Steps: 20, Sampler: Euler a, ...").
#include <string_view>

#include "services/metadata/generation_metadata.h"

namespace tessara::services::metadata {

bool has_a1111_parameters(const PngTextMap& map);

// Never fails; values that do not parse stay absent. source_format is "a1111".
GenerationMetadata parse_a1111_parameters(std::string_view text);

}  // namespace tessara::services::metadata
