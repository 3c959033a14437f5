/*
 * Reads single keys from a task's JSON payload by strict type, so a value of the wrong type is
 * treated like an absent one and nothing is converted. The typed readers share one key look-up,
 * and the library reader builds on the text reader.
 */
#include "services/tasks/task_payload.h"

#include <limits>

#include "db/library.h"

namespace tessara::services {
namespace {

// The pointer refers into `payload` and holds only while that object lives unchanged.
const core::Json* find_key(const core::Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::int64_t> payload_id(const core::Json& payload, std::string_view key) {
  const core::Json* v = find_key(payload, key);
  if (!v) return std::nullopt;
  // Tested first because the JSON library counts unsigned numbers as integers too, and a plain
  // signed read would wrap large ones. 9223372036854775807 is returned; one more gives nothing.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> payload_text(const core::Json& payload, std::string_view key) {
  const core::Json* v = find_key(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool payload_flag(const core::Json& payload, std::string_view key, bool default_value) {
  const core::Json* v = find_key(payload, key);
  if (!v || !v->is_boolean()) return default_value;
  return v->get<bool>();
}

std::string payload_library_uuid(const db::LibraryRegistry& registry, const core::Json& payload) {
  auto text = payload_text(payload, "library_id");
  if (!text) return db::normalize_library_id(registry, std::nullopt);
  return db::normalize_library_id(registry, std::string_view(*text));
}

core::Json parse_payload(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = core::parse_lenient(*text);
  // JSON null is not an object, so the typed readers find no keys in it and callers need no
  // separate check for a failed parse.
  return parsed ? std::move(*parsed) : core::Json(nullptr);
}

}  // namespace tessara::services
