#pragma once
// The verify_files task: checks one directory database's file rows against the disk.
#include <cstdint>
#include <optional>

#include "db/library.h"
#include "services/library/file_tracker.h"

namespace tessara::services {

// Blocking. Without a directory id there is nothing to check. Throws what
// verify_directory_files throws.
void run_file_verification(std::optional<std::int64_t> directory_id, const db::LibraryHandle& library);

}  // namespace tessara::services
