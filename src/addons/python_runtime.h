#pragma once
// The interpreter Python add-ons are built from: a suitable Python already on the machine, or the
// program's own pinned runtime kept under <data>/runtimes/python. Blocks (child processes, and a
// download for the managed runtime): callers use the blocking pool.
#include <filesystem>
#include <optional>
#include <string>

#include "addons/inference_runtime.h"  // Outcome
#include "addons/python_archive.h"
#include "addons/python_download.h"

namespace tessara::addons {

// The pinned runtime's manifest: {"release", "assets": [{"target", "url", "sha256", "size"}]}.
// Digests and sizes are release inputs; until they are set no asset matches this target.
inline constexpr std::string_view kPythonRuntimeManifest = R"({"release":"20261001","assets":[]})";
inline constexpr std::string_view kPythonRuntimeVersion = "3.12.15";
// The build target the managed runtime is chosen for.
std::string_view python_runtime_target();

struct PythonRuntimeManifest {
  std::string release;
  std::vector<Asset> assets;
};
// The manifest's members; "Invalid bundled Python manifest: {}" when it does not read.
Outcome<PythonRuntimeManifest> parse_python_runtime_manifest(const std::string& text);

inline constexpr const char* kPythonInstallerLockFailed = "Python installer lock failed";
inline constexpr const char* kNoRuntimeForTarget = "No bundled Python runtime matches this desktop";
inline constexpr const char* kIncompleteRuntime =
    "An incomplete Python runtime exists. Remove it from the app's runtimes folder and retry.";
inline constexpr const char* kReceiptMismatch = "The Python runtime receipt does not match this app's pinned runtime.";
inline constexpr const char* kReceiptFileName = "archive.sha256";

struct PythonRuntimeConfig {
  std::string manifest{kPythonRuntimeManifest};
  // Replaces everything before the file name of the asset's URL (a mirror); nullopt: the URL as pinned.
  std::optional<std::string> base_url;
  // The search path for system interpreters; nullopt: $PATH.
  std::optional<std::string> path_list;
  PythonDownloadOptions download;
  PythonArchiveLimits limits;
  // Add-on environments also see the interpreter's own packages. Off in the shipped program, whose
  // environments hold exactly their locks; test programs turn it on so sidecars find the system's
  // web framework while only the packages under test come from their package index.
  bool system_site_packages = false;
};

// A system Python 3.10-3.13 (exactly a checked 3.12 with `prefer_exact_312`), else the managed
// runtime's interpreter, downloaded, checked, unpacked and published on first use. The path, or
// the failure text. Managed-runtime work is serialised within the process.
Outcome<std::filesystem::path> ensure_python_runtime(const std::filesystem::path& data_dir, bool prefer_exact_312,
                                                     const PythonRuntimeConfig& config = {});

}  // namespace tessara::addons
