#pragma once
// Moving the files of chosen items into the folder of a watched directory of the primary library.
// The items stay in their own directory databases; only their file rows follow. Blocking.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "services/library/batch_items.h"

namespace tessara::services {

// The n-th name tried for a file moved into a folder: the name itself for 0, else
// "{stem}_{n}{.ext}" split at the last dot (a leading dot alone starts no extension).
std::string numbered_file_name(const std::string& name, std::uint64_t n);

// Checks the target (NotFound "Target directory not found", BadRequest "Target directory path does
// not exist on disk"), then moves every file row's file of each entry into the target folder under
// the first free name, never replacing anything, and points the row at it. Files missing on disk
// stay as they are; `counted` is the number of items of which at least one file moved.
BatchOutcome run_batch_move(const db::LibraryRegistry& registry, const std::vector<BatchItemLocator>& items,
                            const std::vector<std::int64_t>& image_ids, std::int64_t target_directory_id,
                            const DirectoryVisible& visible = {});

}  // namespace tessara::services
