// GET and POST /api/settings/svp: the frame-interpolation section with the add-on's state and the
// preset table the page offers.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "routes/settings/addon_pattern.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::settings {

namespace {

// Equal texts with separate roles: this one is the key in the settings, the next one the add-on's
// id. The helpers take them as two arguments.
constexpr const char* kSvpSection = "svp";
constexpr const char* kSvpAddonId = "svp";
// Both the check and its error message read this table, so a number added here is accepted and
// listed at once.
constexpr std::int64_t kShaders[] = {1, 2, 11, 13, 21, 23};
constexpr std::int64_t kMinFps = 15;
constexpr std::int64_t kMaxFps = 144;

// One row of the table sent to the page. The key becomes the JSON member name, so it must be
// unique: a repeated key would overwrite the earlier row.
struct Preset {
  const char* key;
  const char* name;
  const char* description;
};
constexpr Preset kPresets[] = {
    {"fast", "Fast", "Low quality, minimal GPU usage"},
    {"balanced", "Balanced", "Good quality/performance balance"},
    {"quality", "Quality", "High quality, more GPU usage"},
    {"max", "Maximum", "Best quality, maximum GPU usage"},
    {"animation", "Animation", "Optimized for animated content"},
    {"film", "Film", "Optimized for live-action film"},
};

}  // namespace

// Treats the two fields differently: an unlisted shader is refused, while a frame rate out of
// range is corrected in place. Other keys pass through unchanged.
core::Json validate_svp_update(core::Json body) {
  require_object(body, "SVP settings must be an object");
  // Fractions, integers beyond 64 signed bits and non-numbers are stored as sent.
  if (auto it = body.find("shader"); it != body.end()) {
    // When the value is no 64-bit integer, n is empty and the search is skipped. 13 is in the
    // table and passes; 12 is not and throws.
    if (auto n = json_int64(*it); n && std::find(std::begin(kShaders), std::end(kShaders), *n) == std::end(kShaders))
      throw core::AppError::bad_request(
          fmt::format("Invalid shader {}. Must be one of: {}", *n, fmt::join(kShaders, ", ")));
  }
  if (auto it = body.find("target_fps"); it != body.end()) {
    // Both ends are allowed values: 240 becomes 144, 5 becomes 15, and 60 stays 60.
    if (auto n = json_int64(*it)) *it = std::clamp(*n, kMinFps, kMaxFps);
  }
  return body;
}

// The extras callback adds what isn't a stored choice: the add-on's state, with ready simply
// following running, and the presets.
Reply get_svp_settings(State state, server::Request&) {
  auto extras = [](core::Json& section, const AddonFacts& facts) {
    section["status"] = {{"installed", facts.installed}, {"running", facts.running}, {"ready", facts.running}};
    core::Json presets = core::Json::object();
    // Gives an object keyed by preset, such as "fast": {"name": "Fast", ...}, not an array.
    for (const auto& p : kPresets) presets[p.key] = {{"name", p.name}, {"description", p.description}};
    section["presets"] = std::move(presets);
  };
  co_return co_await get_addon_section(std::move(state), kSvpSection, kSvpAddonId, extras);
}

Reply update_svp_settings(State state, server::Request& req) {
  // Validation comes before the save, so a refused shader never reaches the settings file.
  core::Json body = validate_svp_update(server::read_json_any(req));
  co_return answer(co_await save_addon_section(std::move(state), kSvpSection, std::move(body)));
}

}  // namespace tessara::routes::settings
