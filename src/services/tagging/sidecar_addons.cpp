/*
 * Forwards add-on queries to the callbacks wired into the application state, with fixed answers
 * when there are none.
 */
#include "services/tagging/sidecar_addons.h"

#include "core/app_state.h"

namespace tessara::services {

SidecarAddonStatus sidecar_addon_status(const core::AppState& state, std::string_view id) {
  // The callback is tested as well as its holder, because calling an empty std::function throws.
  if (!state.sidecar_addons || !state.sidecar_addons->status) return {};
  return state.sidecar_addons->status(id);
}

std::optional<std::string> sidecar_addon_base_url(const core::AppState& state, std::string_view id) {
  if (!state.sidecar_addons || !state.sidecar_addons->base_url) return std::nullopt;
  return state.sidecar_addons->base_url(id);
}

}  // namespace tessara::services
