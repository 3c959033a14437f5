/*
 * Loads the restoration add-on's deployment record and the user's backend preference, and checks
 * the deployed runtime against them. verify_lada_deployment ties these together: it reads the
 * preference, tries the operation lock, loads the record, then hands both to the runtime probe.
 * The manager's "lada" entry follows the progress, from probing to the final result. File reads
 * inside the coroutine go through core::run_blocking, while load_lada_deployment and
 * lada_backend_preference themselves block their caller.
 */
#include "addons/lada/lada_deployment.h"

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "platform/file_io.h"
#include "addons/addon_manager.h"
#include "addons/lada/lada_fields.h"
#include "addons/lada/lada_operation.h"
#include "addons/lada/lada_probe.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {
// Limit passed to read_up_to for deployment.json: 16 * 1024 * 1024 is 16,777,216 bytes.
constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;
}  // namespace

std::variant<LadaDeployment, std::string> load_lada_deployment(const fs::path& folder) {
  std::string text;
  try {
    auto fd = platform::open_read_only(folder / "deployment.json");
    // Only platform::IoError is turned into a message here; another exception type would pass
    // through to the caller.
    text = platform::read_up_to(fd.get(), kMaxRecordBytes);
  } catch (const platform::IoError& e) {
    return std::string("Failed to read LADA deployment: ") + e.what();
  }

  auto parsed = core::parse_strict(text);
  if (!parsed.value) return "Failed to parse LADA deployment: " + parsed.error;
  namespace f = lada_fields;
  // A LadaReadError from any field below ends in the one catch, so the caller gets either a
  // complete record or a message, never a half-filled one.
  try {
    const core::Json& obj = f::object(*parsed.value, "LadaDeployment");
    LadaDeployment d;
    d.addon_version = f::text(obj, "addon_version");
    d.protocol_version = f::u32(obj, "protocol_version");
    d.upstream_revision = f::text(obj, "upstream_revision");
    d.model_revision = f::text(obj, "model_revision");
    d.backend_compatibility = lada_backend_compatibility_from_json(f::required(obj, "backend_compatibility"));
    std::string backend = f::text(obj, "selected_backend");
    // The match is exact and has no default: "CUDA" is an error here, whereas the settings reader
    // below treats it as auto.
    if (backend == "cuda") d.selected_backend = LadaBackend::Cuda;
    else if (backend == "xpu") d.selected_backend = LadaBackend::Xpu;
    else throw LadaReadError{fmt::format("unknown variant `{}`, expected `cuda` or `xpu`", backend)};
    d.selected_package = f::text(obj, "selected_package");
    const auto& sha = f::required(obj, "artifact_sha256");
    if (!sha.is_object()) throw LadaReadError{"invalid type for field `artifact_sha256`: expected a map"};
    for (const auto& [k, v] : sha.items()) {
      // One value that is not a string rejects the whole record; an empty object is accepted and
      // gives an empty map.
      if (!v.is_string()) throw LadaReadError{"invalid type for field `artifact_sha256`: expected a string value"};
      d.artifact_sha256.emplace(k, v.get<std::string>());
    }
    d.executable = f::text(obj, "executable");
    d.probe_config = f::text(obj, "probe_config");
    return d;
  } catch (const LadaReadError& e) {
    return "Failed to parse LADA deployment: " + e.text;
  }
}

LadaBackendPreference lada_backend_preference(const fs::path& data_dir) {
  core::Json section = core::load_settings_section(data_dir, "lada");
  // A missing or malformed setting means Auto, not an error, so a bad settings value does not
  // block verification.
  if (!section.is_object()) return LadaBackendPreference::Auto;
  auto it = section.find("backend");
  if (it == section.end() || !it->is_string()) return LadaBackendPreference::Auto;
  const auto& v = it->get_ref<const std::string&>();
  if (v == "cuda") return LadaBackendPreference::Cuda;
  if (v == "xpu") return LadaBackendPreference::Xpu;
  return LadaBackendPreference::Auto;
}

fs::path addon_state_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / "addons" / std::string(id) / "state.json";
}

boost::asio::awaitable<LadaReadiness> verify_lada_deployment(AddonManager& manager, std::chrono::milliseconds limit) {
  auto read_preference = [&manager] { return lada_backend_preference(manager.data_dir()); };
  // Read before the lock is tried, because even the busy answer reports the configured backend.
  const LadaBackendPreference preference = co_await core::run_blocking(std::move(read_preference));
  auto plain = [preference](LadaReadinessStatus status, std::string reason) {
    LadaReadiness r;
    r.status = status;
    r.reason = std::move(reason);
    r.configured_backend = preference;
    return r;
  };
  // Whoever holds the lock owns the folder and the entry's readiness: leave both alone.
  auto lock = manager.operation_lock().try_lock();
  // The lock object lives in the coroutine, so once taken it is held across the awaits below and
  // released when the coroutine finishes.
  if (!lock.owns_lock()) co_return plain(LadaReadinessStatus::Probing, std::string(kLadaBusyText));

  const fs::path folder = manager.addon_dir(kLadaId);
  auto load = [folder] { return load_lada_deployment(folder); };
  auto loaded = co_await core::run_blocking(std::move(load));
  // The load's error text is dropped: a missing record and an unparsable one both answer
  // NotInstalled with the same install text.
  if (!std::holds_alternative<LadaDeployment>(loaded)) {
    LadaReadiness r = plain(LadaReadinessStatus::NotInstalled, kLadaInstallText);
    manager.update_entry(kLadaId, [&](AddonRunEntry& e) { e.readiness = r; });
    co_return r;
  }
  const LadaReadiness probing = plain(LadaReadinessStatus::Probing, kLadaVerifyingText);
  // Set before the probe is awaited, so that the entry shows probing meanwhile instead of an
  // earlier result.
  manager.update_entry(kLadaId, [&](AddonRunEntry& e) { e.readiness = probing; });

  const LadaOptions& options = manager.lada_options();
  // The revisions come from the manager's options, not from the record, which carries its own
  // upstream_revision and model_revision.
  LadaProbeContext context{options.trust_root.upstream.revision, options.trust_root.model_repository.revision,
                           options.accelerator_roots};
  // `limit` is passed to the probe alone; the preference and record reads above are not counted
  // against it. The record is moved out, so `loaded` must not be used afterwards.
  LadaReadiness result = co_await lada_runtime_probe(limit, folder, std::move(std::get<LadaDeployment>(loaded)),
                                                     preference, std::move(context));
  manager.update_entry(kLadaId, [&](AddonRunEntry& e) { e.readiness = result; });
  co_return result;
}

}  // namespace tessara::addons
