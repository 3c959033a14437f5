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

// Re-verifies the installed restoration bundle within `limit` and stores the readiness in the
// manager's "lada" entry. Without a loadable deployment record it reports not_installed. The bounded
// runtime probe belongs to the restoration add-on's service; until it exists an installed bundle
// reports a runtime failure saying so.
boost::asio::awaitable<LadaReadiness> verify_lada_deployment(AddonManager& manager, std::chrono::seconds limit);

}  // namespace tessara::addons
