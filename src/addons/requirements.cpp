/*
 * Turns an add-on's package list into pip runs made through the environment's own interpreter. The
 * list steers the rest: the exact ONNX Runtime entry in it selects the lock set, the lock's file
 * name and, in install_requirements, the GPU path. That path uninstalls the runtime packages,
 * installs the GPU list and, when this fails, installs the CPU twin made by cpu_requirements. The
 * pip steps hand back nullopt or a failure text, and the GPU path's final message joins the texts
 * of the steps that failed.
 */
#include "addons/requirements.h"

#include <algorithm>

#include <fmt/core.h>

#include "addons/addon_paths.h"
#include "addons/sidecar_sources.h"
#include "core/atomic_file.h"
#include "core/app_error.h"
#include "core/log.h"
#include "platform/process.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRequirementsTarget = "tessara_lib::addons::sidecar";
constexpr const char* kRequirementsManagerTarget = "tessara_lib::addons::manager";

bool contains(const Requirements& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// ["a", "b"], as the install line shows a list.
std::string quoted_list(const Requirements& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : list[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Runs the environment's interpreter with `args`; nullopt when it exited 0, else the message made
// from `spawn_text` (could not start) or `failed_text` (non-zero exit, trimmed standard error).
std::optional<std::string> run_pip(const fs::path& venv_dir, std::vector<std::string> args, std::string_view spawn_text,
                                   std::string_view failed_text) {
  platform::ProcessOptions o;
  o.argv.push_back(venv_python_path(venv_dir).string());
  for (auto& a : args) o.argv.push_back(std::move(a));
  platform::ProcessResult r;
  try {
    r = platform::run_process(o);
  } catch (const platform::SpawnError& e) {
    return fmt::format("{}: {}", spawn_text, e.what());
  }
  if (r.status.success()) return std::nullopt;
  return fmt::format("{}: {}", failed_text, services::trim_unicode(services::from_utf8_lossy(r.stderr_text)));
}

}  // namespace

Requirements sidecar_pip_packages(std::string_view id, std::span<const std::string_view> python_packages) {
  Requirements list = {"uvicorn[standard]", "fastapi"};
  for (auto p : python_packages) list.emplace_back(p);
  if (id == kAutoTaggerId) {
    // The CPU build must not stand beside the GPU entry added below. Only the bare name and "=="
    // pins match: "onnxruntime==1.20.0" goes, while "onnxruntime>=1.17" would stay.
    std::erase_if(list, [](const std::string& e) { return e == "onnxruntime" || e.rfind("onnxruntime==", 0) == 0; });
    list.emplace_back(kGpuRuntimeRequirement);
    list.emplace_back(kCudnnRequirement);
  }
  return list;
}

// A list of "fastapi", the GPU entry and the cuDNN entry becomes "fastapi" and
// "onnxruntime==1.23.2", which lock_set_of then reads as Cpu.
Requirements cpu_requirements(const Requirements& list) {
  Requirements out;
  for (const auto& e : list) {
    if (e == kGpuRuntimeRequirement) out.emplace_back(kCpuRuntimeRequirement);
    else if (e != kCudnnRequirement) out.push_back(e);
  }
  return out;
}

LockSet lock_set_of(const Requirements& list) {
  // Whole entries are compared, version included, so "onnxruntime==1.22.0" counts as Plain. The
  // GPU entry is looked for first and wins if both are present.
  if (contains(list, kGpuRuntimeRequirement)) return LockSet::Gpu;
  if (contains(list, kCpuRuntimeRequirement)) return LockSet::Cpu;
  return LockSet::Plain;
}

std::string_view lock_file_name(LockSet set) {
  switch (set) {
    case LockSet::Gpu: return "requirements-gpu.lock";
    case LockSet::Cpu: return "requirements-cpu.lock";
    case LockSet::Plain: break;
  }
  return "requirements.lock";
}

std::optional<std::string> bundled_lock(std::string_view addon_id, LockSet set) {
  auto locks = addon_lock_files(addon_id);
  for (const auto& f : locks)
    if (f.name == lock_file_name(set)) return std::string(f.content);
  return std::nullopt;
}

std::optional<std::string> pip_install(const fs::path& venv_dir, const Requirements& list, const LockProvider& locks) {
  if (list.empty()) {
    core::log::info(kRequirementsTarget, "[Addon] No Python dependencies to install");
    return std::nullopt;
  }
  core::log::info(kRequirementsTarget, "[Addon] Installing deps via {}: {}", venv_python_path(venv_dir).string(),
                  quoted_list(list));

  // For ".../auto-tagger/venv" the id is "auto-tagger", so `venv_dir` must lie directly in the
  // add-on's folder and end without a slash.
  const fs::path addon_folder = venv_dir.parent_path();
  const std::string id = addon_folder.filename().string();
  const LockSet set = lock_set_of(list);
  // An empty provider acts like a missing lock and leads to the unpinned branch.
  std::optional<std::string> lock = locks ? locks(id, set) : std::nullopt;
  std::vector<std::string> args = {"-m", "pip", "install"};
  if (lock) {
    const fs::path lock_path = addon_folder / std::string(lock_file_name(set));
    try {
      core::write_file_atomic(lock_path, *lock);
    } catch (const std::system_error& e) {
      return fmt::format("Failed to write {}: {}", lock_path.string(), core::os_error_text(e.code().value()));
    }
    // The list itself is not passed here: it only chose the lock, whose contents decide what is
    // installed. With --require-hashes pip refuses a package that has no matching hash.
    args.insert(args.end(), {"--require-hashes", "-r", lock_path.string()});
  } else {
    core::log::warn(kRequirementsTarget, "[Addon] No pinned package lock for addon '{}'; installing unpinned packages", id);
    args.push_back("--upgrade");
    args.insert(args.end(), list.begin(), list.end());
  }
  if (auto failure = run_pip(venv_dir, std::move(args), "Failed to run pip install", "pip install failed"))
    return failure;
  core::log::info(kRequirementsTarget, "[Addon] Dependencies installed successfully");
  return std::nullopt;
}

std::optional<std::string> pip_uninstall(const fs::path& venv_dir, const std::vector<std::string>& names) {
  // -y answers pip's confirmation prompt in advance.
  std::vector<std::string> args = {"-m", "pip", "uninstall", "-y"};
  args.insert(args.end(), names.begin(), names.end());
  return run_pip(venv_dir, std::move(args), "Failed to run pip uninstall", "pip uninstall failed");
}

std::optional<std::string> install_requirements(std::string_view id, const Requirements& list, const fs::path& venv_dir,
                                                const LockProvider& locks) {
  if (list.empty()) {
    core::log::info(kRequirementsTarget, "[Addon] No Python dependencies to install");
    return std::nullopt;
  }
  if (!contains(list, kGpuRuntimeRequirement)) return pip_install(venv_dir, list, locks);

  // The CPU and GPU builds both install into the `onnxruntime` package folder, so leftovers of one
  // would mix with the other. pip merely warns about names that are not installed, so their
  // absence does not stop the run.
  if (auto failure = pip_uninstall(venv_dir, {"onnxruntime", "onnxruntime-gpu", "nvidia-cudnn-cu12"})) return failure;
  auto gpu = pip_install(venv_dir, list, locks);
  if (!gpu) return std::nullopt;

  core::log::warn(kRequirementsManagerTarget, "[Addon:{}] GPU runtime installation failed; restoring CPU runtime", id);
  // A failed cleanup is kept for the message rather than returned, so the CPU installation is
  // still tried.
  auto cleanup = pip_uninstall(venv_dir, {"onnxruntime-gpu", "nvidia-cudnn-cu12"});
  auto cpu = pip_install(venv_dir, cpu_requirements(list), locks);
  // The result is a failure text even when the CPU runtime works again. kRestoredCpuRuntimeText
  // marks that case and is not added here.
  if (cpu) return fmt::format("{}; CPU runtime restoration also failed: {}", *gpu, *cpu);
  if (cleanup)
    return fmt::format("{}; {} after GPU cleanup failed: {}; use Repair to retry CUDA", *gpu, kRestoredCpuRuntimeText,
                       *cleanup);
  return fmt::format("{}; {}; use Repair to retry CUDA", *gpu, kRestoredCpuRuntimeText);
}

}  // namespace tessara::addons
