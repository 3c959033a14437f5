#pragma once
// Writing an image's generation sidecar ("<folder>/.brindle-create/<file name>.json"): the settings
// derived from the executed graph and the add-on's record, beside the raw records themselves.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "services/metadata/generation_metadata.h"

namespace tessara::services::metadata {

// Writes (or replaces) the sidecar of `image`, bound to its content by `image_sha256`. Only a
// valid sidecar of this very image is ever replaced; the new text lands at once through a synced
// temporary file in the metadata folder, which is opened without following links. Blocking.
// Returns the image's PNG text entries as read for the sidecar (empty when unreadable). Throws
// AppError 400 "Could not save generation metadata: {reason}".
PngTextMap write_generation_metadata(const std::filesystem::path& image, std::string_view image_sha256,
                                     const std::optional<core::Json>& provenance);

}  // namespace tessara::services::metadata
