/*
 * Holds the steps the add-on settings routes share: reading and saving a section, deploying an
 * add-on's sources, and checking body values. The checks throw a 400 AppError and are meant to run
 * before save_addon_section, which does no checking itself. Jobs for the blocking pool own their
 * strings, by move or copy, so they do not depend on the caller's.
 */
#include "routes/settings/addon_pattern.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "addons/addon_catalog.h"
#include "addons/addon_install.h"
#include "addons/addon_manager.h"
#include "addons/addon_status.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "routes/settings/common.h"

namespace tessara::routes::settings {

// An unknown id or a missing manager gives both flags false instead of an error, so a settings
// page can still be answered.
AddonFacts addon_facts(const core::AppState& state, std::string_view addon_id) {
  const addons::AddonDescriptor* d = addons::find_addon(addon_id);
  if (!d || !state.addon_manager) return {};
  const addons::AddonStatus status = addons::addon_status(*state.addon_manager, *d);
  return {status.installed, status.status.kind == addons::AddonRunState::Kind::Running};
}

// An empty addon_id skips the disk lookup and leaves both facts false; an empty `extras` leaves
// the section as loaded. `extras` runs inside the job, on the blocking pool.
Reply get_addon_section(State state, std::string section, std::string addon_id, SectionExtras extras) {
  auto job = [state, section = std::move(section), addon_id = std::move(addon_id), extras = std::move(extras)] {
    const AddonFacts facts = addon_id.empty() ? AddonFacts{} : addon_facts(*state, addon_id);
    core::Json value = core::load_settings_section(data_dir_of(*state), section);
    if (value.is_object() && extras) extras(value, facts);
    return value;
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

boost::asio::awaitable<core::Json> save_addon_section(State state, std::string section, core::Json body) {
  auto job = [dir = data_dir_of(*state), section = std::move(section), body = std::move(body)] {
    return core::update_settings_section(dir, section, body);
  };
  co_return co_await core::run_blocking(std::move(job));
}

void require_object(const core::Json& body, std::string_view refusal) {
  if (!body.is_object()) throw core::AppError::bad_request(std::string(refusal));
}

// failure_format is only a view, and the coroutine reads it again after the await, so its text
// must outlive the call, as a string literal does.
boost::asio::awaitable<void> deploy_addon(State state, std::string addon_id, std::string_view failure_format) {
  if (!state->addon_manager) throw core::AppError::internal(fmt::format(fmt::runtime(failure_format), "add-ons are not available"));
  auto job = [manager = state->addon_manager, id = addon_id] { return addons::deploy_addon_sources(*manager, id); };
  const std::optional<std::string> failure = co_await core::run_blocking(std::move(job));
  if (failure) throw core::AppError::internal(fmt::format(fmt::runtime(failure_format), *failure));
}

core::Json install_answer(std::string_view addon_id, std::string_view message) {
  return {{"addon_id", addon_id}, {"message", message}, {"status", "installed"}};
}

// The unsigned test must come first, since is_number_integer also holds for unsigned values:
// 9223372036854775808 would otherwise turn negative instead of giving nullopt.
std::optional<std::int64_t> json_int64(const core::Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A missing key passes, which lets a body carry only some settings.
void check_choice(const core::Json& body, std::string_view key, std::initializer_list<std::string_view> accepted,
                  std::string_view format) {
  auto it = body.find(std::string(key));
  if (it == body.end() || !it->is_string()) return;
  const auto& value = it->get_ref<const std::string&>();
  if (std::find(accepted.begin(), accepted.end(), value) != accepted.end()) return;
  throw core::AppError::bad_request(fmt::format(fmt::runtime(format), value, fmt::join(accepted, ", ")));
}

core::Json unit_clamped(const core::Json& number) { return std::clamp(number.get<double>(), 0.0, 1.0); }

}  // namespace tessara::routes::settings
