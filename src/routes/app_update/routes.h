#pragma once
// The /api/app-update routes: the companion Android app asks whether a newer version exists and
// downloads the package a user placed in the "updates" folder beside the data folder (or beside
// the program).
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::app_update {

inline constexpr std::string_view kAppVersion = "2.1.0";

struct AppUpdateOptions {
  // The folder of the running program, the second place searched; none when unknown.
  std::optional<std::filesystem::path> executable_dir;
};

// Registers the routes on the "/api/app-update" group.
void register_app_update_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                                AppUpdateOptions options);

// The package to offer: "BrindleHub.apk", then "Tessara.apk", in "<data dir>/../updates", then in
// the program's folder. Only a regular file counts; when none exists the first candidate is answered.
// None when the data folder has no parent.
std::optional<std::filesystem::path> find_update_apk(const std::filesystem::path& data_dir,
                                                     const std::optional<std::filesystem::path>& executable_dir);

// True when `version` is a lower semantic version than this program's, or is not one.
bool update_available_for(std::string_view version);

}  // namespace tessara::routes::app_update
