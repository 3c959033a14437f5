#pragma once
// The extract_metadata task: finds the generation metadata an image-generation tool left with an
// image (a generation sidecar file, else the PNG's text chunks read as A1111 parameters or a
// ComfyUI graph, as the watched folder's settings say) and writes its values into the image's
// catalogue row.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/library.h"
#include "services/metadata/generation_metadata.h"

namespace tessara::services {

// How a watched folder's PNG metadata is read (watch_directories columns).
struct FolderMetadataSettings {
  std::string format = "auto";  // "auto", "none", "a1111", "comfyui"; anything else finds nothing
  std::vector<std::string> positive_node_ids;
  std::vector<std::string> negative_node_ids;
};

// The extraction alone: reads the sidecar and the PNG, never the catalogue.
metadata::MetadataExtraction extract_generation_metadata(const std::filesystem::path& image,
                                                         const FolderMetadataSettings& settings);

// Blocking. Writes the values found into `images` of the directory's database (of library.db
// without a directory id). Throws AppError when the folder settings or a connection cannot be had,
// and Internal "Database update failed: {}" when the row's UPDATE fails, so the queue retries the
// task instead of recording it as done; the other outcomes (nothing found, a mapping that yields
// nothing, an unreadable file) are logged or ignored and succeed.
void extract_image_metadata(const db::LibraryHandle& library, std::int64_t image_id,
                            std::optional<std::int64_t> directory_id, const std::string& image_path);

}  // namespace tessara::services
