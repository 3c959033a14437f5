#pragma once
// Natural order of directory names: letter case ignored (full Unicode lower-casing) and runs of
// ASCII digits compared by value, so "Set 2" comes before "Set 10".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace tessara::services {

// A run of the lower-cased name: text (non-empty UTF-8) or the value of a digit run. Text chunks
// order before number chunks.
using NameChunk = std::variant<std::string, std::uint64_t>;
using NaturalKey = std::vector<NameChunk>;

// Lower-cases the whole name, then cuts it into maximal runs of ASCII digits and of anything else.
// A digit run whose value does not fit in 64 bits becomes the number 0.
NaturalKey natural_sort_key(std::string_view name);

// True when key a is strictly before key b: chunk by chunk (text before number, numbers by value,
// texts by bytes), and a key that runs out first with all chunks equal is before the longer one.
bool natural_key_less(const NaturalKey& a, const NaturalKey& b);

// The name of a directory row: its "name" member when it is a string, else the empty text.
std::string_view directory_row_name(const core::Json& row);

// True when row a is ordered strictly before row b by their names.
bool compare_directory_names(const core::Json& a, const core::Json& b);

// Stable sort by compare_directory_names; each key is computed once.
void sort_directories_by_name(std::vector<core::Json>& rows);

}  // namespace tessara::services
