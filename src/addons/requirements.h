#pragma once
// The requirement list of each Python add-on's environment, and the pip runs that install it. The
// auto-tagger's inference runtime goes in as the CUDA build with its cuDNN package and falls back
// to the CPU build when that installation fails.
//
// Installs come from a hash-pinned lock carried beside the add-on's sources (one per list: the
// plain list, or the tagger's GPU set and its CPU twin): pip installs `--require-hashes -r <lock>`.
// An add-on whose lock is not bundled yet installs the list unpinned after a warning.
//
// Everything here blocks until pip ends: callers run it on the blocking pool.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::addons {

using Requirements = std::vector<std::string>;

inline constexpr std::string_view kManagedRuntimeVersion = "1.23.2";
inline constexpr std::string_view kManagedCudnnVersion = "9.24.0.43";
inline constexpr std::string_view kGpuRuntimeRequirement = "onnxruntime-gpu[cuda,cudnn]==1.23.2";
inline constexpr std::string_view kCudnnRequirement = "nvidia-cudnn-cu12==9.24.0.43";
inline constexpr std::string_view kCpuRuntimeRequirement = "onnxruntime==1.23.2";
inline constexpr std::string_view kAutoTaggerId = "auto-tagger";

// "uvicorn[standard]", "fastapi", then the descriptor's packages; for the auto-tagger the unpinned
// or "=="-pinned onnxruntime entries give way to the CUDA pair at the end.
Requirements sidecar_pip_packages(std::string_view id, std::span<const std::string_view> python_packages);
// The CPU twin: the CUDA runtime entry replaced in place by the CPU build, the cuDNN pin dropped.
Requirements cpu_requirements(const Requirements& list);

// Which lock pins a list: the tagger's GPU set, its CPU twin, or any other (plain) list.
enum class LockSet { Plain, Gpu, Cpu };
LockSet lock_set_of(const Requirements& list);
// The lock's file name, as carried and as written into the add-on folder.
std::string_view lock_file_name(LockSet set);
// The lock text of an add-on's list, nullopt when none is bundled.
using LockProvider = std::function<std::optional<std::string>(std::string_view addon_id, LockSet set)>;
std::optional<std::string> bundled_lock(std::string_view addon_id, LockSet set);

// Each returns nullopt on success, else the failure message. The interpreter is the environment's
// own (venv/bin/python); the add-on is the one whose folder holds `venv_dir`, and its lock is
// written into that folder before pip runs.
std::optional<std::string> pip_install(const std::filesystem::path& venv_dir, const Requirements& list,
                                       const LockProvider& locks = bundled_lock);
std::optional<std::string> pip_uninstall(const std::filesystem::path& venv_dir, const std::vector<std::string>& names);
// `id` is used in log lines only.
std::optional<std::string> install_requirements(std::string_view id, const Requirements& list,
                                                const std::filesystem::path& venv_dir,
                                                const LockProvider& locks = bundled_lock);

// The text by which a fallback that left a working CPU runtime is told from a real failure.
inline constexpr std::string_view kRestoredCpuRuntimeText = "restored the CPU inference runtime";

}  // namespace tessara::addons
