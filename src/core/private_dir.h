#pragma once
// Folders only their owner may list or enter (credentials, logs naming media folders).
#include <filesystem>

namespace tessara::core {

// Creates `dir` (0700) and its missing parents (default mode); an existing `dir` of ours that
// others may read is tightened to 0700, one of another user's is left as it is. Throws
// std::system_error.
void make_private_dir(const std::filesystem::path& dir);

}  // namespace tessara::core
