#pragma once
// The interpreter Python add-ons are built from: a suitable Python already on the machine, or the
// program's own pinned runtime kept under <data>/runtimes/python. Blocks (child processes, and a
// download for the managed runtime): callers use the blocking pool.
#include <filesystem>
#include <optional>
#include <string>

#include "addons/inference_runtime.h"  // Outcome

namespace tessara::addons {

// The pinned runtime's manifest: {"release", "assets": [{"target", "url", "sha256", "size"}]}.
// Digests and sizes are release inputs; until they are set no asset matches this target.
inline constexpr std::string_view kPythonRuntimeManifest = R"({"release":"20261001","assets":[]})";
inline constexpr std::string_view kPythonRuntimeVersion = "3.12.15";
// The build target the managed runtime is chosen for.
std::string_view python_runtime_target();

struct PythonRuntimeConfig {
  std::string manifest{kPythonRuntimeManifest};
  // The search path for system interpreters; nullopt: $PATH.
  std::optional<std::string> path_list;
};

// A system Python 3.10-3.13 (exactly a checked 3.12 with `prefer_exact_312`), else the managed
// runtime's interpreter. The path, or the failure text.
Outcome<std::filesystem::path> ensure_python_runtime(const std::filesystem::path& data_dir, bool prefer_exact_312,
                                                     const PythonRuntimeConfig& config = {});

}  // namespace tessara::addons
