#pragma once
// The `network` section of settings.json: its seven keys over their defaults, merged one level
// deep with whatever else the stored section holds, and the update of the network settings page.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tessara::services::network {

// The accepted values of `auth_required_level`, in the order the refusal lists them.
inline constexpr std::array<std::string_view, 4> kAuthLevels = {"none", "public", "local_network", "always"};

// The seven keys with their defaults.
core::Json network_defaults();

// The defaults with every key of the stored section put over them (one level deep: a stored value
// replaces its default whole). A section or file of any other shape leaves the defaults alone.
core::Json network_config_with_defaults(const std::filesystem::path& data_dir);

// The fields of an update; an absent one leaves its key as it is.
struct NetworkConfigUpdate {
  std::optional<bool> local_network_enabled;
  std::optional<bool> public_network_enabled;
  std::optional<std::uint16_t> local_port;
  std::optional<std::uint16_t> public_port;
  std::optional<std::string> auth_required_level;
  std::optional<bool> upnp_enabled;
  std::optional<bool> allow_settings_local_network;
};

// Merges the update into the stored section (materialising every default) and writes the file
// under the settings lock, all in one read-change-write; returns the section as written.
// Throws AppError: bad request "Invalid auth_required_level: ..." (nothing read or written),
// internal "Settings file is not a JSON object" (nothing written), internal "IO error: ...".
core::Json update_network_config(const std::filesystem::path& data_dir, const NetworkConfigUpdate& update);

// The stored value is the JSON boolean true; any other value counts as false.
bool is_json_true(const core::Json& section, std::string_view key);

}  // namespace tessara::services::network
