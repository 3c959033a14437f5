/*
 * Reads the add-on's deployment record and the user's backend preference, and reports a readiness
 * from them. load_lada_deployment reads the file, parses it strictly and checks it field by field,
 * giving either a whole record or one error text. verify_lada_deployment runs that load and the
 * preference lookup on the blocking pool, then stores the result in the manager's entry and
 * returns it. Only whether the record loads decides between the two statuses it can report.
 */
#include "addons/lada_deployment.h"

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "platform/file_io.h"
#include "addons/addon_manager.h"

namespace tessara::addons {
namespace fs = std::filesystem;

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
  // Only a value that matches no enumerator gets here; it is reported as a failure, not as a
  // usable state.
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

namespace {

// Limit handed to the read of deployment.json: 16 * 1024 * 1024 = 16777216 bytes, which bounds the
// memory one record can take.
constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;

// Carries a field problem from the helpers up to load_lada_deployment, which adds the common
// prefix. It does not derive from std::exception, so a handler for that type would not catch it.
struct FieldError {
  std::string text;
};

// The returned reference points into obj and is valid only as long as obj is. A key holding null
// counts as present; checking the type is left to the caller.
const core::Json& require(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw FieldError{fmt::format("missing field `{}`", key)};
  return *it;
}

std::string require_string(const core::Json& obj, const char* key) {
  const auto& v = require(obj, key);
  // Checked before the conversion so that a wrong type surfaces as a FieldError, the only type the
  // loader's field handler catches.
  if (!v.is_string()) throw FieldError{fmt::format("invalid type for field `{}`: expected a string", key)};
  return v.get<std::string>();
}

}  // namespace

// The record is all or nothing: the first bad field ends the load with its text, and a partly
// filled LadaDeployment is never returned.
std::variant<LadaDeployment, std::string> load_lada_deployment(const fs::path& folder) {
  std::string text;
  try {
    auto fd = platform::open_read_only(folder / "deployment.json");
    text = platform::read_up_to(fd.get(), kMaxRecordBytes);
  } catch (const platform::IoError& e) {
    return std::string("Failed to read LADA deployment: ") + e.what();
  }

  auto parsed = core::parse_strict(text);
  if (!parsed.value) return "Failed to parse LADA deployment: " + parsed.error;
  const core::Json& obj = *parsed.value;
  if (!obj.is_object()) return std::string("Failed to parse LADA deployment: invalid type: expected struct LadaDeployment");
  try {
    LadaDeployment d;
    d.addon_version = require_string(obj, "addon_version");
    const auto& pv = require(obj, "protocol_version");
    // Negative and fractional numbers are refused by the unsigned test. 4294967295 passes the
    // range test and 4294967296 fails, so the cast below cannot drop bits.
    if (!pv.is_number_unsigned() || pv.get<std::uint64_t>() > 0xFFFFFFFFull)
      throw FieldError{"invalid type for field `protocol_version`: expected u32"};
    d.protocol_version = static_cast<std::uint32_t>(pv.get<std::uint64_t>());
    d.upstream_revision = require_string(obj, "upstream_revision");
    d.model_revision = require_string(obj, "model_revision");
    // Only presence is checked; whatever JSON value stands here is kept unchanged.
    d.backend_compatibility = require(obj, "backend_compatibility");
    std::string backend = require_string(obj, "selected_backend");
    // The match is exact, so "CUDA" is an error, and so is "auto", which is a preference and not a
    // backend.
    if (backend == "cuda") d.selected_backend = LadaBackend::Cuda;
    else if (backend == "xpu") d.selected_backend = LadaBackend::Xpu;
    else throw FieldError{fmt::format("unknown variant `{}`, expected `cuda` or `xpu`", backend)};
    d.selected_package = require_string(obj, "selected_package");
    const auto& sha = require(obj, "artifact_sha256");
    if (!sha.is_object()) throw FieldError{"invalid type for field `artifact_sha256`: expected a map"};
    // An empty map is accepted, but one value that is not a string rejects the whole record.
    for (const auto& [k, v] : sha.items()) {
      if (!v.is_string()) throw FieldError{"invalid type for field `artifact_sha256`: expected a string value"};
      d.artifact_sha256.emplace(k, v.get<std::string>());
    }
    d.executable = require_string(obj, "executable");
    d.probe_config = require_string(obj, "probe_config");
    return d;
  } catch (const FieldError& e) {
    return "Failed to parse LADA deployment: " + e.text;
  }
}

// Every mismatch falls back to Auto instead of failing: a section that is not an object, a missing
// key, a value that is not a string, or an unknown word.
LadaBackendPreference lada_backend_preference(const fs::path& data_dir) {
  core::Json section = core::load_settings_section(data_dir, "lada");
  if (!section.is_object()) return LadaBackendPreference::Auto;
  auto it = section.find("backend");
  if (it == section.end() || !it->is_string()) return LadaBackendPreference::Auto;
  // Borrows the string inside section, which lives until the function returns.
  const auto& v = it->get_ref<const std::string&>();
  if (v == "cuda") return LadaBackendPreference::Cuda;
  if (v == "xpu") return LadaBackendPreference::Xpu;
  return LadaBackendPreference::Auto;
}

fs::path addon_state_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / "addons" / std::string(id) / "state.json";
}

boost::asio::awaitable<LadaReadiness> verify_lada_deployment(AddonManager& manager, std::chrono::seconds) {
  LadaReadiness r;
  // Both disk reads run in one pool job, off the coroutine's own thread. The job refers to the
  // manager by reference, so the manager must outlive the wait below.
  auto read_disk = [&manager] {
    bool loads = std::holds_alternative<LadaDeployment>(load_lada_deployment(manager.addon_dir(kLadaId)));
    return std::make_pair(lada_backend_preference(manager.data_dir()), loads);
  };
  auto [preference, installed] = co_await core::run_blocking(std::move(read_disk));
  r.configured_backend = preference;
  r.status = installed ? LadaReadinessStatus::RuntimeFailure : LadaReadinessStatus::NotInstalled;
  r.reason = installed ? "LADA runtime verification is not available in this build" : kLadaInstallText;
  // The entry is updated after the pool job has finished and receives a copy, so r is still whole
  // for the return.
  manager.update_entry(kLadaId, [&](AddonRunEntry& e) { e.readiness = r; });
  co_return r;
}

}  // namespace tessara::addons
