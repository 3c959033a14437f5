#pragma once
// What the tagging work needs to know about its two sidecar add-ons: whether one runs (with the
// state's debug text for messages) and its base URL. The add-on manager sits beside the services,
// so the application fills this in from it; tests put fakes here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

inline constexpr std::string_view kAutoTaggerAddonId = "auto-tagger";
inline constexpr std::string_view kAgeDetectorAddonId = "age-detector";

struct SidecarAddonStatus {
  bool running = false;
  // `Running`, `Stopped`, `Error("...")`, ...
  std::string debug = "NotInstalled";
};

struct SidecarAddons {
  std::function<SidecarAddonStatus(std::string_view id)> status;
  std::function<std::optional<std::string>(std::string_view id)> base_url;
};

// The state's add-ons, or NotInstalled without a URL when none are wired in.
SidecarAddonStatus sidecar_addon_status(const core::AppState& state, std::string_view id);
std::optional<std::string> sidecar_addon_base_url(const core::AppState& state, std::string_view id);

}  // namespace tessara::services
