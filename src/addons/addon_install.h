#pragma once
// Installing, repairing and uninstalling add-ons, and the guard that lets one state change per
// add-on run at a time. Every operation returning an optional text answers nullopt on success and
// the failure text otherwise. The install, repair and uninstall jobs block (child processes, file
// work): callers run them on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "addons/addon_manager.h"

namespace tessara::addons {

// The 19 bytes of a built-in add-on's installed.json.
inline constexpr std::string_view kInstallMarkerContent = "{\"installed\":true}\n";

// Marks the add-on repairing unless a change is already under way. Answers whether it was running,
// or the refusal text. Never suspends.
std::variant<bool, std::string> begin_addon_state_change(AddonManager& manager, std::string_view id);

// A Python add-on gets an interpreter, its environment (built beside `venv` and renamed into
// place once its packages are in), its packages and sources; a built-in one its marker. A failed
// install of an add-on that was not installed removes the add-on folder when it holds nothing but
// the pip locks the install wrote.
std::optional<std::string> deploy_addon_sources(AddonManager& manager, std::string_view id);
// After a failed install of an add-on that was not installed before it: whether nothing of the
// add-on is left on disk (no add-on folder). Such an add-on reads "not installed" again rather than
// as a broken installation. Blocking.
bool failed_install_left_nothing(const AddonManager& manager, std::string_view id);
// Reinstalls an installed Python add-on's packages and sources; a missing environment is a full
// install.
std::optional<std::string> repair_addon(AddonManager& manager, std::string_view id);
// Removes <data>/addons/<id> (and for the restoration add-on its stale staging and backup folders).
std::optional<std::string> uninstall_addon(AddonManager& manager, std::string_view id);
// Removes every ".lada-staging-*" and ".lada-backup-*" entry of the add-ons folder.
std::optional<std::string> remove_stale_lada_install_data(const std::filesystem::path& addons_dir);

}  // namespace tessara::addons
