/*
 * Installs the Auto Tagger's inference packages, proves them by importing them in the venv's own
 * Python and records the result in the add-on folder. spawn_dependency_reconciliation runs
 * reconcile_tagger_dependencies on the blocking pool, which probes a record that looks current and
 * otherwise calls deploy_dependency_set. That function installs, probes and, if the GPU set fails,
 * falls back to the CPU set. The record is written last, after a probe has passed, and later runs
 * decide from it what to do. Failures travel as text in the return value.
 */
#include "addons/inference_runtime.h"

#include <system_error>

#include <fmt/core.h>

#include "addons/addon_paths.h"
#include "core/app_error.h"
#include "core/atomic_file.h"
#include "core/runtime.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kCpuDistribution = "onnxruntime";
constexpr std::string_view kGpuDistribution = "onnxruntime-gpu";
// These names must also stand in the probe program's list: a package it does not ask about never
// shows up in its answer and would be taken for missing.
constexpr const char* kNvidiaDistributions[] = {"nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12", "nvidia-cudnn-cu12"};
// What the record is allowed to read: far more than any record, far less than memory.
constexpr std::size_t kRecordReadLimit = 4 * 1024 * 1024;

// Prints one JSON object on stdout. Packages that are not installed are left out of "packages",
// and a failed preload is reported instead of raised, so the caller can name the cause. If
// onnxruntime itself cannot be imported, the script exits with an error and its traceback goes to
// stderr.
constexpr std::string_view kProbeProgram = R"PY(import importlib.metadata
import json
import onnxruntime

packages = {}
for name in ("onnxruntime", "onnxruntime-gpu", "nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12", "nvidia-cudnn-cu12"):
    try:
        packages[name] = importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        pass
preload = {"attempted": False, "succeeded": None, "error": None}
if hasattr(onnxruntime, "preload_dlls"):
    preload["attempted"] = True
    try:
        onnxruntime.preload_dlls(directory="")
        preload["succeeded"] = True
    except Exception as exc:
        preload["succeeded"] = False
        preload["error"] = str(exc)
print(json.dumps({
    "onnxruntime": onnxruntime.__version__,
    "available_providers": onnxruntime.get_available_providers(),
    "packages": packages,
    "preload": preload,
}))
)PY";

fs::path record_path(const fs::path& addon_folder) { return addon_folder / std::string(kDeploymentFileName); }

// Any word other than "cuda" maps to the CPU package, so callers holding a runtime from the record
// check it first.
std::string_view distribution_of(std::string_view runtime) {
  return runtime == "cuda" ? kGpuDistribution : kCpuDistribution;
}

// A reported value as the failure texts show it: the text itself, None when absent.
std::string reported(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool is_string_equal(const Json& obj, std::string_view key, std::string_view want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::optional<std::string> commit_record(const fs::path& addon_folder, const AddonDependencyDeployment& record) {
  std::string bytes;
  try {
    // Serializing can throw, for instance when the probe holds text that is not valid UTF-8.
    bytes = dependency_deployment_json(record);
  } catch (const std::exception& e) {
    return fmt::format("Failed to serialize dependency deployment: {}", e.what());
  }
  // A temporary sibling renamed over the record: there is never a moment without one.
  try {
    core::write_file_atomic(record_path(addon_folder), bytes);
  } catch (const std::system_error& e) {
    // The failed step is known only from how the exception text begins, so this depends on the
    // wording used by write_file_atomic.
    const bool at_rename = std::string_view(e.what()).rfind("rename", 0) == 0;
    return (at_rename ? "Failed to commit dependency deployment: " : "Failed to write dependency deployment: ") +
           core::os_error_text(e.code().value());
  }
  return std::nullopt;
}

}  // namespace

// Two pins "a==1" and "b==2" give "<tag>:linux:a==1|b==2". A changed pin, tag or order gives
// another revision and so makes existing records stale.
std::string dependency_revision(const Requirements& list) {
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined += '|';
    joined += list[i];
  }
  return fmt::format("{}:{}:{}", kDeploymentTag, "linux", joined);
}

std::string dependency_deployment_json(const AddonDependencyDeployment& record) {
  core::OrderedJson out;
  out["desired_revision"] = record.desired_revision;
  out["installed_revision"] = record.installed_revision;
  out["runtime"] = record.runtime;
  // The ordered and the plain JSON are different types, so the probe is converted by writing and
  // parsing it. The outer object keeps its members in the order they are set here.
  out["probe"] = core::OrderedJson::parse(record.probe.dump());
  out["warning"] = record.warning ? core::OrderedJson(*record.warning) : core::OrderedJson(nullptr);
  return out.dump(2, ' ', false, core::OrderedJson::error_handler_t::replace);
}

// An unreadable file, invalid JSON and a missing or mistyped member all end in nullopt, so callers
// treat a damaged record like none at all and deploy again.
std::optional<AddonDependencyDeployment> read_dependency_deployment(const fs::path& addon_folder) {
  std::string text;
  try {
    auto fd = platform::open_read_only(record_path(addon_folder));
    text = platform::read_up_to(fd.get(), kRecordReadLimit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto parsed = core::parse_strict(text);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  const Json& obj = *parsed.value;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto desired = text_of("desired_revision");
  auto installed = text_of("installed_revision");
  auto runtime = text_of("runtime");
  auto probe = obj.find("probe");
  // The probe only has to be present; its content is judged later by probe_matches_runtime.
  if (!desired || !installed || !runtime || probe == obj.end()) return std::nullopt;
  AddonDependencyDeployment record{*desired, *installed, *runtime, *probe, std::nullopt};
  // A missing warning and a null one mean the same, but a warning of another type rejects the
  // whole record.
  if (auto w = obj.find("warning"); w != obj.end() && !w->is_null()) {
    if (!w->is_string()) return std::nullopt;
    record.warning = w->get<std::string>();
  }
  return record;
}

Outcome<Json> probe_onnx_runtime(const fs::path& venv_dir, std::string_view distribution) {
  platform::ProcessOptions o;
  // The venv's interpreter is used so that the import finds the packages installed there and not
  // those of the system.
  o.argv = {venv_python_path(venv_dir).string(), "-c", std::string(kProbeProgram)};
  platform::ProcessResult r;
  try {
    r = platform::run_process(o);
  } catch (const platform::SpawnError& e) {
    return fmt::format("Failed to probe ONNX Runtime: {}", e.what());
  }
  if (!r.status.success())
    return fmt::format("ONNX Runtime probe failed: {}",
                       services::trim_unicode(services::from_utf8_lossy(r.stderr_text)));

  Json out;
  try {
    // The whole of stdout must be one JSON value; a stray line printed by a library during import
    // makes this fail.
    out = Json::parse(services::from_utf8_lossy(r.stdout_text));
  } catch (const Json::exception& e) {
    return fmt::format("ONNX Runtime probe returned invalid JSON: {}", e.what());
  }
  if (!out.is_object() || !out.contains("packages") || !out["packages"].is_object())
    return std::string("ONNX Runtime probe omitted package versions");
  // The CPU and GPU packages install the same Python module, so the version actually imported is
  // checked as well as the package version below.
  if (!is_string_equal(out, "onnxruntime", kManagedRuntimeVersion))
    return fmt::format("ONNX Runtime probe imported version {}, expected {}", reported(out, "onnxruntime"),
                       kManagedRuntimeVersion);
  const Json& packages = out["packages"];
  if (!is_string_equal(packages, distribution, kManagedRuntimeVersion))
    return fmt::format("ONNX Runtime probe expected {} {}, got {}", distribution, kManagedRuntimeVersion,
                       reported(packages, distribution));

  if (distribution == kCpuDistribution) {
    // With both packages present, the files of one may have overwritten the other's, so a matching
    // version number would prove little.
    if (packages.contains(kGpuDistribution)) return std::string("ONNX Runtime CPU probe found a conflicting GPU distribution");
    return out;
  }
  if (packages.contains(kCpuDistribution)) return std::string("ONNX Runtime GPU probe found a conflicting CPU distribution");
  auto preload = out.find("preload");
  if (preload != out.end() && preload->is_object()) {
    auto attempted = preload->find("attempted");
    auto succeeded = preload->find("succeeded");
    // Only a preload that was tried and failed counts. A runtime without preload_dlls reports
    // attempted as false and passes on to the checks below.
    bool preload_failed = attempted != preload->end() && *attempted == true && succeeded != preload->end() &&
                          *succeeded == false;
    if (preload_failed) {
      auto error = preload->find("error");
      return fmt::format("ONNX Runtime GPU preload failed: {}", error != preload->end() && error->is_string()
                                                                   ? error->get<std::string>()
                                                                   : std::string("unknown native library error"));
    }
  }
  // Only presence is checked here; the exact cuDNN version is compared in probe_matches_runtime.
  for (const char* name : kNvidiaDistributions)
    if (!packages.contains(name)) return fmt::format("ONNX Runtime GPU probe is missing {}", name);
  // Stays false if the provider list is missing or not an array, so an incomplete answer fails the
  // GPU probe.
  bool offers_cuda_provider = false;
  if (auto providers = out.find("available_providers"); providers != out.end() && providers->is_array())
    for (const auto& p : *providers) offers_cuda_provider |= p.is_string() && p == "CUDAExecutionProvider";
  if (!offers_cuda_provider) return std::string("ONNX Runtime GPU probe could not load CUDAExecutionProvider");
  return out;
}

// Used both on a fresh probe and on the one stored in the record. Unknown runtimes are refused
// first, since distribution_of would take them for CPU.
bool probe_matches_runtime(std::string_view runtime, const Json& probe) {
  if (runtime != "cpu" && runtime != "cuda") return false;
  if (!probe.is_object() || !is_string_equal(probe, "onnxruntime", kManagedRuntimeVersion)) return false;
  auto packages = probe.find("packages");
  if (packages == probe.end() || !packages->is_object()) return false;
  if (!is_string_equal(*packages, distribution_of(runtime), kManagedRuntimeVersion)) return false;
  return runtime != "cuda" || is_string_equal(*packages, "nvidia-cudnn-cu12", kManagedCudnnVersion);
}

bool dependency_deployment_stale(const fs::path& addon_folder, const std::string& gpu_revision,
                                 const std::string& cpu_revision) {
  auto record = read_dependency_deployment(addon_folder);
  // The wanted revision is the GPU one even in a CPU record, so a changed pin leads to a new
  // attempt with the GPU set.
  if (!record || record->desired_revision != gpu_revision) return true;
  if (!probe_matches_runtime(record->runtime, record->probe)) return true;
  // A CPU build without a warning was never a fallback: the GPU set has not been tried.
  if (record->runtime == "cpu" && !record->warning) return true;
  // A CPU fallback has to match the CPU revision. If it does and carries its warning, it counts as
  // current, so a machine without working CUDA does not reinstall the GPU set each time.
  return record->installed_revision != (record->runtime == "cpu" ? cpu_revision : gpu_revision);
}

// Runs the probe again instead of relying on the record, because packages in the venv can change
// after the record was written.
Outcome<Json> verify_dependency_deployment(const fs::path& addon_folder, const fs::path& venv_dir) {
  auto record = read_dependency_deployment(addon_folder);
  if (!record) return std::string("Auto Tagger dependency deployment is missing");
  if (record->runtime != "cpu" && record->runtime != "cuda")
    return fmt::format("Unknown deployed inference runtime: {}", record->runtime);
  auto probe = probe_onnx_runtime(venv_dir, distribution_of(record->runtime));
  if (std::holds_alternative<std::string>(probe)) return probe;
  // Catches what the probe itself lets through, such as a cuDNN package of another version.
  if (!probe_matches_runtime(record->runtime, std::get<Json>(probe)))
    return fmt::format("Committed {} runtime no longer matches the exact managed dependency set", record->runtime);
  return probe;
}

Outcome<AddonDependencyDeployment> deploy_dependency_set(const fs::path& addon_folder, const fs::path& venv_dir,
                                                         const Requirements& list, bool force,
                                                         const LockProvider& locks) {
  const std::string gpu_revision = dependency_revision(list);
  const Requirements cpu_list = cpu_requirements(list);
  const std::string cpu_revision = dependency_revision(cpu_list);

  if (force) {
    std::error_code ec;
    // The record goes before any package is touched: if the work is interrupted, the next run
    // finds none and starts over. Removing a file that does not exist is not an error.
    fs::remove(record_path(addon_folder), ec);
    if (ec) return fmt::format("Failed to invalidate dependency deployment: {}", core::os_error_text(ec.value()));
  } else if (!dependency_deployment_stale(addon_folder, gpu_revision, cpu_revision)) {
    // The staleness check has read the file already; this second read can still fail if the file
    // vanished in between.
    if (auto record = read_dependency_deployment(addon_folder)) return *record;
    return std::string("Auto Tagger dependency deployment disappeared");
  }

  std::string runtime = "cpu";
  std::optional<std::string> warning;
  bool gpu_path = false;
  if (auto failure = install_requirements(kAutoTaggerId, list, venv_dir, locks)) {
    // The marker text means that the installer has put the CPU runtime back, so the work goes on
    // as CPU and the message is kept as the warning. Any other failure ends the deployment.
    if (failure->find(kRestoredCpuRuntimeText) == std::string::npos) return *failure;
    warning = *failure;
  } else if (std::find(list.begin(), list.end(), kGpuRuntimeRequirement) != list.end()) {
    runtime = "cuda";
    gpu_path = true;
  }

  auto probe = probe_onnx_runtime(venv_dir, distribution_of(runtime));
  std::string installed_revision = gpu_path ? gpu_revision : cpu_revision;
  // A mismatch is turned into a failure text, so that it takes the same fallback path as a probe
  // that failed outright.
  if (auto* out = std::get_if<Json>(&probe); out && !probe_matches_runtime(runtime, *out))
    probe = fmt::format("Installed {} runtime does not match the exact managed dependency set", runtime);
  if (auto* failure = std::get_if<std::string>(&probe)) {
    // Only a GPU set has something to fall back to; a CPU set that fails its probe ends here
    // without a new record.
    if (!gpu_path) return *failure;
    // Copied because failure points into probe, which is overwritten by the CPU probe below.
    const std::string f = *failure;
    // The GPU package has to go first: it shares its module folder with the CPU package, so
    // removing it afterwards would take the CPU files along. The CPU probe also refuses a venv
    // that still holds it.
    if (auto u = pip_uninstall(venv_dir, {"onnxruntime-gpu", "nvidia-cudnn-cu12"}))
      return fmt::format("GPU runtime probe failed: {}; GPU cleanup also failed: {}", f, *u);
    if (auto i = pip_install(venv_dir, cpu_list, locks))
      return fmt::format("GPU runtime probe failed: {}; CPU runtime restoration also failed: {}", f, *i);
    // The restored set has to pass its own probe before it may be recorded.
    probe = probe_onnx_runtime(venv_dir, kCpuDistribution);
    if (auto* cpu_failure = std::get_if<std::string>(&probe)) return *cpu_failure;
    runtime = "cpu";
    installed_revision = cpu_revision;
    // This text does more than inform: dependency_deployment_stale accepts a CPU record only if it
    // has a warning, which marks it as a fallback.
    warning = fmt::format("GPU runtime probe failed: {}; restored the verified CPU inference runtime; use Repair to "
                          "retry CUDA",
                          f);
  }

  // The probe holds JSON at this point, as each path with a failure text has returned. A fallback
  // stores the GPU revision as desired and the CPU revision as installed.
  AddonDependencyDeployment record{gpu_revision, installed_revision, runtime, std::get<Json>(probe), warning};
  // If the record cannot be written, the deployment is reported as failed although the packages
  // are installed.
  if (auto failure = commit_record(addon_folder, record)) return *failure;
  return record;
}

std::optional<std::string> reconcile_tagger_dependencies(const Requirements& list, const fs::path& addon_folder,
                                                         const fs::path& venv_dir, const LockProvider& locks) {
  const std::string gpu_revision = dependency_revision(list);
  const std::string cpu_revision = dependency_revision(cpu_requirements(list));
  // Set when the record looks current but the venv fails its probe. Without it,
  // deploy_dependency_set would find the same record, judge it current and return it without
  // installing anything.
  bool force = false;
  if (!dependency_deployment_stale(addon_folder, gpu_revision, cpu_revision)) {
    if (std::holds_alternative<Json>(verify_dependency_deployment(addon_folder, venv_dir))) return std::nullopt;
    force = true;  // the recorded deployment no longer holds: start over from the GPU set
  }
  auto deployed = deploy_dependency_set(addon_folder, venv_dir, list, force, locks);
  if (auto* failure = std::get_if<std::string>(&deployed)) return *failure;
  return std::nullopt;
}

// The arguments are taken by value and moved into the job, so the work on the pool does not depend
// on objects of the caller.
boost::asio::awaitable<std::optional<std::string>> spawn_dependency_reconciliation(Requirements list,
                                                                                   fs::path addon_folder,
                                                                                   fs::path venv_dir,
                                                                                   LockProvider locks) {
  auto job = [list = std::move(list), addon_folder = std::move(addon_folder), venv_dir = std::move(venv_dir),
              locks = std::move(locks)] { return reconcile_tagger_dependencies(list, addon_folder, venv_dir, locks); };
  co_return co_await core::run_blocking(std::move(job));
}

}  // namespace tessara::addons
