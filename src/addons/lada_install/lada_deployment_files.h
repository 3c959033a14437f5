#pragma once
// The last steps of a restoration install: proving the staged model files, writing the deployment
// files (probe configuration, release manifest copy, deployment record) and swapping the staged
// folder in as the active deployment, with the previous one kept as a backup until the swap holds.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "addons/lada/lada_deployment.h"
#include "addons/lada/lada_manifest.h"
#include "addons/lada/lada_readiness.h"
#include "addons/lada/lada_trust_root.h"
#include "core/json.h"

namespace tessara::addons {

inline constexpr const char* kLadaProbeProgram = "runtime/bin/tessara-lada-sidecar";
inline constexpr std::size_t kLadaModelReadPiece = 1'048'576;

// Each model at <folder>/models/<name> must have the manifest's size and lower-case SHA-256.
std::optional<std::string> verify_lada_models(const std::filesystem::path& folder, const std::vector<LadaModel>& models);

// The record for a deployment living in `folder`. Pure.
LadaDeployment build_lada_deployment(const std::filesystem::path& folder, const LadaReleaseManifest& manifest,
                                     LadaBackend backend, const std::string& package_key);

// The JSON forms of the three files.
core::OrderedJson lada_release_manifest_json(const LadaReleaseManifest& m);
// Throws std::invalid_argument when a path of the record is not UTF-8 text.
core::OrderedJson lada_deployment_json(const LadaDeployment& d);
core::Json lada_probe_config_json(const LadaReleaseManifest& m, const std::filesystem::path& deployment_folder,
                                  const LadaTrustRoot& pins, LadaBackendPreference configured);

// probe.json, release-manifest.json and deployment.json into `target`, each by write_durable_file.
// The pinned revisions come from `pins`.
std::optional<std::string> write_lada_deployment_files(const std::filesystem::path& target,
                                                       const LadaReleaseManifest& manifest,
                                                       const LadaDeployment& record, LadaBackendPreference configured,
                                                       const LadaTrustRoot& pins);

// Create or truncate, write everything, fsync. Written in place: these files live in a staging
// folder that only becomes visible through a rename. Texts "Failed to create/write/sync {label}: {}".
std::optional<std::string> write_durable_file(const std::filesystem::path& path, std::string_view bytes,
                                              std::string_view label);

// The folder operations of the activation; tests replace them to make a step fail.
struct LadaActivationSteps {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<std::error_code(const std::filesystem::path& folder)> remove_all;
};
LadaActivationSteps real_lada_activation_steps();

// Renames `staging` to `final_folder`, moving an existing deployment to `backup` first and back when
// the swap fails. The parent folder is flushed after each rename. A backup that cannot be removed
// afterwards is only logged.
std::optional<std::string> activate_lada_deployment(const std::filesystem::path& staging,
                                                    const std::filesystem::path& final_folder,
                                                    const std::filesystem::path& backup,
                                                    const LadaActivationSteps& steps = real_lada_activation_steps());

}  // namespace tessara::addons
