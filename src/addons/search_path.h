#pragma once
// The search path handed to a sidecar: the program's own folders first, then the inherited ones,
// each folder once.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessara::addons {

// Own entries in order, then `inherited` split at ":", keeping each entry only the first time its
// key is met. The key is the fully lower-cased text of a UTF-8 entry, the raw bytes otherwise; the
// two kinds of key never match each other.
std::vector<std::filesystem::path> unique_path_entries(const std::vector<std::filesystem::path>& own,
                                                       const std::optional<std::string>& inherited);

}  // namespace tessara::addons
