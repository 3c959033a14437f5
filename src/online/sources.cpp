/*
 * Turns database rows of remote sources into records and records into JSON, with one table of
 * names and member pointers driving both the reading and the writing of capabilities. The lookup
 * by id selects kRemoteSourceColumns and passes the row to a reader that takes columns by
 * position, so the column list and the reader must change together. Capability text is parsed
 * strictly; if that fails, the row still loads with the fallback set.
 */
#include "online/sources.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "core/app_error.h"
#include "online/online_db.h"

namespace tessara::online {
namespace {

using Flag = bool SourceCapabilities::*;
// The row order is part of the stored data: the array form is read by index, so entry 4 sets
// authenticate, and the ordered object is written in this sequence. With a twelfth row, existing
// texts of eleven flags would be rejected and their sources would load with the fallback set.
constexpr std::array<std::pair<std::string_view, Flag>, 11> kFlags = {{
    {"browse", &SourceCapabilities::browse},
    {"search", &SourceCapabilities::search},
    {"fetch_detail", &SourceCapabilities::fetch_detail},
    {"fetch_original", &SourceCapabilities::fetch_original},
    {"authenticate", &SourceCapabilities::authenticate},
    {"upload", &SourceCapabilities::upload},
    {"edit_metadata", &SourceCapabilities::edit_metadata},
    {"delete_remote", &SourceCapabilities::delete_remote},
    {"favorite", &SourceCapabilities::favorite},
    {"moderation_state", &SourceCapabilities::moderation_state},
    {"byte_ranges", &SourceCapabilities::byte_ranges},
}};

// J decides the key order: core::OrderedJson keeps the table's sequence, core::Json sorts the
// names.
template <class J>
J capabilities_object(const SourceCapabilities& caps) {
  J out = J::object();
  for (const auto& [name, flag] : kFlags) out[std::string(name)] = caps.*flag;
  return out;
}

template <class J>
J source_object(const RemoteSource& s) {
  J out = J::object();
  out["source_id"] = s.source_id;
  out["provider_family"] = s.provider_family;
  out["display_name"] = s.display_name;
  out["normalized_base_url"] = s.normalized_base_url;
  out["policy_profile"] = s.policy_profile;
  out["enabled"] = s.enabled;
  out["allow_local_network"] = s.allow_local_network;
  out["capabilities"] = capabilities_object<J>(s.capabilities);
  // Both branches are wrapped in J to give the conditional one type; a source without a probe time
  // gets an explicit null, not a missing key.
  out["last_probe_at"] = s.last_probe_at ? J(*s.last_probe_at) : J(nullptr);
  return out;
}

}  // namespace

std::optional<SourceCapabilities> family_default_capabilities(std::string_view family) {
  SourceCapabilities c = fallback_capabilities();
  if (family == kFamilyDanbooru) return c;
  if (family == kFamilyDidedurarive) {
    // Added to the five fallback flags this makes nine; upload and favorite stay false.
    c.authenticate = c.edit_metadata = c.delete_remote = c.moderation_state = true;
    return c;
  }
  return std::nullopt;
}

SourceCapabilities fallback_capabilities() {
  SourceCapabilities c;
  c.browse = c.search = c.fetch_detail = c.fetch_original = c.byte_ranges = true;
  return c;
}

SourceCapabilities read_source_capabilities(std::string_view text) {
  const core::StrictParse parsed = core::parse_strict(text);
  if (!parsed.value) throw std::invalid_argument(parsed.error);
  const core::Json& doc = *parsed.value;
  SourceCapabilities caps;
  if (doc.is_array()) {
    // The length is checked first so that doc[i] stays in range for every table row.
    if (doc.size() != kFlags.size()) throw std::invalid_argument("expected an array of 11 booleans");
    for (std::size_t i = 0; i < kFlags.size(); ++i) {
      if (!doc[i].is_boolean()) throw std::invalid_argument("expected a boolean");
      caps.*kFlags[i].second = doc[i].get<bool>();
    }
    return caps;
  }
  if (!doc.is_object()) throw std::invalid_argument("expected an object");
  for (const auto& [name, flag] : kFlags) {
    auto it = doc.find(std::string(name));
    // A missing key is an error and is not read as false; extra keys are never looked at.
    if (it == doc.end()) throw std::invalid_argument("missing field `" + std::string(name) + "`");
    if (!it->is_boolean()) throw std::invalid_argument("expected a boolean for `" + std::string(name) + "`");
    caps.*flag = it->get<bool>();
  }
  return caps;
}

std::string capabilities_text(const SourceCapabilities& caps) {
  return core::dump_compact(capabilities_object<core::OrderedJson>(caps));
}

core::Json capabilities_to_value(const SourceCapabilities& caps) { return capabilities_object<core::Json>(caps); }

RemoteSource read_remote_source_row(const db::Statement& row) {
  RemoteSource s;
  s.source_id = row.get<std::string>(0);
  s.provider_family = row.get<std::string>(1);
  s.display_name = row.get<std::string>(2);
  s.normalized_base_url = row.get<std::string>(3);
  s.policy_profile = row.get<std::string>(4);
  // Flags are stored as integers, and any non-zero value counts as true.
  s.enabled = row.get<std::int64_t>(5) != 0;
  s.allow_local_network = row.get<std::int64_t>(6) != 0;
  try {
    s.capabilities = read_source_capabilities(row.text_view(7));
  } catch (const std::invalid_argument&) {
    // Damage never fails a request: the next successful probe rewrites the text.
    s.capabilities = fallback_capabilities();
  }
  s.last_probe_at = row.get<std::optional<std::string>>(8);
  return s;
}

core::OrderedJson remote_source_to_json(const RemoteSource& source) {
  return source_object<core::OrderedJson>(source);
}

core::Json remote_source_to_value(const RemoteSource& source) { return source_object<core::Json>(source); }

RemoteSource load_remote_source(const std::filesystem::path& data_dir, std::string_view source_id) {
  auto conn = open_online_db(data_dir);
  return load_remote_source(conn, source_id);
}

RemoteSource load_remote_source(db::Connection& conn, std::string_view source_id) {
  // Only the constant column list is joined into the text; the id is bound, so the statement text
  // is the same for every id.
  auto st = conn.prepare_cached("SELECT " + std::string(kRemoteSourceColumns) +
                                " FROM remote_sources WHERE source_id=?1");
  st.bind(1, source_id);
  if (!st.step()) throw core::AppError::not_found("Remote source not found");
  return read_remote_source_row(st);
}

}  // namespace tessara::online
