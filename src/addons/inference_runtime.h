#pragma once
// The auto-tagger's inference runtime: which ONNX Runtime build its environment holds (the CUDA
// build with cuDNN, or the CPU build after a failed GPU attempt), the record of that deployment in
// dependency-deployment.json, the probe program that proves it, and the reconciliation each start
// runs: keep and re-probe a current deployment, install a stale one, force a new one when the
// re-probe fails. A CPU fallback is remembered so CUDA is not retried at every start; a forced
// deployment (installation, repair) always tries the GPU set first.
//
// Everything but spawn_dependency_reconciliation blocks on pip or the interpreter.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "addons/requirements.h"
#include "core/json.h"

namespace tessara::addons {

inline constexpr std::string_view kDeploymentTag = "2026-07-21-cudnn-9.24.0.43";
inline constexpr std::string_view kDeploymentFileName = "dependency-deployment.json";

// "{tag}:linux:{entries joined by |}"
std::string dependency_revision(const Requirements& list);

struct AddonDependencyDeployment {
  std::string desired_revision;
  std::string installed_revision;
  std::string runtime;  // "cuda" or "cpu"
  core::Json probe;
  std::optional<std::string> warning;
};

// The record's file text: pretty, keys in declaration order, `warning` null when absent.
std::string dependency_deployment_json(const AddonDependencyDeployment& record);
// nullopt when missing, unreadable or not a valid record; other keys are ignored.
std::optional<AddonDependencyDeployment> read_dependency_deployment(const std::filesystem::path& addon_folder);

// A value or the failure message.
template <class T>
using Outcome = std::variant<T, std::string>;

// Runs the probe with the environment's interpreter and checks it against `distribution`
// ("onnxruntime" or "onnxruntime-gpu").
Outcome<core::Json> probe_onnx_runtime(const std::filesystem::path& venv_dir, std::string_view distribution);
// The output shows exactly the managed versions of `runtime`.
bool probe_matches_runtime(std::string_view runtime, const core::Json& probe);
// True when the deployment must be (re)installed.
bool dependency_deployment_stale(const std::filesystem::path& addon_folder, const std::string& gpu_revision,
                                 const std::string& cpu_revision);
// The fresh probe output of the recorded runtime; the record is not changed.
Outcome<core::Json> verify_dependency_deployment(const std::filesystem::path& addon_folder,
                                                 const std::filesystem::path& venv_dir);
// Installs `list` (GPU first, CPU fallback) unless current (without force), probes it and commits
// the record atomically.
Outcome<AddonDependencyDeployment> deploy_dependency_set(const std::filesystem::path& addon_folder,
                                                         const std::filesystem::path& venv_dir,
                                                         const Requirements& list, bool force,
                                                         const LockProvider& locks = bundled_lock);
// nullopt on success, else the message.
std::optional<std::string> reconcile_tagger_dependencies(const Requirements& list,
                                                         const std::filesystem::path& addon_folder,
                                                         const std::filesystem::path& venv_dir,
                                                         const LockProvider& locks = bundled_lock);

// Runs the reconciliation as one job on the blocking pool; the start routine awaits it.
boost::asio::awaitable<std::optional<std::string>> spawn_dependency_reconciliation(
    Requirements list, std::filesystem::path addon_folder, std::filesystem::path venv_dir,
    LockProvider locks = bundled_lock);

}  // namespace tessara::addons
