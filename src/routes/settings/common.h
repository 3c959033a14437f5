#pragma once
// Small pieces every settings handler uses.
#include <filesystem>
#include <string_view>

#include "core/json.h"
#include "db/library.h"
#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::settings {

inline constexpr std::string_view kLogTarget = "tessara_lib::routes::settings";
inline constexpr std::string_view kNotObjectText = "Settings file is not a JSON object";

// settings.json lives in the primary library's root folder.
inline std::filesystem::path data_dir_of(const core::AppState& state) { return state.libraries->primary()->root; }

// The legacy place of the signing secret: never answered, and gone from the file at its next write.
inline constexpr const char* kLegacySecret = "jwt_secret";
inline core::Json without_legacy_secret(core::Json value) {
  if (value.is_object()) value.erase(kLegacySecret);
  return value;
}

inline server::Response answer(const core::Json& body) { return server::json_response(200, core::dump_compact(body)); }

}  // namespace tessara::routes::settings
