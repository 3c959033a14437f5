// GET and POST /api/settings/auto-tagger. The tagger reads its settings only when its sidecar
// starts, so a save restarts a running tagger inside the request.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "addons/addon_lifecycle.h"
#include "addons/addon_manager.h"
#include "core/app_error.h"
#include "routes/settings/addon_pattern.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::settings {

namespace {

constexpr const char* kAutoTaggerSection = "auto_tagger";
constexpr const char* kAutoTaggerAddonId = "auto-tagger";

}  // namespace

// Takes the body by value and returns it with thresholds clamped, so callers must save the
// returned value, not their own.
core::Json validate_auto_tagger_update(core::Json body) {
  require_object(body, "Auto Tagger settings must be an object");
  check_choice(body, "model", {"vit-v3", "eva02-large-v3", "swinv2-v3"},
               "Invalid Auto Tagger model '{}'. Must be one of: {}");
  check_choice(body, "device", {"auto", "cuda", "cpu"}, "Invalid Auto Tagger device '{}'. Must be one of: {}");
  // An absent threshold is skipped, a null or string is refused, and a number out of range is
  // pulled in: 1.4 is saved as 1.0.
  for (const char* key : {"general_threshold", "character_threshold"}) {
    auto it = body.find(key);
    if (it == body.end()) continue;
    if (!it->is_number()) throw core::AppError::bad_request(std::string(key) + " must be a number");
    *it = unit_clamped(*it);
  }
  return body;
}

// The empty id and extras ask for the plain section, without add-on facts.
Reply get_auto_tagger_settings(State state, server::Request&) {
  co_return co_await get_addon_section(std::move(state), kAutoTaggerSection, {}, {});
}

Reply update_auto_tagger_settings(State state, server::Request& req) {
  core::Json body = validate_auto_tagger_update(server::read_json_any(req));
  // Noted before the save, so that a tagger that was not running is not started by it. Without a
  // manager this is false.
  const bool was_running = state->addon_manager &&
                           addons::addon_status_by_id(*state->addon_manager, kAutoTaggerAddonId).kind ==
                               addons::AddonRunState::Kind::Running;
  // state is copied here, not moved, because the restart below still needs it.
  core::Json saved = co_await save_addon_section(state, kAutoTaggerSection, std::move(body));
  if (was_running) {
    // The settings stay saved whatever the restart does.
    std::optional<std::string> failure;
    // The stop must finish before the start; if it throws, the start is skipped and its text
    // becomes the 500 answer.
    try {
      co_await addons::stop_addon(*state->addon_manager, kAutoTaggerAddonId, false);
      co_await addons::start_addon_sidecar(*state->addon_manager, kAutoTaggerAddonId);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) throw core::AppError::internal(*failure);
  }
  co_return answer(saved);
}

}  // namespace tessara::routes::settings
