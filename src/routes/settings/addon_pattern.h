#pragma once
// The pattern every add-on settings member follows: GET answers its section over the defaults with
// the member's extra keys, POST saves the checked body and answers the whole section, install
// deploys the add-on's sources. All file and disk work runs on the blocking pool.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "routes/settings/routes.h"

namespace tessara::routes::settings {

// What the settings pages show of an add-on; an id outside the catalogue is neither.
struct AddonFacts {
  bool installed = false;
  bool running = false;
};
// Looks at the disk: call it on the blocking pool.
AddonFacts addon_facts(const core::AppState& state, std::string_view addon_id);

// Adds the member's keys to an object section (a section of another kind is answered as stored).
using SectionExtras = std::function<void(core::Json& section, const AddonFacts& facts)>;

// GET: the section over its defaults, with `extras` given the add-on's facts.
Reply get_addon_section(State state, std::string section, std::string addon_id, SectionExtras extras);
// POST after the member's checks: update_settings_section, answering its result.
boost::asio::awaitable<core::Json> save_addon_section(State state, std::string section, core::Json body);
// Refuses a body that is not a JSON object with 400 `refusal`.
void require_object(const core::Json& body, std::string_view refusal);

// Runs deploy_addon_sources for `addon_id`; its failure text becomes 500 `failure_format` ("... {}").
boost::asio::awaitable<void> deploy_addon(State state, std::string addon_id, std::string_view failure_format);
// {"addon_id", "message", "status": "installed"}.
core::Json install_answer(std::string_view addon_id, std::string_view message);

// A whole JSON number that fits 64 signed bits; nullopt for fractions, larger values, non-numbers.
std::optional<std::int64_t> json_int64(const core::Json& v);
// A JSON string value outside `accepted` gives 400 `format` filled with the value and the accepted
// values joined by ", "; values of other types pass.
void check_choice(const core::Json& body, std::string_view key, std::initializer_list<std::string_view> accepted,
                  std::string_view format);
// A JSON number becomes its floating-point value clamped to 0..1.
core::Json unit_clamped(const core::Json& number);

}  // namespace tessara::routes::settings
