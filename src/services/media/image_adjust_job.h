#pragma once
// Adjusting an image item in place: the file is rewritten in its own format under its own path,
// its row and thumbnail follow, and every step that could race another writer proves by content
// hash that file and row are still the ones the client meant. Blocking.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "platform/file_exchange.h"
#include "services/library/item_locator.h"
#include "services/media/image_adjustment.h"

namespace tessara::services {

struct AdjustmentQuery {
  std::int64_t directory_id = 0;
  std::string library_id;
  // The caller's view of the folders: one it may not see is treated as absent.
  DirectoryVisible visible;
};

struct AdjustmentTarget {
  std::filesystem::path path;  // the item's single available file
  std::string file_hash;       // the row's file_hash
  db::LibraryHandle library;
};

// The item's single available file, examined without following links. Throws AppError.
AdjustmentTarget resolve_adjustment_target(const db::LibraryRegistry& registry, const AdjustmentQuery& query,
                                           std::int64_t image_id);

// True when another row of the directory database has `file_hash`; a failing query counts as false.
bool find_duplicate_image(db::Connection& conn, const std::string& file_hash, std::int64_t image_id);

// The whole job: the reply of an applied adjustment, or the no-adjustment reply. Throws AppError.
core::Json run_image_adjustment(const db::LibraryRegistry& registry, const AdjustmentQuery& query,
                                std::int64_t image_id, const ImageAdjustmentRequest& values,
                                const std::string& expected_file_hash,
                                const platform::FileSteps& steps = platform::real_file_steps());

core::Json apply_image_adjustment(const AdjustmentTarget& target, const AdjustmentQuery& query, std::int64_t image_id,
                                  const ImageAdjustmentRequest& values, const std::string& expected_file_hash,
                                  const platform::FileSteps& steps = platform::real_file_steps());

}  // namespace tessara::services
