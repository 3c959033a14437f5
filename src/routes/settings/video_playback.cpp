// GET and POST /api/settings/video-playback, with the migration of the legacy native player switch.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <limits>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "routes/settings/addon_pattern.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::settings {

namespace {

constexpr const char* kVideoPlaybackSection = "video_playback";
constexpr const char* kMode = "desktop_player_mode";
constexpr const char* kLegacySwitch = "native_video_enabled";
constexpr std::string_view kModes[] = {"react", "native", "native_svp"};
constexpr std::int64_t kMinDelay = 1;
constexpr std::int64_t kMaxDelay = 30;

// The comparison is exact, so "Native" is not a mode.
bool is_mode(const core::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (auto m : kModes)
    if (s == m) return true;
  return false;
}

}  // namespace

// Takes the body by value and returns it changed: the delay is clamped and the legacy switch is
// replaced by a mode. Keys not named here pass through as sent.
core::Json validate_video_playback_update(core::Json body) {
  if (!body.is_object()) throw core::AppError::bad_request("video playback update must be an object");
  if (auto it = body.find("auto_advance_delay"); it != body.end()) {
    // Whole numbers that fit 64 signed bits are clamped; anything else is kept as sent.
    if (auto n = json_int64(*it)) *it = std::clamp(*n, kMinDelay, kMaxDelay);
  }
  if (auto it = body.find(kMode); it != body.end()) {
    if (!it->is_string()) throw core::AppError::bad_request("desktop_player_mode must be a string");
    if (!is_mode(*it)) throw core::AppError::bad_request("desktop_player_mode must be one of: react, native, native_svp");
  }
  // A mode in the same body wins over the switch, which is removed either way and so is not stored
  // again.
  if (auto it = body.find(kLegacySwitch); it != body.end()) {
    if (!it->is_boolean()) throw core::AppError::bad_request("native_video_enabled must be a boolean");
    // Read before the erase, which makes the iterator invalid.
    const bool native = it->get<bool>();
    body.erase(it);
    if (!body.contains(kMode)) body[kMode] = native ? "native" : "react";
  }
  for (const char* key : {"native_video_force_copy", "native_video_diagnostics"}) {
    if (auto it = body.find(key); it != body.end() && !it->is_boolean())
      throw core::AppError::bad_request(std::string(key) + " must be a boolean");
  }
  return body;
}

// Brings the stored section to one valid mode without the legacy switch and returns that mode.
// Running it again on a migrated file writes nothing. It returns "react" when the settings or the
// section are not objects.
std::string migrate_desktop_player_mode(const std::filesystem::path& data_dir) {
  std::string result = "react";
  auto change = [&](core::Json& stored) {
    if (!stored.is_object()) return false;
    bool svp = false;
    if (auto s = stored.find("svp"); s != stored.end() && s->is_object()) {
      if (auto e = s->find("enabled"); e != s->end() && e->is_boolean()) svp = e->get<bool>();
    }
    if (!stored.contains(kVideoPlaybackSection)) stored[kVideoPlaybackSection] = core::Json::object();
    core::Json& section = stored[kVideoPlaybackSection];
    if (!section.is_object()) return false;
    std::string mode;
    auto current = section.find(kMode);
    // A valid stored mode is kept whatever the legacy switch says.
    if (current != section.end() && is_mode(*current)) {
      mode = current->get<std::string>();
    } else {
      auto legacy = section.find(kLegacySwitch);
      const bool native = legacy != section.end() && legacy->is_boolean() && legacy->get<bool>();
      // The switch on gives "native_svp" if the svp section is enabled, else "native". A switch
      // that is off, missing or not a boolean gives "react".
      mode = native ? (svp ? "native_svp" : "native") : "react";
    }
    // Worked out before the next two lines change the section; afterwards the mode would always
    // match and the switch would be gone.
    const bool write = current == section.end() || *current != mode || section.contains(kLegacySwitch);
    section[kMode] = mode;
    section.erase(kLegacySwitch);
    result = mode;
    // This key goes only along with a migration that is written anyway; its presence alone does
    // not cause a write.
    if (write) stored.erase(kLegacySecret);
    return write;
  };
  try {
    core::update_settings_file(data_dir, change);
  } catch (const std::exception& e) {
    core::log::warn(kLogTarget, "Failed to persist desktop player migration: {}", e.what());
  }
  return result;
}

Reply get_video_playback(State state, server::Request&) {
  auto job = [dir = data_dir_of(*state)] {
    // Runs before the load in the same job, so the answer shows the migrated section.
    migrate_desktop_player_mode(dir);
    return core::load_settings_section(dir, kVideoPlaybackSection);
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply update_video_playback(State state, server::Request& req) {
  // Validated before the job starts, so a refused update leaves the file untouched, migration
  // included.
  core::Json patch = validate_video_playback_update(server::read_json_any(req));
  auto job = [dir = data_dir_of(*state), patch = std::move(patch)] {
    migrate_desktop_player_mode(dir);
    return core::update_settings_section(dir, kVideoPlaybackSection, patch);
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

}  // namespace tessara::routes::settings
