// GET and POST /api/settings: the whole tree over its defaults; updates are deep merges.
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/access_scope.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"

namespace tessara::routes::settings {

core::Json settings_with_defaults(const core::Json& stored) {
  return core::deep_merge_json(core::default_settings(), stored);
}

Reply get_settings(State state, server::Request&) {
  auto job = [dir = data_dir_of(*state)] {
    return without_legacy_secret(settings_with_defaults(core::read_settings_or_empty(dir)));
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply update_settings(State state, server::Request& req) {
  core::Json body = server::read_json_any(req);
  // Merged, anything but an object would replace the whole file.
  if (!body.is_object()) throw core::AppError::bad_request("settings update must be an object");
  // Family mode (its PIN hash above all) is configured from this machine only.
  if (body.contains("family_mode") && server::access_scope_for_ip(req.peer.ip) != server::kScopeLocalhost)
    throw core::AppError::forbidden(std::string(server::kFamilyModeHostOnly));
  body.erase(kLegacySecret);
  auto job = [dir = data_dir_of(*state), body = std::move(body)] {
    core::Json merged;
    auto change = [&](core::Json& stored) {
      stored = without_legacy_secret(core::deep_merge_json(stored, body));
      merged = stored;
      return true;
    };
    try {
      core::update_settings_file(dir, change);
    } catch (const std::system_error& e) {
      throw core::app_error_from_io(e.code());
    }
    return without_legacy_secret(settings_with_defaults(merged));
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

}  // namespace tessara::routes::settings
