#pragma once
// Reading a desktop command's arguments out of the page's argument object, kind by kind, in the
// order the command declares them. Every failure carries the full rejection text:
// "invalid args `{key}` for command `{command}`: {inner}".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tessara::commands {

// A rejection of the call; what() is the text the page receives.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kinds a record field may have.
enum class FieldKind { Text, Boolean, F64, I32, U32, U64, Any };

struct RecordField {
  std::string_view name;
  FieldKind kind;
  bool required;
};

struct RecordSpec {
  std::string_view name;  // "struct {name}" in mismatch texts
  std::vector<RecordField> fields;
  // Refuse object keys that are not fields.
  bool deny_unknown = false;
};

class ArgDecoder {
 public:
  // `args` is the argument object; nullopt stands for a raw byte payload.
  ArgDecoder(std::string_view command, const std::optional<core::Json>& args) : command_(command), args_(args) {}

  std::string text(std::string_view key);
  std::filesystem::path file_path(std::string_view key);
  bool boolean(std::string_view key);
  double f64(std::string_view key);
  std::int64_t i64(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  core::Json json_value(std::string_view key);
  // The record as an object holding the given fields (absent optional fields left out).
  core::Json record(std::string_view key, const RecordSpec& spec);
  // The variant's name: a string naming it, or an object with exactly one key naming it.
  std::string enumeration(std::string_view key, std::string_view type, const std::vector<std::string_view>& variants);

 private:
  // The value under `key`; nullptr when the key is missing and `optional`.
  const core::Json* find(std::string_view key, bool optional);
  [[noreturn]] void fail(std::string_view key, const std::string& inner) const;

  std::string_view command_;
  const std::optional<core::Json>& args_;
};

// "invalid type: {found}, expected {expected}", the reader's description of a mismatch.
std::string type_mismatch(const core::Json& found, std::string_view expected);

}  // namespace tessara::commands
