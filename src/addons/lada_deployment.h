#pragma once
// What the add-on manager knows of the video-restoration add-on's deployment: the deployment
// record that decides whether it counts as installed, the user's backend preference, the
// readiness it reports, and where each add-on keeps its persisted state. Installing, probing and
// verifying the bundle belong to the restoration add-on's own service.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"

namespace tessara::addons {

class AddonManager;

enum class LadaBackendPreference { Auto, Cuda, Xpu };
enum class LadaBackend { Cuda, Xpu };

enum class LadaReadinessStatus {
  UnsupportedPlatform,
  NotInstalled,
  AcceleratorUnavailable,
  IncompatibleDriver,
  Downloading,
  Installing,
  Probing,
  RepairRequired,
  UpdateAvailable,
  Ready,
  RuntimeFailure,
};

// "unsupported_platform", ... as stored and reported.
std::string_view lada_status_word(LadaReadinessStatus s);
// "UnsupportedPlatform", ... as logged.
std::string_view lada_status_log_name(LadaReadinessStatus s);

struct LadaReadiness {
  LadaReadinessStatus status = LadaReadinessStatus::NotInstalled;
  std::optional<std::string> reason;
  LadaBackendPreference configured_backend = LadaBackendPreference::Auto;
  std::optional<LadaBackend> active_backend;
  std::optional<core::Json> probe_evidence;
};

// What a Linux machine without a loadable deployment reports: the platform can run the add-on.
inline constexpr const char* kLadaInstallText = "Install the LADA add-on to enable video restoration";
inline constexpr const char* kLadaSchedulingText = "Scheduling LADA verification for this app session";

// The deployment record deployment.json. Its backend-compatibility member is kept as JSON until the
// restoration service reads it.
struct LadaDeployment {
  std::string addon_version;
  std::uint32_t protocol_version = 0;
  std::string upstream_revision;
  std::string model_revision;
  core::Json backend_compatibility;
  LadaBackend selected_backend = LadaBackend::Cuda;
  std::string selected_package;
  std::map<std::string, std::string> artifact_sha256;
  std::filesystem::path executable;
  std::filesystem::path probe_config;
};

// Reads <folder>/deployment.json. Error texts: "Failed to read LADA deployment: {}" and
// "Failed to parse LADA deployment: {}" (a missing or repeated key named).
std::variant<LadaDeployment, std::string> load_lada_deployment(const std::filesystem::path& folder);

// settings.json section "lada", member "backend": exactly "cuda" or "xpu", anything else auto.
LadaBackendPreference lada_backend_preference(const std::filesystem::path& data_dir);

// <data_dir>/addons/<id>/state.json; touches nothing on disk.
std::filesystem::path addon_state_path(const std::filesystem::path& data_dir, std::string_view id);

// Re-verifies the installed restoration bundle within `limit` and stores the readiness in the
// manager's "lada" entry. Without a loadable deployment record it reports not_installed. The bounded
// runtime probe belongs to the restoration add-on's service; until it exists an installed bundle
// reports a runtime failure saying so.
boost::asio::awaitable<LadaReadiness> verify_lada_deployment(AddonManager& manager, std::chrono::seconds limit);

}  // namespace tessara::addons
