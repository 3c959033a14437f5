/*
 * Reads and updates the `network` section of the settings file. Reader and updater both go through
 * merged_over_defaults, so they agree on what a missing or malformed section means. An update is
 * validated first, then merged, changed and stored inside one callback of update_settings_file,
 * and the merged section is handed back to the caller.
 */
#include "services/network/network_config.h"

#include <system_error>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/settings.h"

namespace tessara::services::network {

namespace {

// One level deep: each stored key replaces or joins the defaults, whatever its value.
core::Json merged_over_defaults(const core::Json& settings) {
  core::Json merged = network_defaults();
  if (!settings.is_object()) return merged;
  auto section = settings.find("network");
  if (section == settings.end() || !section->is_object()) return merged;
  // A stored {"local_port": 9000, "x": 1} changes the port, adds "x" and leaves the other six
  // defaults. A stored null replaces its default as well, so readers still have to check a value's
  // type.
  for (auto it = section->begin(); it != section->end(); ++it) merged[it.key()] = it.value();
  return merged;
}

// The match is exact and case-sensitive: "always" passes, "Always" is refused.
void check_auth_level(const std::string& level) {
  for (auto word : kAuthLevels)
    if (level == word) return;
  throw core::AppError::bad_request(fmt::format("Invalid auth_required_level: {}. Must be one of: {}", level,
                                                fmt::join(kAuthLevels, ", ")));
}

}  // namespace

core::Json network_defaults() {
  // The ports are unsigned literals, like the casts in update_network_config, so default and
  // updated ports have the same JSON number type.
  return core::Json{{"allow_settings_local_network", false},
                    {"auth_required_level", "local_network"},
                    {"local_network_enabled", false},
                    {"local_port", 8790u},
                    {"public_network_enabled", false},
                    {"public_port", 8791u},
                    {"upnp_enabled", false}};
}

core::Json network_config_with_defaults(const std::filesystem::path& data_dir) {
  return merged_over_defaults(core::read_settings_or_empty(data_dir));
}

bool is_json_true(const core::Json& section, std::string_view key) {
  auto it = section.find(std::string(key));
  // The type is tested before get<bool>, which throws on a value that is not a boolean.
  return it != section.end() && it->is_boolean() && it->get<bool>();
}

core::Json update_network_config(const std::filesystem::path& data_dir, const NetworkConfigUpdate& update) {
  // The level is checked before the file is touched, so a refused update reads and writes nothing.
  if (update.auth_required_level) check_auth_level(*update.auth_required_level);

  // Filled by the callback through its reference capture, which is how the merged section gets out
  // to the caller.
  core::Json written;
  auto change = [&](core::Json& settings) {
    // Stricter than the reader, which falls back to defaults: here going on would mean replacing
    // content of an unexpected shape.
    if (!settings.is_object()) throw core::AppError::internal("Settings file is not a JSON object");
    core::Json merged = merged_over_defaults(settings);
    if (update.local_network_enabled) merged["local_network_enabled"] = *update.local_network_enabled;
    if (update.public_network_enabled) merged["public_network_enabled"] = *update.public_network_enabled;
    if (update.local_port) merged["local_port"] = static_cast<unsigned>(*update.local_port);
    if (update.public_port) merged["public_port"] = static_cast<unsigned>(*update.public_port);
    if (update.auth_required_level) merged["auth_required_level"] = *update.auth_required_level;
    if (update.upnp_enabled) merged["upnp_enabled"] = *update.upnp_enabled;
    if (update.allow_settings_local_network)
      merged["allow_settings_local_network"] = *update.allow_settings_local_network;
    // Copied here and moved on the next line; in the opposite order the settings would receive a
    // moved-from value.
    settings["network"] = merged;
    written = std::move(merged);
    return true;
  };
  try {
    core::update_settings_file(data_dir, change);
  } catch (const std::system_error& e) {
    throw core::app_error_from_io(e.code());
  }
  return written;
}

}  // namespace tessara::services::network
