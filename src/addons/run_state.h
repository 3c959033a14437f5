#pragma once
// Keeping an add-on's run state in step with its sidecar process, and the shared forms of a run
// state: equality and the debug text used in task messages.
#include <string>
#include <string_view>

#include "addons/addon_manager.h"

namespace tessara::addons {

// A running add-on whose child has ended becomes
// error "Addon '{id}' exited ({status}). Start the add-on again.". Never waits: when another
// operation holds the child's handle, the recorded state stands. The persisted enabled flag is
// left as it is, so the next start-up resume starts a crashed add-on again.
void refresh_addon_run_state(AddonManager& manager, std::string_view id);

// Same state; two error states only with equal messages.
bool run_states_equal(const AddonRunState& a, const AddonRunState& b);

// `Running`, `NotInstalled`, ..., `Error("message")` with the message escaped.
std::string run_state_debug(const AddonRunState& state);

}  // namespace tessara::addons
