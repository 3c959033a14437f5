// /api/settings/family-mode: the server-wide content lock, its settings section and its PIN.
#include <optional>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/events.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/access_scope.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/accounts/secret_hash.h"

namespace tessara::routes::settings {

namespace {

// Every load and update below uses this one name, so the hash that configure_family_mode writes is
// the one the unlock and lock handlers look up.
constexpr const char* kFamilyModeSection = "family_mode";
// Counted in characters as char_count sees them, not in bytes. The refusal text in
// configure_family_mode spells the number out, so the two must change together.
constexpr std::size_t kMinPinChars = 4;

// Optional fields keep "not sent" apart from a sent false: configure_family_mode copies just the
// present ones into its patch.
struct FamilyModeConfigure {
  std::optional<bool> enabled;
  std::optional<std::string> pin;
  std::optional<bool> auto_lock_on_start;

  static constexpr auto schema() {
    using server::field;
    return server::record("FamilyModeConfigure", field("enabled", &FamilyModeConfigure::enabled),
                          field("pin", &FamilyModeConfigure::pin),
                          field("auto_lock_on_start", &FamilyModeConfigure::auto_lock_on_start));
  }
};

struct FamilyModeUnlock {
  std::string pin;

  static constexpr auto schema() {
    return server::record("FamilyModeUnlock", server::field("pin", &FamilyModeUnlock::pin));
  }
};

// Unicode characters of a UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking the top two bits leaves 0x80. For "é123"
  // the bytes are C3 A9 31 32 33: A9 is skipped, the other four count, and the PIN is long enough
  // at 4.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The flag changes first, then every event stream hears of it.
void set_lock(core::AppState& state, bool locked) {
  // The flag lives in the AppState and not in the settings section, so locking and unlocking write
  // no file. Relaxed order keeps the store atomic but orders no other memory around it; don't use
  // the flag to publish other data.
  state.family_locked.store(locked, std::memory_order_relaxed);
  core::emit_event(state.events->library_events, "family_mode", core::Json{{"is_locked", locked}});
}

// The result of the blocking job in unlock_family_mode. The handler turns it into a reply or an
// error afterwards, and of the two refusals just Wrong counts as a failed attempt.
enum class PinCheck { NoPin, Wrong, Right };

}  // namespace

// Joins two sources: the lock comes from memory, the other three values from the stored section.
// The hash itself is reduced to has_pin.
Reply get_family_mode(State state, server::Request&) {
  const bool locked = state->family_locked.load(std::memory_order_relaxed);
  // The folder is copied into the job, so the file read needs nothing from the AppState while it
  // runs.
  auto job = [dir = data_dir_of(*state)] { return core::load_settings_section(dir, kFamilyModeSection); };
  const core::Json section = co_await core::run_blocking(std::move(job));
  // These values stand for a missing key and for one of the wrong type. A section of {"enabled":
  // "yes"} answers enabled false, auto_lock_on_start true and has_pin false.
  bool auto_lock = true, enabled = false, has_pin = false;
  if (section.is_object()) {
    if (auto it = section.find("auto_lock_on_start"); it != section.end() && it->is_boolean()) auto_lock = it->get<bool>();
    if (auto it = section.find("enabled"); it != section.end() && it->is_boolean()) enabled = it->get<bool>();
    if (auto it = section.find("pin_hash"); it != section.end() && it->is_string()) has_pin = !it->get_ref<const std::string&>().empty();
  }
  co_return answer(
      core::Json{{"auto_lock_on_start", auto_lock}, {"enabled", enabled}, {"has_pin", has_pin}, {"is_locked", locked}});
}

Reply configure_family_mode(State state, server::Request& req) {
  const auto body = server::read_json<FamilyModeConfigure>(req);
  if (server::access_scope_for_ip(req.peer.ip) != server::kScopeLocalhost)
    throw core::AppError::forbidden(std::string(server::kFamilyModeHostOnly));
  // Starts empty and gains a key per field sent: {"enabled": false} makes a patch with that single
  // key and no pin_hash.
  core::Json patch = core::Json::object();
  if (body.enabled) patch["enabled"] = *body.enabled;
  if (body.auto_lock_on_start) patch["auto_lock_on_start"] = *body.auto_lock_on_start;
  if (body.pin) {
    // Checked before anything is written: a refused PIN leaves the file as it was.
    if (char_count(*body.pin) < kMinPinChars) throw core::AppError::bad_request("PIN must be at least 4 characters");
    // Hashing is slow on purpose, so it runs as a blocking job of its own. The patch receives the
    // finished hash, not the PIN.
    auto hash_job = [pin = *body.pin] { return services::hash_secret(pin, services::SecretKind::Pin); };
    patch["pin_hash"] = co_await core::run_blocking(std::move(hash_job));
  }
  auto job = [dir = data_dir_of(*state), patch = std::move(patch)] {
    return core::update_settings_section(dir, kFamilyModeSection, patch);
  };
  core::Json section = co_await core::run_blocking(std::move(job));
  // Runs after the write, so a failed save leaves the lock as it was. Switching the mode off has
  // to lift the lock too; a body without enabled, or with true, doesn't touch it.
  if (body.enabled && !*body.enabled) set_lock(*state, false);
  co_return answer(section);
}

Reply unlock_family_mode(State state, server::Request& req, std::shared_ptr<services::PinAttempts> attempts) {
  const auto body = server::read_json<FamilyModeUnlock>(req);
  const auto ip = req.peer.ip;
  // A locked-out address costs no file read and no Argon2 work, and is not counted.
  if (auto wait = attempts->locked_out_for(ip))
    throw core::AppError::too_many_requests("Too many incorrect PIN attempts. Try again in " + std::to_string(*wait) +
                                            " seconds.");
  // Reads the hash afresh for each attempt, so a PIN changed a moment ago already applies. A
  // missing or non-string hash is told apart from a wrong PIN.
  auto job = [dir = data_dir_of(*state), pin = body.pin] {
    const core::Json section = core::load_settings_section(dir, kFamilyModeSection);
    auto it = section.is_object() ? section.find("pin_hash") : section.end();
    if (!section.is_object() || it == section.end() || !it->is_string()) return PinCheck::NoPin;
    return services::verify_secret(pin, it->get_ref<const std::string&>()) ? PinCheck::Right : PinCheck::Wrong;
  };
  switch (co_await core::run_blocking(std::move(job))) {
    case PinCheck::NoPin:
      throw core::AppError::bad_request("No PIN has been configured for family mode");
    case PinCheck::Wrong:
      // Recorded before the throw, which ends the handler. This count is what locked_out_for
      // consults at the top of the next attempt.
      attempts->record_pin_failure(ip);
      throw core::AppError::forbidden("Invalid PIN");
    case PinCheck::Right:
      break;
  }
  // A right PIN forgets this address's earlier mistakes, so they don't add up with later ones
  // towards a lockout.
  attempts->clear_pin_failures(ip);
  set_lock(*state, false);
  co_return answer(core::Json{{"is_locked", false}, {"success", true}});
}

Reply lock_family_mode(State state, server::Request&) {
  // Anyone may lock, so a lock that no PIN can lift (mode off, or no PIN set) is refused.
  auto job = [dir = data_dir_of(*state)] {
    const core::Json section = core::load_settings_section(dir, kFamilyModeSection);
    if (!section.is_object()) return false;
    auto enabled = section.find("enabled");
    auto pin = section.find("pin_hash");
    // The order matters: each iterator is compared with end() and its type tested before the value
    // is read. A non-boolean enabled or a non-string hash thus counts as not set up instead of
    // raising a JSON type error.
    return enabled != section.end() && enabled->is_boolean() && enabled->get<bool>() && pin != section.end() &&
           pin->is_string() && !pin->get_ref<const std::string&>().empty();
  };
  if (!co_await core::run_blocking(std::move(job))) throw core::AppError::bad_request("Family mode is not set up");
  set_lock(*state, true);
  co_return answer(core::Json{{"is_locked", true}, {"success", true}});
}

}  // namespace tessara::routes::settings
