/*
 * Turns the JSON arguments of one call into C++ values and words the rejection when they do not
 * fit. The typed readers look their key up through find, check the JSON kind and convert; the
 * first mismatch goes to fail, which throws CommandError, so a command body continues only with
 * values that passed. Integers share check_integer, and record applies check_kind to each field it
 * keeps. The decoder keeps a view of the command name and a reference to the arguments, so both
 * must outlive it.
 */
#include "commands/arg_decoder.h"

#include <limits>

#include <fmt/core.h>

namespace tessara::commands {
namespace {

using core::Json;

// Scalars are quoted with their value and containers only by kind, so a large array or object
// never ends up in an error text: 7 gives "integer `7`", while [1,2] gives just "sequence".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", core::dump_compact(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", core::dump_compact(v));
    case Json::value_t::string: return "string " + core::dump_compact(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

// For a number of the right kind but out of range: -1 read as u32 gives "invalid value: integer
// `-1`, expected u32". A wrong kind goes through type_mismatch instead.
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string join_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", n);
  }
  return out;
}

// Conversions that answer the inner text of a failure, or nothing.
struct Converted {
  Json value;
  std::optional<std::string> error;
};

// The bounds differ in signedness so that one function spans the lowest i64 to the highest u64
// without a mixed-sign comparison. The unsigned test has to come first, because is_number_integer
// is also true for unsigned values. The JSON parser stores integers without a minus sign as
// unsigned, so for parsed text the signed branch sees those with one and needs only the lower
// bound.
std::optional<std::string> check_integer(const Json& v, std::string_view expected, std::int64_t lo, std::uint64_t hi) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > hi) return invalid_value(v, expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < lo) return invalid_value(v, expected);
    return std::nullopt;
  }
  // Floating-point numbers land here even when they are whole: 3.0 is refused as an integer.
  return type_mismatch(v, expected);
}

// Answers nullopt when the value is acceptable, otherwise the inner error text. F64 also takes
// integers, and Any takes everything, null included.
std::optional<std::string> check_kind(const Json& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return v.is_string() ? std::nullopt : std::optional(type_mismatch(v, "a string"));
    case FieldKind::Boolean: return v.is_boolean() ? std::nullopt : std::optional(type_mismatch(v, "a boolean"));
    case FieldKind::F64: return v.is_number() ? std::nullopt : std::optional(type_mismatch(v, "f64"));
    case FieldKind::I32:
      return check_integer(v, "i32", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case FieldKind::U32: return check_integer(v, "u32", 0, std::numeric_limits<std::uint32_t>::max());
    case FieldKind::U64: return check_integer(v, "u64", 0, std::numeric_limits<std::uint64_t>::max());
    case FieldKind::Any: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string type_mismatch(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// Never returns, which lets find and enumeration end on a call to it without a return value.
void ArgDecoder::fail(std::string_view key, const std::string& inner) const {
  throw CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner));
}

// Without `optional` the result is never nullptr, so the readers of required keys dereference it
// directly. A key holding null counts as found, and arguments that are not an object count as
// lacking the key. The pointer leads into the argument object itself, not to a copy.
const Json* ArgDecoder::find(std::string_view key, bool optional) {
  // A byte payload is refused even for an optional key.
  if (!args_) fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
  if (args_->is_object()) {
    auto it = args_->find(key);
    if (it != args_->end()) return &*it;
  }
  if (optional) return nullptr;
  fail(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string ArgDecoder::text(std::string_view key) {
  const Json& v = *find(key, false);
  if (!v.is_string()) fail(key, type_mismatch(v, "a string"));
  return v.get<std::string>();
}

std::filesystem::path ArgDecoder::file_path(std::string_view key) {
  const Json& v = *find(key, false);
  if (!v.is_string()) fail(key, type_mismatch(v, "path string"));
  return std::filesystem::path(v.get<std::string>());
}

bool ArgDecoder::boolean(std::string_view key) {
  const Json& v = *find(key, false);
  if (!v.is_boolean()) fail(key, type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

// Integers are accepted and converted, so 3 becomes 3.0; beyond 2^53 an integer may be rounded.
double ArgDecoder::f64(std::string_view key) {
  const Json& v = *find(key, false);
  if (!v.is_number()) fail(key, type_mismatch(v, "f64"));
  return v.get<double>();
}

// The upper bound matters for values stored as unsigned: 9223372036854775808 is one above the i64
// maximum and is refused here instead of wrapping to a negative number.
std::int64_t ArgDecoder::i64(std::string_view key) {
  const Json& v = *find(key, false);
  if (auto e = check_integer(v, "i64", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()))
    fail(key, *e);
  return v.get<std::int64_t>();
}

std::uint64_t ArgDecoder::u64(std::string_view key) {
  const Json& v = *find(key, false);
  if (auto e = check_kind(v, FieldKind::U64)) fail(key, *e);
  return v.get<std::uint64_t>();
}

// check_kind has already limited the value to 0..4294967295, so the narrowing cast loses nothing.
std::uint32_t ArgDecoder::u32(std::string_view key) {
  const Json& v = *find(key, false);
  if (auto e = check_kind(v, FieldKind::U32)) fail(key, *e);
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// A missing key and an explicit null both give nullopt; any other value that is not a string is
// still an error.
std::optional<std::string> ArgDecoder::optional_text(std::string_view key) {
  const Json* v = find(key, true);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(key, type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

// No kind check: the caller gets a copy of whatever is there, null included.
Json ArgDecoder::json_value(std::string_view key) { return *find(key, false); }

// Accepts an object, or an array holding the field values in the order of the spec. The result is
// an object in both cases and contains declared fields only.
Json ArgDecoder::record(std::string_view key, const RecordSpec& spec) {
  const Json& v = *find(key, false);
  const std::string type = fmt::format("struct {}", spec.name);
  Json out = Json::object();
  auto take = [&](const RecordField& f, const Json* value) {
    // Null in an optional field is treated as absent. Null in a required field goes on to
    // check_kind, which refuses it for each kind but Any.
    if (!value || (value->is_null() && !f.required)) {
      if (f.required && !value) fail(key, fmt::format("missing field `{}`", f.name));
      return;
    }
    if (auto e = check_kind(*value, f.kind)) fail(key, *e);
    out[std::string(f.name)] = *value;
  };
  if (v.is_array()) {
    // The array form needs exactly one element per field. With three fields, two elements or four
    // are refused, so an optional field that is left out must hold its place with null.
    if (v.size() < spec.fields.size())
      fail(key, fmt::format("invalid length {}, expected {} with {} elements", v.size(), type, spec.fields.size()));
    if (v.size() > spec.fields.size())
      fail(key, fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < spec.fields.size(); ++i) take(spec.fields[i], &v[i]);
    return out;
  }
  if (!v.is_object()) fail(key, type_mismatch(v, type));
  // Runs before the fields are read, so an unknown key is reported ahead of a missing or mistyped
  // field. Without the flag, extra keys are ignored and do not reach the result.
  if (spec.deny_unknown) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool known = false;
      for (const auto& f : spec.fields) known = known || f.name == it.key();
      if (known) continue;
      std::vector<std::string_view> names;
      for (const auto& f : spec.fields) names.push_back(f.name);
      fail(key, fmt::format("unknown field `{}`, expected one of {}", it.key(), join_names(names)));
    }
  }
  for (const auto& f : spec.fields) {
    auto it = v.find(f.name);
    take(f, it == v.end() ? nullptr : &*it);
  }
  return out;
}

// In the object form only the key counts: {"a": 5} names variant `a` and the 5 is not looked at.
// An empty object or one with two keys is a type mismatch. Names are compared exactly, including
// case.
std::string ArgDecoder::enumeration(std::string_view key, std::string_view type,
                                    const std::vector<std::string_view>& variants) {
  const Json& v = *find(key, false);
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1) {
    name = v.begin().key();
  } else {
    fail(key, type_mismatch(v, fmt::format("enum {}", type)));
  }
  for (const auto& variant : variants)
    if (variant == name) return name;
  fail(key, fmt::format("unknown variant `{}`, expected one of {}", name, join_names(variants)));
}

}  // namespace tessara::commands
