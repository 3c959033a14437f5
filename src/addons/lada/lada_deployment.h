#pragma once
// What the add-on manager knows of the video-restoration add-on's deployment: the deployment
// record that decides whether it counts as installed, the user's backend preference, and where
// each add-on keeps its persisted state. Installing and probing the bundle come later.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "addons/lada/lada_manifest.h"
#include "addons/lada/lada_readiness.h"

namespace tessara::addons {

class AddonManager;

// The deployment record deployment.json.
struct LadaDeployment {
  std::string addon_version;
  std::uint32_t protocol_version = 0;
  std::string upstream_revision;
  std::string model_revision;
  LadaBackendCompatibility backend_compatibility;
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

// Re-runs the bounded runtime probe on the active deployment within `limit` and keeps the result
// in the manager's "lada" entry (when there is one). Only tries the restoration operation lock: while
// another operation holds it the answer is probing, "Another LADA operation is already in progress",
// and nothing is touched. Without a loadable deployment record the answer is not_installed.
boost::asio::awaitable<LadaReadiness> verify_lada_deployment(AddonManager& manager, std::chrono::milliseconds limit);

}  // namespace tessara::addons
