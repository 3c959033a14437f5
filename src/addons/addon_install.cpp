/*
 * Puts add-ons on disk, repairs them and takes them off again, keeping the manager's run state in
 * step. A Python add-on passes through interpreter, staged environment, packages and sources in
 * that order; a built-in one just gets a marker file. Install and repair can hand over to each
 * other, depending on what is found on disk. The run state is set after the disk work has
 * succeeded, so on failure a caller that marked the add-on through begin_addon_state_change must
 * settle the state itself.
 */
#include "addons/addon_install.h"

#include <fstream>
#include <random>
#include <vector>

#include <fmt/core.h>

#include "addons/addon_paths.h"
#include "addons/inference_runtime.h"
#include "addons/python_interpreter.h"
#include "addons/requirements.h"
#include "addons/sidecar_sources.h"
#include "core/log.h"
#include "core/runtime.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAddonInstallTarget = "tessara_lib::addons::manager";
using K = AddonRunState::Kind;

std::string io_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

void set_addon_status(AddonManager& manager, std::string_view id, AddonRunState state) {
  manager.update_entry(id, [&](AddonRunEntry& e) { e.state = std::move(state); });
}

// A provider set in the sidecar configuration replaces the built-in source tables; locks_of does
// the same for pip locks.
SourceProvider sources_of(const AddonManager& manager) {
  const auto& c = manager.sidecar_config();
  return c.sources ? c.sources : SourceProvider(&addon_source_files);
}

LockProvider locks_of(const AddonManager& manager) {
  const auto& c = manager.sidecar_config();
  return c.locks ? c.locks : LockProvider(&bundled_lock);
}

// Writes the carried sources in table order; the first failing file ends it with
// "<prefix> <name>: <error>". `wrote` tells whether the add-on has a table at all.
std::optional<std::string> deploy_sources(const AddonManager& manager, std::string_view id, const fs::path& folder,
                                          std::string_view prefix, bool* wrote = nullptr) {
  auto table = sources_of(manager)(id);
  if (wrote) *wrote = table.has_value();
  if (!table) return std::nullopt;
  // Each file is passed as a span of one, so that a failure can be reported with the name of the
  // file that caused it.
  for (const SourceFile& file : *table) {
    try {
      write_addon_sources(folder, std::span<const SourceFile>(&file, 1));
    } catch (const std::system_error& e) {
      return fmt::format("{} {}: {}", prefix, file.name, core::os_error_text(e.code().value()));
    }
  }
  return std::nullopt;
}

// A fresh sibling of `venv` for an environment under construction.
fs::path staging_venv_path(const fs::path& addon_folder) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string suffix;
  // sizeof counts the terminating NUL, so 63 - 1 leaves the 62 letters and digits to pick from.
  // The staging folder lies inside the add-on folder, next to its target, so the later rename
  // moves a directory within one parent.
  for (int i = 0; i < 6; ++i) suffix += kChars[rd() % (sizeof(kChars) - 1)];
  return addon_folder / (".venv-build-" + suffix);
}

// Installs the add-on's packages into `venv_dir`.
std::optional<std::string> install_packages(const AddonManager& manager, const AddonDescriptor& d,
                                            const fs::path& addon_folder, const fs::path& venv_dir) {
  Requirements list = sidecar_pip_packages(d.id, d.python_packages);
  // The auto tagger's packages go in as a dependency set, which deploy_addon_sources can later
  // test for staleness and verify. The variant's string alternative is the failure text; its other
  // alternative means success.
  if (d.id == kAutoTaggerId) {
    auto deployed = deploy_dependency_set(addon_folder, venv_dir, list, true, locks_of(manager));
    if (auto* failure = std::get_if<std::string>(&deployed)) return *failure;
    return std::nullopt;
  }
  return install_requirements(d.id, list, venv_dir, locks_of(manager));
}

// Builds an environment with its packages beside `venv` and moves it into place only when it is
// complete, so a failed build never leaves a `venv` that counts as installed. An existing `venv`
// is replaced (its removal failing with `replace_failure_prefix`).
std::optional<std::string> build_environment(const AddonManager& manager, const AddonDescriptor& d,
                                             const fs::path& interpreter, const fs::path& addon_folder,
                                             std::string_view replace_failure_prefix) {
  const fs::path venv = addon_folder / "venv";
  const fs::path staging = staging_venv_path(addon_folder);
  auto failure = create_addon_venv(interpreter, staging, manager.python_runtime_config().system_site_packages);
  if (!failure) failure = install_packages(manager, d, addon_folder, staging);
  std::error_code ec;
  // The old environment is touched only now, after the new one has its packages, so a failed
  // download or build leaves it as it was. symlink_status looks at the entry itself, so a dangling
  // link named "venv" is found and removed as well.
  if (!failure && fs::exists(fs::symlink_status(venv, ec))) {
    fs::remove_all(venv, ec);
    if (ec) failure = fmt::format("{}{}", replace_failure_prefix, io_text(ec));
  }
  if (!failure) {
    fs::rename(staging, venv, ec);
    if (ec) failure = fmt::format("Failed to create virtual environment: {}", io_text(ec));
  }
  // Runs for a failure of any earlier step, including the rename. Errors of this clean-up are
  // dropped, so the caller gets the reason the build failed.
  if (failure) fs::remove_all(staging, ec);
  return failure;
}

// The locks an install hands to pip, written into the add-on folder before pip runs and anew by
// every install: no part of an installation.
bool is_pip_lock(const fs::path& name) {
  for (LockSet set : {LockSet::Plain, LockSet::Gpu, LockSet::Cpu})
    if (name == lock_file_name(set)) return true;
  return false;
}

// After a failed install of an add-on that did not count as installed. Its environment was built
// aside and is gone again, so a folder holding nothing but pip locks holds no installation: it is
// removed, and the add-on reads "not installed" again. Anything else in it keeps the folder.
void remove_folder_of_failed_install(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> locks;
  // This pass only collects. A subdirectory, a symbolic link or a file with another name ends the
  // function before anything has been deleted, so a folder with a lock and one foreign file keeps
  // both.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const bool file = it->symlink_status(ec).type() == fs::file_type::regular;
    if (ec || !file || !is_pip_lock(it->path().filename())) return;
    locks.push_back(it->path());
  }
  // An error while opening or walking the folder means its contents are not fully known, so
  // nothing is removed.
  if (ec) return;
  for (const fs::path& lock : locks)
    if (!fs::remove(lock, ec)) return;
  // fs::remove, unlike remove_all, refuses a directory that is not empty, so a file that appeared
  // since the scan keeps the folder.
  fs::remove(folder, ec);
}

// A Python or built-in add-on's install over a folder without an installation (steps from the
// folder on).
std::optional<std::string> install_fresh(AddonManager& manager, const AddonDescriptor& d, const fs::path& folder) {
  const std::string_view id = d.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fmt::format("Failed to create addon directory: {}", io_text(ec));

  if (d.installation == AddonInstallation::Builtin) {
    std::ofstream out(addon_install_marker_path(manager.data_dir(), id), std::ios::binary | std::ios::trunc);
    out << kInstallMarkerContent;
    // Flushing pushes buffered bytes out before the stream is tested; without it a write error
    // could surface only in the destructor, where nobody sees it.
    out.flush();
    if (!out) return fmt::format("Failed to write install marker: {}", core::os_error_text(errno));
    set_addon_status(manager, id, AddonRunState::of(K::Installed));
    core::log::info(kAddonInstallTarget, "[AddonManager] Built-in addon '{}' installed", id);
    return std::nullopt;
  }

  auto interpreter = ensure_python_runtime(manager.data_dir(), id == "brindle-create", manager.python_runtime_config());
  if (auto* failure = std::get_if<std::string>(&interpreter)) return *failure;
  const fs::path& python = std::get<fs::path>(interpreter);
  // Checked before the environment is built, so an unsuitable interpreter costs no package
  // installation.
  if (id == kAutoTaggerId)
    if (auto failure = check_python_version(python)) return failure;
  if (auto failure = build_environment(manager, d, python, folder, "")) return failure;
  bool has_table = false;
  // Sources follow the environment on purpose: when the build fails, none has been written yet,
  // and the folder can still qualify for removal by remove_folder_of_failed_install.
  if (auto failure = deploy_sources(manager, id, folder, "Failed to write", &has_table)) return failure;
  if (has_table) core::log::info(kAddonInstallTarget, "[AddonManager] Deployed sources for addon '{}'", id);
  set_addon_status(manager, id, AddonRunState::of(K::Installed));
  core::log::info(kAddonInstallTarget, "[AddonManager] Addon '{}' installed successfully", id);
  return std::nullopt;
}

}  // namespace

// Only a definite "not found" answers true. A lookup that fails for another reason, such as
// missing permission, yields a different file type and so answers false.
bool failed_install_left_nothing(const AddonManager& manager, std::string_view id) {
  std::error_code ec;
  return fs::symlink_status(manager.addon_dir(id), ec).type() == fs::file_type::not_found;
}

std::variant<bool, std::string> begin_addon_state_change(AddonManager& manager, std::string_view id) {
  std::optional<std::string> refusal;
  bool was_running = false;
  // The test and the switch to Repairing share one callback, so there is no gap in which this
  // function has seen an idle state but not yet claimed it. A running add-on is admitted: its
  // state becomes Repairing while its process stays in the entry, and the true answer tells the
  // caller that it was running. stop_addon accepts that combination when called with
  // during_repair.
  const bool found = manager.update_entry(id, [&](AddonRunEntry& e) {
    if (e.state.kind == K::Starting || e.state.kind == K::Stopping || e.state.kind == K::Repairing) {
      refusal = fmt::format("Addon '{}' is already changing state", id);
      return;
    }
    was_running = e.state.kind == K::Running;
    e.state = AddonRunState::of(K::Repairing);
  });
  if (!found) return fmt::format("No state for addon '{}'", id);
  if (refusal) return *refusal;
  return was_running;
}

std::optional<std::string> deploy_addon_sources(AddonManager& manager, std::string_view id) {
  const AddonDescriptor* d = find_addon(id);
  if (!d) return fmt::format("Unknown addon: {}", id);
  if (d->installation == AddonInstallation::ManagedBundle)
    return fmt::format("Addon '{}' requires its verified managed-bundle installer", id);
  const fs::path folder = addon_dir(manager.data_dir(), id);

  // Installing over an existing installation rewrites its sources and skips interpreter and
  // environment work, unless the auto tagger's dependencies turn out to be outdated or damaged.
  if (is_addon_installed(manager.data_dir(), *d)) {
    if (id == kAutoTaggerId) {
      Requirements list = sidecar_pip_packages(id, d->python_packages);
      const fs::path venv = addon_venv_dir(manager.data_dir(), id);
      // The deployment is compared with two revisions, that of the normal list and that of its CPU
      // variant. If it is stale, or if verification answers with a failure text, the repair takes
      // over and its result becomes the result of this install.
      if (dependency_deployment_stale(folder, dependency_revision(list), dependency_revision(cpu_requirements(list))) ||
          std::holds_alternative<std::string>(verify_dependency_deployment(folder, venv)))
        return repair_addon(manager, id);
    }
    if (auto failure = deploy_sources(manager, id, folder, "Failed to write")) return failure;
    set_addon_status(manager, id, AddonRunState::of(K::Installed));
    core::log::info(kAddonInstallTarget, "[AddonManager] Addon '{}' already installed", id);
    return std::nullopt;
  }

  auto failure = install_fresh(manager, *d, folder);
  // Asked again after the failure, because the environment may already have been moved into place
  // when a later source file could not be written. An add-on that now counts as installed keeps
  // its folder.
  if (failure && !is_addon_installed(manager.data_dir(), *d)) remove_folder_of_failed_install(folder);
  return failure;
}

std::optional<std::string> repair_addon(AddonManager& manager, std::string_view id) {
  const AddonDescriptor* d = find_addon(id);
  if (!d) return fmt::format("Unknown addon: {}", id);
  if (d->installation == AddonInstallation::ManagedBundle)
    return fmt::format("Addon '{}' must be repaired by its verified managed-bundle installer", id);
  if (d->installation == AddonInstallation::Builtin) return fmt::format("Addon '{}' does not require a sidecar", id);
  const fs::path folder = addon_dir(manager.data_dir(), id);
  const fs::path venv = addon_venv_dir(manager.data_dir(), id);
  std::error_code ec;
  // Without an environment there is nothing to repair in place, so the call becomes an install.
  if (!fs::exists(venv, ec)) return deploy_addon_sources(manager, id);

  // check_python_version answers a text when the interpreter is unsuitable, so a value here means
  // the environment must be rebuilt from another interpreter. Otherwise the packages are installed
  // straight into the existing environment, without staging.
  if (id == kAutoTaggerId && check_python_version(venv_python_path(venv))) {
    auto interpreter = ensure_python_runtime(manager.data_dir(), false, manager.python_runtime_config());
    if (auto* failure = std::get_if<std::string>(&interpreter)) return *failure;
    const fs::path& python = std::get<fs::path>(interpreter);
    // The replacement interpreter has to pass the same check before the old environment is given
    // up.
    if (auto failure = check_python_version(python)) return failure;
    if (auto failure =
            build_environment(manager, *d, python, folder, "Failed to replace unsupported managed environment: "))
      return failure;
  } else if (auto failure = install_packages(manager, *d, folder, venv)) {
    return failure;
  }
  if (auto failure = deploy_sources(manager, id, folder, "Failed to deploy")) return failure;
  set_addon_status(manager, id, AddonRunState::of(K::Installed));
  return std::nullopt;
}

std::optional<std::string> remove_stale_lada_install_data(const fs::path& addons_dir) {
  std::error_code ec;
  // A folder that cannot be opened counts as having nothing to clean up, so the answer is success.
  fs::directory_iterator it(addons_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // rfind with position 0 can match only at the start of the name: ".lada-staging-x" is removed,
    // while "lada" and "x.lada-staging-" are skipped.
    if (name.rfind(".lada-staging-", 0) != 0 && name.rfind(".lada-backup-", 0) != 0) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) return fmt::format("Failed to remove stale LADA installation data: {}", io_text(rm));
  }
  return std::nullopt;
}

std::optional<std::string> uninstall_addon(AddonManager& manager, std::string_view id) {
  if (!find_addon(id)) return fmt::format("Unknown addon: {}", id);
  auto entry = manager.entry(id);
  if (!entry) return fmt::format("No state for addon '{}'", id);
  const K kind = entry->state.kind;
  // The process handle is tested besides the state, since a handle can still be held while the
  // state names no running phase. Repairing is let through, so a caller that has claimed the
  // add-on with begin_addon_state_change can uninstall it.
  if (kind == K::Starting || kind == K::Stopping || kind == K::Running || entry->process)
    return fmt::format("Addon '{}' must be stopped before uninstalling", id);
  entry.reset();  // the process handle copy must not outlive this check

  const fs::path folder = addon_dir(manager.data_dir(), id);
  std::error_code ec;
  // A missing folder is no error, so uninstalling an add-on that was never installed still
  // succeeds and resets its entry.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return fmt::format("Failed to remove addon directory: {}", io_text(ec));
  }
  if (id == kLadaId)
    if (auto failure = remove_stale_lada_install_data(manager.addons_dir())) return failure;

  // Reached only after the files are gone; a failed removal returns earlier and leaves the entry
  // unchanged. The restoration add-on also gets a new readiness record, which keeps the configured
  // backend preference.
  manager.update_entry(id, [&](AddonRunEntry& e) {
    e.state = AddonRunState::of(K::NotInstalled);
    e.installation_progress.reset();
    if (id == kLadaId) {
      LadaReadiness r;
      r.status = LadaReadinessStatus::NotInstalled;
      r.reason = kLadaInstallText;
      r.configured_backend = lada_backend_preference(manager.data_dir());
      e.readiness = std::move(r);
    }
  });
  core::log::info(kAddonInstallTarget, "[AddonManager] Addon '{}' uninstalled", id);
  return std::nullopt;
}

}  // namespace tessara::addons
