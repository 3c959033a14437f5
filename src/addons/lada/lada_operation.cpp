/*
 * Carries one install or update from the request to the entry's final state. run_lada_operation
 * takes the lock, clears the cancel flag and takes a snapshot of the entry; operate does the work
 * that can fail; the closing update_entry call turns the outcome into a new, restored or failed
 * entry. Meanwhile report_lada_stage overwrites the entry's state and readiness, which is why the
 * snapshot must come first. operate hands its refusals back as text and leaves the final state to
 * that closing step.
 */
#include "addons/lada/lada_operation.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "core/runtime.h"
#include "core/text.h"
#include "addons/addon_catalog.h"
#include "addons/addon_install.h"
#include "addons/lada/lada_deployment.h"
#include "addons/lada/lada_manifest_loader.h"
#include "addons/lada/lada_options.h"
#include "addons/lada_install/lada_installer.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kShutdownText = "Application shutdown is in progress";

// The reason points at a string literal, so the struct can be copied and returned freely.
struct StageText {
  LadaReadinessStatus status;
  const char* reason;
};

StageText stage_text(InstallationProgress::Stage s) {
  using S = InstallationProgress::Stage;
  using R = LadaReadinessStatus;
  // Six stages fold into three readiness statuses: Validating and Activating, for example, both
  // show as Installing and differ only in the reason. Without a default label a compiler can warn
  // when a new stage is left out.
  switch (s) {
    case S::Resolving: return {R::Downloading, "Loading trusted LADA release metadata"};
    case S::Downloading: return {R::Downloading, "Downloading and verifying LADA packages"};
    case S::Installing: return {R::Installing, "Extracting the verified LADA packages"};
    case S::Validating: return {R::Installing, "Validating the installed LADA models"};
    case S::Probing: return {R::Probing, "Running the bounded accelerator and model probe"};
    case S::Activating: return {R::Installing, "Activating the verified LADA deployment"};
  }
  // Reached only by a value outside the enumerators listed above.
  return {R::Installing, ""};
}

// The entry as the operation found it, to be put back when a reinstall fails.
struct EntrySnapshot {
  bool present = false;
  AddonRunState state;
  std::optional<LadaReadiness> readiness;
  bool installed = false;
};

// What is left of a failed install: the staging folder goes; a backup comes back as the active
// deployment when the swap had moved it away, and is removed otherwise. Errors are not reported.
void clean_up_failed_install(const fs::path& staging, const fs::path& backup, const fs::path& final_folder) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  if (fs::exists(fs::symlink_status(backup, ec))) {
    if (!fs::exists(fs::symlink_status(final_folder, ec))) fs::rename(backup, final_folder, ec);
    fs::remove_all(backup, ec);
  }
}

// Steps that need the lock; the failure text of any of them goes through the outcome report.
boost::asio::awaitable<Outcome<LadaReadiness>> operate(AddonManager& manager, std::chrono::milliseconds probe_limit,
                                                       bool accepted_license, LadaBackendPreference configured) {
  if (!accepted_license) co_return fmt::format("You must accept {} before installing LADA", kLadaReleaseLicense);
#if !(defined(__linux__) && defined(__x86_64__))
  co_return std::string("LADA video restoration currently requires Linux x86_64");
#endif
  // The load may wait on the network: reported first so that a cancel is taken meanwhile.
  report_lada_stage(manager, configured, InstallationProgress{});

  const LadaOptions& options = manager.lada_options();
  // The manager's own flag, not a copy: a cancel set there while the operation runs is seen by the
  // download and, through c.cancel, by the installer.
  const std::atomic<bool>& cancel = manager.restoration_cancel_flag();
  LadaInstallContext c;
  c.client = lada_http_client(options);
  auto loaded = co_await load_lada_release_manifest(c.client, cancel, options.trust_root, options.allow_local_manifest);
  if (auto* failure = std::get_if<std::string>(&loaded)) co_return std::move(*failure);
  auto& release = std::get<LoadedLadaManifest>(loaded);

  // Captures the roots by value, so the job does not depend on the options while it runs on the
  // blocking pool.
  auto detect = [roots = options.accelerator_roots] { return detect_accelerators(roots); };
  const AcceleratorDetection host = co_await core::run_blocking(detect);
  // The choice needs both sides: what the host offers and what this release's compatibility data
  // accepts. It therefore waits until the manifest has been validated.
  auto selected = select_lada_backend(host, configured, release.manifest.backend_compatibility);
  if (auto* refusal = std::get_if<LadaBackendRefusal>(&selected)) co_return refusal->message;

  c.backend = std::get<LadaBackendSelection>(selected);
  // The common and model packages are needed whatever the backend; only the middle one depends on
  // the selection.
  c.packages = {kLadaCommonPackage, c.backend.package, kLadaModelPackage};
  // Runs before any folder is made, so a refusal here leaves nothing to clean up.
  auto sizes = lada_selection_sizes(release.manifest, c.packages);
  if (auto* failure = std::get_if<std::string>(&sizes)) co_return std::move(*failure);

  const std::string id = core::uuid_v4();
  // Holds the manager by reference, so the manager must outlive the installer's use of this
  // callback.
  c.report = [&manager, configured](const InstallationProgress& p) { report_lada_stage(manager, configured, p); };
  c.addons_dir = manager.addons_dir();
  // Moved only now, because the backend selection and the size totals above still read the
  // manifest.
  c.manifest = std::move(release.manifest);
  c.source = std::move(release.source);
  c.cancel = &cancel;
  c.total_bytes = std::get<0>(sizes).first;
  // Staging and backup sit beside the final "lada" folder, which lets them change places by rename
  // within one directory. The fresh id keeps their names apart from leftovers of earlier runs.
  c.staging = c.addons_dir / (".lada-staging-" + id);
  c.download_dir = c.staging / ".downloads";
  c.backup = c.addons_dir / (".lada-backup-" + id);
  c.configured = configured;
  c.probe_limit = probe_limit;
  c.pins = options.trust_root;
  c.accelerator_roots = options.accelerator_roots;
  if (options.activation_rename) c.activation.rename = options.activation_rename;

  auto make = [dir = c.download_dir]() -> std::optional<std::string> {
    std::error_code ec;
    // The download folder lies inside staging, so this one call creates both.
    fs::create_directories(dir, ec);
    if (ec) return fmt::format("Failed to create LADA staging directory: {}", core::os_error_text(ec.value()));
    return std::nullopt;
  };
  if (auto failure = co_await core::run_blocking(make)) co_return std::move(*failure);

  // Copied before c is moved into the installer, since the clean-up below still needs the paths.
  const fs::path staging = c.staging;
  const fs::path backup = c.backup;
  const fs::path final_folder = c.addons_dir / "lada";
  auto installed = co_await install_lada(std::move(c));
  if (auto* failure = std::get_if<std::string>(&installed)) {
    auto clean = [staging, backup, final_folder] { clean_up_failed_install(staging, backup, final_folder); };
    // Awaited before the failure is returned, so the caller's later look at the disk sees the
    // state after clean-up.
    co_await core::run_blocking(clean);
    co_return std::move(*failure);
  }
  co_return std::move(std::get<LadaInstalled>(installed).readiness);
}

}  // namespace

// Builds a new readiness for each report, so an active backend or probe evidence from an earlier
// deployment does not linger while the work goes on.
void report_lada_stage(AddonManager& manager, LadaBackendPreference configured, const InstallationProgress& progress) {
  const StageText text = stage_text(progress.stage);
  manager.update_entry(kLadaId, [&](AddonRunEntry& e) {
    e.state = AddonRunState::of(AddonRunState::Kind::Repairing);
    LadaReadiness r;
    r.status = text.status;
    r.reason = text.reason;
    r.configured_backend = configured;
    e.readiness = std::move(r);
    e.installation_progress = progress;
  });
}

std::variant<std::pair<std::uint64_t, std::uint64_t>, std::string> lada_selection_sizes(
    const LadaReleaseManifest& manifest, const std::vector<std::string>& keys) {
  std::uint64_t download = 0;
  for (const auto& key : keys) {
    const std::uint64_t size = manifest.packages.at(key).size;
    // Unsigned addition wraps, so a sum below its starting value means overflow: 2^64 - 1 plus 2
    // gives 1. Without this test the wrapped total could slip under the limit.
    if (download + size < download) return std::string("LADA download size overflow");
    download += size;
  }
  // A total equal to the limit is still accepted.
  if (download > kLadaMaxDownloadSize) return std::string("The selected LADA packages exceed the maximum download size");
  std::uint64_t installed = 0;
  for (const auto& key : keys) {
    // A package that states no installed size counts as 0, so the total is then a lower bound.
    const std::uint64_t size = manifest.packages.at(key).installed_size.value_or(0);
    if (installed + size < installed) return std::string("LADA installed size overflow");
    installed += size;
  }
  if (installed > kLadaMaxInstalledSize)
    return std::string("The selected LADA packages exceed the maximum installed size");
  return std::pair{download, installed};
}

boost::asio::awaitable<Outcome<LadaReadiness>> run_lada_operation(AddonManager& manager,
                                                                  std::chrono::milliseconds probe_limit,
                                                                  bool accepted_license) {
  if (manager.shutting_down()) co_return std::string(kShutdownText);
  // Kept in the coroutine until it ends, so the closing entry update is finished before another
  // operation can start.
  auto lock = manager.operation_lock().try_lock();
  if (!lock.owns_lock()) co_return std::string(kLadaBusyText);
  // A cancel that came for an earlier operation must not stop this one.
  manager.restoration_cancel_flag() = false;
  // Asked again because a shutdown may have begun after the first check, and clearing the flag
  // could have wiped out its cancel.
  if (manager.shutting_down()) co_return std::string(kShutdownText);

  auto look = [&manager] {
    EntrySnapshot s;
    const LadaBackendPreference configured = lada_backend_preference(manager.data_dir());
    if (auto entry = manager.entry(kLadaId)) {
      s.present = true;
      s.state = entry->state;
      s.readiness = entry->readiness;
      // Tells a reinstall from a first install, which decides below whether a failure restores the
      // old entry or records the error.
      s.installed = is_addon_installed(manager.data_dir(), *find_addon(kLadaId));
    }
    return std::pair{configured, s};
  };
  const auto [configured, snapshot] = co_await core::run_blocking(look);

  Outcome<LadaReadiness> outcome = co_await operate(manager, probe_limit, accepted_license, configured);
  // A failed first install whose clean-up left no deployment folder installed nothing: the add-on
  // stays "not installed", with the failure as the reason, and has nothing incomplete to remove.
  bool nothing_left = false;
  // Looked up only for a failed first install. A reinstall gets its old state back whatever the
  // disk holds.
  if (std::holds_alternative<std::string>(outcome) && snapshot.present && !snapshot.installed) {
    auto look_again = [&manager] { return failed_install_left_nothing(manager, kLadaId); };
    nothing_left = co_await core::run_blocking(look_again);
  }

  // Progress is cleared for success and failure alike, so the entry stops showing a running
  // operation.
  manager.update_entry(kLadaId, [&](AddonRunEntry& e) {
    e.installation_progress.reset();
    if (auto* readiness = std::get_if<LadaReadiness>(&outcome)) {
      e.state = AddonRunState::of(AddonRunState::Kind::Installed);
      e.readiness = *readiness;
      return;
    }
    if (!snapshot.present) return;
    // The failure text goes only to the caller here; the entry again describes the deployment it
    // had before.
    if (snapshot.installed) {
      e.state = snapshot.state;
      e.readiness = snapshot.readiness;
      return;
    }
    const std::string& message = std::get<std::string>(outcome);
    // The message is kept either way: as the readiness reason and, when something was left behind,
    // also in the error state.
    e.state = nothing_left ? AddonRunState::of(AddonRunState::Kind::NotInstalled) : AddonRunState::error(message);
    LadaReadiness r;
    r.status = nothing_left ? LadaReadinessStatus::NotInstalled : LadaReadinessStatus::RuntimeFailure;
    r.reason = message;
    r.configured_backend = configured;
    e.readiness = std::move(r);
  });
  co_return outcome;
}

}  // namespace tessara::addons
