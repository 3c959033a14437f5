#pragma once
// The restoration installer: from a validated release manifest to an active, probed deployment.
// Packages are streamed through one 1 MiB buffer, hashed and written piece by piece and held to
// their declared size before anything of a piece is kept; then extracted, the models checked, the
// staged bundle probed and swapped in. Cancellable at fixed points; it removes nothing itself on
// failure (the operation cleans up after it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "addons/addon_manager.h"
#include "addons/lada/lada_backend.h"
#include "addons/lada/lada_deployment.h"
#include "addons/lada/lada_download.h"
#include "addons/lada/lada_manifest_loader.h"
#include "addons/lada/lada_probe.h"
#include "addons/lada_install/lada_deployment_files.h"

namespace tessara::addons {

using LadaInstallProgress = InstallationProgress;
using LadaStageReporter = std::function<void(const LadaInstallProgress&)>;

inline constexpr std::size_t kLadaPackagePiece = 1'048'576;

struct LadaInstallContext {
  LadaStageReporter report;
  std::filesystem::path addons_dir;
  std::vector<std::string> packages;  // common, backend, model bundle
  LadaReleaseManifest manifest;
  std::filesystem::path download_dir;
  LadaHttpClient client;
  LadaManifestSource source;
  const std::atomic<bool>* cancel = nullptr;
  std::uint64_t total_bytes = 0;
  std::filesystem::path staging;
  LadaBackendSelection backend;
  LadaBackendPreference configured = LadaBackendPreference::Auto;
  std::chrono::milliseconds probe_limit{std::chrono::seconds(300)};
  std::filesystem::path backup;
  // The trusted release values the deployment files and the probe compare against.
  LadaTrustRoot pins;
  AcceleratorRoots accelerator_roots;
  LadaActivationSteps activation = real_lada_activation_steps();
  std::chrono::milliseconds wait_slice{500};
};

struct LadaInstalled {
  LadaDeployment deployment;
  LadaReadiness readiness;
};

// The activated deployment's record and its ready probe result, or the failure text.
boost::asio::awaitable<std::variant<LadaInstalled, std::string>> install_lada(LadaInstallContext context);

}  // namespace tessara::addons
