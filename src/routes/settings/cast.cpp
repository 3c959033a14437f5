// GET and POST /api/settings/cast and the cast add-on's install.
#include <string>
#include <utility>

#include "routes/settings/addon_pattern.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::settings {

namespace {

constexpr const char* kCastSection = "cast";
constexpr const char* kCastAddonId = "cast";

}  // namespace

Reply get_cast_settings(State state, server::Request&) {
  auto extras = [](core::Json& section, const AddonFacts& facts) {
    section["installing"] = false;
    section["installed"] = facts.installed;
    section["running"] = facts.running;
    section["status"] = {{"installed", facts.installed}, {"running", facts.running}};
  };
  co_return co_await get_addon_section(std::move(state), kCastSection, kCastAddonId, extras);
}

// Nothing is checked but the shape: a whole-section replacement by a non-object would break the page.
Reply update_cast_settings(State state, server::Request& req) {
  core::Json body = server::read_json_any(req);
  require_object(body, "Cast settings must be an object");
  co_return answer(co_await save_addon_section(std::move(state), kCastSection, std::move(body)));
}

// Deploys every time, installed or not; starting the add-on is the page's next step.
Reply install_cast_addon(State state, server::Request&) {
  co_await deploy_addon(std::move(state), kCastAddonId, "Failed to install cast addon: {}");
  co_return answer(install_answer(kCastAddonId, "Cast addon installed successfully"));
}

}  // namespace tessara::routes::settings
