#pragma once
// Typed reads of a task's JSON payload. A payload that is not an object has no keys.
//  - id: a JSON integer within the signed 64-bit range (negative ones too); a fraction such as
//    12.0, an unsigned value above that range or any other type counts as missing;
//  - text: a JSON string;
//  - flag: a JSON boolean, with a default for an absent key or another type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tessara::db {
class LibraryRegistry;
}

namespace tessara::services {

std::optional<std::int64_t> payload_id(const core::Json& payload, std::string_view key);
std::optional<std::string> payload_text(const core::Json& payload, std::string_view key);
bool payload_flag(const core::Json& payload, std::string_view key, bool default_value);

// The payload's library as a uuid: an absent or non-text `library_id` and "primary" mean the
// primary library; any other text is taken as it is.
std::string payload_library_uuid(const db::LibraryRegistry& registry, const core::Json& payload);

// Stored text parsed back; text that does not parse (or a null column) is the JSON null.
core::Json parse_payload(const std::optional<std::string>& text);

}  // namespace tessara::services
