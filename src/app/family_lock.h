#pragma once
// Whether family mode starts locked: settings.json's family_mode.enabled (a JSON true; anything else
// is false) and family_mode.auto_lock_on_start (a JSON boolean; anything else counts as true).
#include <filesystem>

#include "core/json.h"

namespace tessara::app {

// From an already parsed settings value (any JSON value).
bool family_locked_from_settings(const core::Json& settings);
// Reads <data_dir>/settings.json; a missing, unreadable or unparsable file leaves the lock off.
bool read_family_locked(const std::filesystem::path& data_dir);

}  // namespace tessara::app
