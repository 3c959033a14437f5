#include "addons/run_state.h"

#include <fmt/core.h>

namespace tessara::addons {

void refresh_addon_run_state(AddonManager& manager, std::string_view id) {
  // The table lock is held only for the look-ups, never while the child is asked.
  auto entry = manager.entry(id);
  if (!entry || entry->state.kind != AddonRunState::Kind::Running || !entry->process) return;
  std::shared_ptr<AddonProcess> process = entry->process;

  std::optional<platform::ExitStatus> exited;
  {
    auto guard = process->lock.try_lock();
    if (!guard.owns_lock()) return;  // a stop or start is using the child: it decides
    try {
      exited = process->child.try_wait();
    } catch (const std::exception&) {
      return;
    }
  }
  if (!exited) return;

  // A stop or restart that happened meanwhile wins: change only the very same running child.
  const std::string message = fmt::format("Addon '{}' exited ({}). Start the add-on again.", id, exited->text());
  manager.update_entry(id, [&](AddonRunEntry& e) {
    if (e.state.kind != AddonRunState::Kind::Running || e.process != process) return;
    e.process.reset();
    e.state = AddonRunState::error(message);
  });
}

bool run_states_equal(const AddonRunState& a, const AddonRunState& b) {
  if (a.kind != b.kind) return false;
  return a.kind != AddonRunState::Kind::Error || a.message == b.message;
}

std::string run_state_debug(const AddonRunState& state) {
  using K = AddonRunState::Kind;
  switch (state.kind) {
    case K::NotInstalled: return "NotInstalled";
    case K::Installed: return "Installed";
    case K::Starting: return "Starting";
    case K::Stopping: return "Stopping";
    case K::Repairing: return "Repairing";
    case K::Running: return "Running";
    case K::Stopped: return "Stopped";
    case K::Error: break;
  }
  std::string out = "Error(\"";
  for (char c : state.message) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace tessara::addons
