#pragma once
// Reading the restoration add-on's JSON records field by field, with the texts of a derived
// mapping: "missing field `x`", a wrong type named with its field, integers that refuse
// negatives, fractions and overflow. Every reader throws LadaReadError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tessara::addons {

struct LadaReadError;

namespace lada_fields {

// The value itself, refusing anything but an object ("invalid type: expected struct {name}").
const core::Json& object(const core::Json& v, const char* struct_name);
const core::Json& required(const core::Json& obj, const char* key);
std::string text(const core::Json& obj, const char* key);
std::uint32_t u32(const core::Json& obj, const char* key);
std::uint64_t u64(const core::Json& obj, const char* key);
bool boolean(const core::Json& obj, const char* key);
std::vector<std::string> texts(const core::Json& obj, const char* key);
// Absent reads as false.
bool optional_boolean(const core::Json& obj, const char* key);
// Absent or null reads as none.
std::optional<std::uint64_t> optional_u64(const core::Json& obj, const char* key);

}  // namespace lada_fields
}  // namespace tessara::addons
