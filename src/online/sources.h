#pragma once
// Remote sources as the server handles them: the capability flags and their stored text, the
// defaults of each provider family, the two JSON forms of a source, and the lookup by id on which
// every per-source operation rests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/sqlite.h"

namespace tessara::online {

inline constexpr std::string_view kFamilyDidedurarive = "didedurarive";
inline constexpr std::string_view kFamilyDanbooru = "danbooru";

// Eleven flags, in the order of the stored text and of the record form.
struct SourceCapabilities {
  bool browse = false;
  bool search = false;
  bool fetch_detail = false;
  bool fetch_original = false;
  bool authenticate = false;
  bool upload = false;
  bool edit_metadata = false;
  bool delete_remote = false;
  bool favorite = false;
  bool moderation_state = false;
  bool byte_ranges = false;

  bool operator==(const SourceCapabilities&) const = default;
};

// The capabilities a new source of the family starts with; none for an unknown family.
std::optional<SourceCapabilities> family_default_capabilities(std::string_view provider_family);
// Browse, search, fetch_detail, fetch_original and byte_ranges: what a source whose stored text
// cannot be read is given.
SourceCapabilities fallback_capabilities();

// Reads the stored text: an object with all eleven boolean keys (others ignored) or an array of
// eleven booleans in field order. Throws std::invalid_argument with the reason otherwise.
SourceCapabilities read_source_capabilities(std::string_view text);
// The stored text: the compact object with the keys in field order.
std::string capabilities_text(const SourceCapabilities& caps);
// The flags as a JSON value (keys in ascending order).
core::Json capabilities_to_value(const SourceCapabilities& caps);

struct RemoteSource {
  std::string source_id;
  std::string provider_family;
  std::string display_name;
  std::string normalized_base_url;
  std::string policy_profile;
  bool enabled = true;
  bool allow_local_network = false;
  SourceCapabilities capabilities;
  std::optional<std::string> last_probe_at;
};

// The columns read_remote_source_row expects, in its order.
inline constexpr std::string_view kRemoteSourceColumns =
    "source_id,provider_family,display_name,normalized_base_url,policy_profile,enabled,allow_local_network,"
    "capabilities_json,last_probe_at";

// One row of those nine columns. A capabilities text that cannot be read gives the fallback set;
// a column of another type throws db::DbError.
RemoteSource read_remote_source_row(const db::Statement& row);

// The record form (fields in declaration order) and the value form (keys in ascending order).
core::OrderedJson remote_source_to_json(const RemoteSource& source);
core::Json remote_source_to_value(const RemoteSource& source);

// NotFound "Remote source not found" (the id is matched exactly), or "Database error: {}".
// Blocking: callers run it on the blocking pool.
RemoteSource load_remote_source(const std::filesystem::path& data_dir, std::string_view source_id);
// The same on a connection the operation already holds.
RemoteSource load_remote_source(db::Connection& conn, std::string_view source_id);

}  // namespace tessara::online
