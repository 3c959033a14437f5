/*
 * Turns fields of a parsed JSON object into C++ values and throws a LadaReadError naming the field
 * when one is missing or has the wrong type. The mandatory readers go through required() and then
 * check the type, while the optional ones do their own lookup. Callers should pass a record
 * through object() first, so that a non-object is reported as such and not as a missing field.
 */
#include "addons/lada/lada_fields.h"

#include <limits>

#include <fmt/core.h>

#include "addons/lada/lada_manifest.h"

namespace tessara::addons::lada_fields {
namespace {

[[noreturn]] void wrong_type(const char* key, const char* expected) {
  throw LadaReadError{fmt::format("invalid type for field `{}`: expected {}", key, expected)};
}

std::uint64_t unsigned_in(const core::Json& v, const char* key, std::uint64_t max, const char* expected) {
  // nlohmann reads a non-negative integer as unsigned; negatives, fractions and values past 64 bits
  // arrive as other number kinds and are refused.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) wrong_type(key, expected);
  return v.get<std::uint64_t>();
}

}  // namespace

const core::Json& object(const core::Json& v, const char* struct_name) {
  if (!v.is_object()) throw LadaReadError{fmt::format("invalid type: expected struct {}", struct_name)};
  return v;
}

// Returns a reference into `obj`, which must outlive it. A null value counts as present and is
// left for the type check to refuse.
const core::Json& required(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw LadaReadError{fmt::format("missing field `{}`", key)};
  return *it;
}

std::string text(const core::Json& obj, const char* key) {
  const auto& v = required(obj, key);
  if (!v.is_string()) wrong_type(key, "a string");
  return v.get<std::string>();
}

std::uint32_t u32(const core::Json& obj, const char* key) {
  // The limit is checked before the cast, so 4294967296 is refused instead of wrapping to 0.
  return static_cast<std::uint32_t>(
      unsigned_in(required(obj, key), key, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t u64(const core::Json& obj, const char* key) {
  return unsigned_in(required(obj, key), key, std::numeric_limits<std::uint64_t>::max(), "u64");
}

bool boolean(const core::Json& obj, const char* key) {
  const auto& v = required(obj, key);
  if (!v.is_boolean()) wrong_type(key, "a boolean");
  return v.get<bool>();
}

std::vector<std::string> texts(const core::Json& obj, const char* key) {
  const auto& v = required(obj, key);
  if (!v.is_array()) wrong_type(key, "a sequence");
  std::vector<std::string> out;
  // One item of another type fails the whole list; an empty array gives an empty vector.
  for (const auto& item : v) {
    if (!item.is_string()) wrong_type(key, "a sequence of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool optional_boolean(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  // Only absence reads as false; an explicit null is a type error here, unlike in optional_u64.
  if (it == obj.end()) return false;
  if (!it->is_boolean()) wrong_type(key, "a boolean");
  return it->get<bool>();
}

std::optional<std::uint64_t> optional_u64(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return unsigned_in(*it, key, std::numeric_limits<std::uint64_t>::max(), "u64");
}

}  // namespace tessara::addons::lada_fields
