#pragma once
// The fixed list of every add-on the system knows. Nothing is added at run time: an id outside
// this list does not exist for the manager, the routes or the start-up resume.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessara::addons {

enum class AddonRuntime { Sidecar, Builtin };
enum class AddonInstallation { PythonVenv, ManagedBundle, Builtin };

struct AddonDescriptor {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> python_packages;
  std::optional<std::uint16_t> port;
  AddonRuntime runtime;
  AddonInstallation installation;
};

// The nine descriptors in catalogue order; built once, read-only.
std::span<const AddonDescriptor> addon_catalog();
// Exact, case-sensitive id match; nullptr when there is none.
const AddonDescriptor* find_addon(std::string_view id);

inline constexpr std::string_view kLadaId = "lada";

}  // namespace tessara::addons
