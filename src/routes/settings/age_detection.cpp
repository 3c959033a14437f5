// The age-detection add-on's settings routes: its status, the stored switch, and its install. The
// switch is only stored and reported; it starts and stops nothing.
#include <utility>

#include "core/runtime.h"
#include "core/settings.h"
#include "routes/settings/addon_pattern.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::settings {

namespace {

constexpr const char* kAgeDetectionSection = "age_detection";
constexpr const char* kAgeDetectionAddonId = "age-detector";

struct AgeDetectionToggle {
  bool enabled = false;
  static constexpr auto schema() {
    return server::record("AgeDetectionToggle", server::field("enabled", &AgeDetectionToggle::enabled));
  }
};

// The section's "enabled" when it is a JSON boolean, false otherwise.
bool enabled_flag(const core::Json& section) {
  if (!section.is_object()) return false;
  auto it = section.find("enabled");
  return it != section.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Reply age_detection_status(State state, server::Request&) {
  auto job = [state] {
    const AddonFacts facts = addon_facts(*state, kAgeDetectionAddonId);
    bool enabled = false;
    try {
      enabled = enabled_flag(core::load_settings_section(data_dir_of(*state), kAgeDetectionSection));
    } catch (const std::exception&) {
      // An unreadable section reads as off.
    }
    return core::Json{{"dependencies", core::Json::object()},
                      {"enabled", enabled},
                      {"installed", facts.installed},
                      {"installing", false},
                      {"running", facts.running}};
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply toggle_age_detection(State state, server::Request& req) {
  const auto toggle = server::read_json<AgeDetectionToggle>(req);
  core::Json patch = {{"enabled", toggle.enabled}};
  const core::Json saved = co_await save_addon_section(std::move(state), kAgeDetectionSection, std::move(patch));
  co_return answer({{"enabled", enabled_flag(saved)}, {"success", true}});
}

Reply install_age_detection_addon(State state, server::Request&) {
  co_await deploy_addon(std::move(state), kAgeDetectionAddonId, "Failed to install age-detection addon: {}");
  co_return answer(install_answer(kAgeDetectionAddonId, "Age detection addon installed successfully"));
}

}  // namespace tessara::routes::settings
