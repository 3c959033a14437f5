#pragma once
// Files that must never be seen half-written: a temporary sibling ".{name}.{uuid}.tmp" created with
// O_EXCL, written, fsync'ed, renamed over the target, then the folder fsync'ed.
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace tessara::core {

// Throws std::system_error; a target without a parent fails with the text "path has no parent".
// `mode` is the permission of the file written: owner-only unless asked, since nearly every such
// file is a record in the private data folder; the replaced file's mode is not kept.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

}  // namespace tessara::core
