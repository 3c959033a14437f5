/*
 * Turns a readiness record into fixed words and pretty JSON, and stores that JSON as
 * readiness.json. Control runs from persist_lada_readiness, which hands the work to the blocking
 * pool, to write_lada_readiness, which makes the folder and starts the atomic write, and to
 * lada_readiness_file_text, which builds the bytes with the word functions. Failures travel back
 * as text in an optional, where nullopt means the write succeeded. The functions share no state;
 * all they need comes in as arguments.
 */
#include "addons/lada/lada_readiness.h"

#include <exception>
#include <system_error>

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/json_records.h"
#include "core/runtime.h"

namespace tessara::addons {
namespace fs = std::filesystem;

std::string_view lada_preference_word(LadaBackendPreference p) {
  switch (p) {
    case LadaBackendPreference::Cuda: return "cuda";
    case LadaBackendPreference::Xpu: return "xpu";
    case LadaBackendPreference::Auto: break;
  }
  // Auto breaks out of the switch, so it and a value outside the enumerators both end here.
  return "auto";
}

std::string_view lada_backend_word(LadaBackend b) { return b == LadaBackend::Cuda ? "cuda" : "xpu"; }

std::string_view lada_status_word(LadaReadinessStatus s) {
  using S = LadaReadinessStatus;
  switch (s) {
    case S::UnsupportedPlatform: return "unsupported_platform";
    case S::NotInstalled: return "not_installed";
    case S::AcceleratorUnavailable: return "accelerator_unavailable";
    case S::IncompatibleDriver: return "incompatible_driver";
    case S::Downloading: return "downloading";
    case S::Installing: return "installing";
    case S::Probing: return "probing";
    case S::RepairRequired: return "repair_required";
    case S::UpdateAvailable: return "update_available";
    case S::Ready: return "ready";
    case S::RuntimeFailure: return "runtime_failure";
  }
  // Reached only by a value that matches no enumerator. Leaving out a default case lets a compiler
  // warn when a new status is not handled above.
  return "runtime_failure";
}

std::string_view lada_status_log_name(LadaReadinessStatus s) {
  using S = LadaReadinessStatus;
  switch (s) {
    case S::UnsupportedPlatform: return "UnsupportedPlatform";
    case S::NotInstalled: return "NotInstalled";
    case S::AcceleratorUnavailable: return "AcceleratorUnavailable";
    case S::IncompatibleDriver: return "IncompatibleDriver";
    case S::Downloading: return "Downloading";
    case S::Installing: return "Installing";
    case S::Probing: return "Probing";
    case S::RepairRequired: return "RepairRequired";
    case S::UpdateAvailable: return "UpdateAvailable";
    case S::Ready: return "Ready";
    case S::RuntimeFailure: return "RuntimeFailure";
  }
  return "RuntimeFailure";
}

std::string lada_readiness_file_text(const LadaReadiness& r) {
  core::OrderedJson out = core::OrderedJson::object();
  out["status"] = std::string(lada_status_word(r.status));
  // An empty optional is written as null instead of being left out, so the file has the same five
  // keys for every record.
  out["reason"] = r.reason ? core::OrderedJson(*r.reason) : core::OrderedJson(nullptr);
  out["configured_backend"] = std::string(lada_preference_word(r.configured_backend));
  out["active_backend"] =
      r.active_backend ? core::OrderedJson(std::string(lada_backend_word(*r.active_backend))) : core::OrderedJson(nullptr);
  // A run-time value: converting keeps core::Json's byte order at every level.
  out["probe_evidence"] = r.probe_evidence ? core::OrderedJson(*r.probe_evidence) : core::OrderedJson(nullptr);
  return core::dump_pretty(out);
}

std::optional<std::string> write_lada_readiness(const fs::path& state_folder, const LadaReadiness& r,
                                                const core::RenameFn& rename) {
  std::error_code ec;
  // A folder that already exists is not an error here, so repeated writes pass through.
  fs::create_directories(state_folder, ec);
  if (ec) return fmt::format("Failed to create LADA state directory: {}", core::os_error_text(ec.value()));

  // The bytes are built in full before the file step starts, so a failed serialization leaves an
  // earlier readiness.json untouched.
  std::string bytes;
  try {
    bytes = lada_readiness_file_text(r);
  } catch (const std::exception& e) {
    return fmt::format("Failed to serialize LADA readiness: {}", e.what());
  }

  auto failure = core::write_file_atomic_steps(state_folder / "readiness.json", bytes, 0644, rename);
  if (!failure) return std::nullopt;
  const std::string os = core::os_error_text(failure->error);
  switch (failure->step) {
    case core::AtomicWriteStep::Create: return fmt::format("Failed to create LADA readiness state: {}", os);
    case core::AtomicWriteStep::Write: return fmt::format("Failed to write LADA readiness: {}", os);
    case core::AtomicWriteStep::Sync: return fmt::format("Failed to sync LADA readiness: {}", os);
    // A failed rename and a failed folder sync share the commit text below.
    case core::AtomicWriteStep::Commit:
    case core::AtomicWriteStep::SyncFolder: break;
  }
  return fmt::format("Failed to commit LADA readiness: {}", os);
}

boost::asio::awaitable<std::optional<std::string>> persist_lada_readiness(fs::path state_folder, LadaReadiness r) {
  // The job owns its folder and record by move, so it holds no reference to this coroutine's
  // parameters while it runs on the pool.
  auto job = [folder = std::move(state_folder), record = std::move(r)] { return write_lada_readiness(folder, record); };
  // Ordinary write failures come back as the job's return value with their own text; only an
  // exception gets the persist prefix.
  try {
    co_return co_await core::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fmt::format("Failed to persist LADA readiness: {}", e.what());
  }
}

}  // namespace tessara::addons
