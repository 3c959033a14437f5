#pragma once
// JSON helpers. nlohmann::json keeps object keys in ascending byte order (the rule for values built
// at run time); records with fixed fields use nlohmann::ordered_json.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessara::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
// Pretty text: two blanks per level, ": ", no final newline, shortest round-trip floats.
std::string dump_pretty(const Json& v);

// Arrays and objects nested deeper than this are refused by both parsers ("recursion limit exceeded").
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses JSON text, refusing an object (at any depth) that repeats a key. On failure `error` holds
// a message naming the problem: for a repeated key "duplicate field `name`", otherwise the parser's
// text; `line` and `column` (from 1, the column in bytes) tell where reading stopped: for a
// repeated key just after its closing quote.
struct StrictParse {
  std::optional<Json> value;
  std::string error;
  bool duplicate_key = false;
  std::size_t line = 0;
  std::size_t column = 0;
};
StrictParse parse_strict(std::string_view text);

// Parses JSON text, keeping the last occurrence of a repeated key. nullopt on a syntax error or a
// value nested deeper than kMaxJsonDepth.
std::optional<Json> parse_lenient(std::string_view text);

}  // namespace tessara::core
