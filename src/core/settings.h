#pragma once
// settings.json in the data directory: sections read merged over their defaults, updated under one
// process-wide lock (read-change-write), written pretty through write_file_atomic.
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/json.h"

namespace tessara::core {

// The nine sections with their built-in defaults.
Json default_settings();
// base and overlay merged: objects key by key, anything else replaced by the overlay.
Json deep_merge_json(const Json& base, const Json& overlay);

// The parsed file; a missing, unreadable or unparsable file gives an empty object.
Json read_settings_or_empty(const std::filesystem::path& data_dir);
// One section with its defaults filled in ("lada" has none: an empty object when absent).
Json load_settings_section(const std::filesystem::path& data_dir, std::string_view section);
// Merges `patch` into the stored section, writes the file, returns the section over its defaults.
// Throws AppError::internal("Settings file is not a JSON object") when the file holds another kind
// of JSON value, AppError::internal("IO error: ...") when the file cannot be read or written.
Json update_settings_section(const std::filesystem::path& data_dir, std::string_view section, const Json& patch);
// Writes the whole file (dropping the legacy top-level "jwt_secret") under the settings lock; an
// unparsable file is set aside first, an unreadable one refused. Throws std::system_error.
void write_settings_object(const std::filesystem::path& data_dir, const Json& value);

// Read-change-write of the whole file under the settings lock. `change` gets the current value
// (empty object when missing or unparsable; an unparsable file is first set aside as
// settings.json.unreadable-<stamp>) and returns true when the file must be written.
// The legacy "jwt_secret" is kept unless `change` removes it. A file that exists but cannot be
// read throws and is never overwritten. `change` runs under the
// lock: it must not call the writers of this file again. Exceptions from it pass through unchanged
// and nothing is written.
void update_settings_file(const std::filesystem::path& data_dir, const std::function<bool(Json&)>& change);

}  // namespace tessara::core
