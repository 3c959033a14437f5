// GET and POST /api/settings/whisper and the subtitle add-on's install.
#include <string>
#include <utility>

#include "core/runtime.h"
#include "routes/settings/addon_pattern.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::settings {

namespace {

constexpr const char* kWhisperSection = "whisper";
constexpr const char* kWhisperAddonId = "whisper-subtitles";

}  // namespace

// Checks the shape first, since the lookups below need an object, and returns the body for saving.
core::Json validate_whisper_update(core::Json body) {
  require_object(body, "Whisper settings must be an object");
  check_choice(body, "model_size", {"tiny", "base", "small", "medium", "large-v2", "large-v3"},
               "Invalid model_size '{}'. Must be one of: {}");
  check_choice(body, "task", {"transcribe", "translate"}, "Invalid task '{}'. Must be one of: {}");
  check_choice(body, "device", {"cpu", "cuda", "auto"}, "Invalid device '{}'. Must be one of: {}");
  check_choice(body, "compute_type", {"float16", "float32", "int8", "int8_float16", "auto"},
               "Invalid compute_type '{}'. Must be one of: {}");
  // Only numbers go through the clamp; a temperature of another type is left as sent.
  if (auto it = body.find("temperature"); it != body.end() && it->is_number()) *it = unit_clamped(*it);
  return body;
}

// The lambda adds the add-on's state to the section that get_addon_section answers with.
Reply get_whisper_settings(State state, server::Request&) {
  auto extras = [](core::Json& section, const AddonFacts& facts) {
    // The last flag repeats the installed fact and is not a separate check of the Python package.
    section["status"] = {
        {"installed", facts.installed}, {"running", facts.running}, {"faster_whisper_installed", facts.installed}};
  };
  co_return co_await get_addon_section(std::move(state), kWhisperSection, kWhisperAddonId, extras);
}

Reply update_whisper_settings(State state, server::Request& req) {
  // Validation throws before anything is saved, so a refused update changes nothing.
  core::Json body = validate_whisper_update(server::read_json_any(req));
  co_return answer(co_await save_addon_section(std::move(state), kWhisperSection, std::move(body)));
}

// Asking again is harmless: an installed add-on is reported with the same kind of answer and not
// deployed a second time.
Reply install_whisper_addon(State state, server::Request&) {
  auto look = [state] { return addon_facts(*state, kWhisperAddonId); };
  if ((co_await core::run_blocking(std::move(look))).installed)
    co_return answer(install_answer(kWhisperAddonId, "Whisper addon is already installed"));
  // The success answer is reached only when the deployment has finished without throwing.
  co_await deploy_addon(state, kWhisperAddonId, "Failed to install whisper addon: {}");
  co_return answer(install_answer(kWhisperAddonId, "Whisper addon installed successfully"));
}

}  // namespace tessara::routes::settings
