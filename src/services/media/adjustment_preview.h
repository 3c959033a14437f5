#pragma once
// Exact previews of an adjustment: the item's current image rendered with the three values into a
// full-size lossless WebP in the library's preview cache, named by everything that identifies it
// (library, directory, item, source content, values and a per-render key). Previews stay until a
// client deletes them; nothing here expires, counts or sweeps them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "platform/file_exchange.h"
#include "services/media/image_adjustment.h"

namespace tessara::services {

// The six values a preview file is named by.
struct PreviewName {
  std::string library_uuid;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::string source_file_hash;
  std::string adjustment_hash;
  std::string preview_key;
};

// The query of GET and DELETE.
struct PreviewQuery {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::string adjustment_hash;
  std::string preview_key;
  std::string source_file_hash;
};

// XXH64 (seed 0) of "b_c_g" as 16 lower-case hex digits.
std::string adjustment_hash(const ImageAdjustmentRequest& values);
// A nanosecond time as 32 lower-case hex digits.
std::string preview_key_text(unsigned __int128 nanos);
// "{uuid}_{directory}_{image}_{source hash}_{adjustment hash}_{key}.webp"
std::string preview_file_name(const PreviewName& name);
// The path (with query) a client fetches the preview at.
std::string build_preview_url(const PreviewName& name);
// The library root's `preview_cache` folder.
std::filesystem::path preview_cache_dir(const std::filesystem::path& library_root);

// "Invalid adjustment hash", "Invalid preview key", "Invalid source file hash", in that order.
std::optional<core::AppError> validate_preview_query(const PreviewQuery& query);

// Renders the preview of `source` (whose content must hash to `source_file_hash`) into
// `cache`/`file_name`. Decodes a verified working copy, never the source itself. Throws AppError;
// the work files are gone on every exit.
void render_adjustment_preview(const std::filesystem::path& source, const std::string& source_file_hash,
                               const std::filesystem::path& cache, const std::string& file_name,
                               const ImageAdjustmentRequest& values,
                               const platform::FileSteps& steps = platform::real_file_steps());

}  // namespace tessara::services
