#pragma once
// The add-on manager: the run state of every catalogue add-on, and the flags and locks through
// which starts, stops and the exit routine coordinate. Starting and stopping single add-ons are in
// addon_lifecycle.h; this holds what they, the shared state, the start-up resume and the exit share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/process.h"
#include "addons/addon_catalog.h"
#include "core/async_locks.h"
#include "addons/lada/lada_deployment.h"
#include "addons/lada/lada_options.h"
#include "addons/python_runtime.h"
#include "addons/sidecar_config.h"

namespace tessara::addons {

struct AddonRunState {
  enum class Kind { NotInstalled, Installed, Starting, Stopping, Repairing, Running, Stopped, Error };
  Kind kind = Kind::NotInstalled;
  std::string message;  // with Error

  static AddonRunState of(Kind k) { return AddonRunState{k, {}}; }
  static AddonRunState error(std::string m) { return AddonRunState{Kind::Error, std::move(m)}; }
  bool operator==(const AddonRunState&) const = default;
};

// "not_installed", "installed", ..., "error".
std::string_view run_state_word(AddonRunState::Kind k);

// A running sidecar's child process, shared by reference count; its lock keeps the stop routine
// and the health checks from using the child at the same time.
struct AddonProcess {
  explicit AddonProcess(platform::Child c) : child(std::move(c)) {}
  core::AsyncMutex lock;
  platform::Child child;  // guarded by `lock`
};

// How far a restoration install or update has come; its installer writes it while it runs.
struct InstallationProgress {
  enum class Stage { Resolving, Downloading, Installing, Validating, Probing, Activating };
  Stage stage = Stage::Resolving;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> package;
  bool operator==(const InstallationProgress&) const = default;
};
std::string_view installation_stage_word(InstallationProgress::Stage s);

struct AddonRunEntry {
  AddonRunState state;
  std::shared_ptr<AddonProcess> process;
  std::optional<LadaReadiness> readiness;  // only in the "lada" entry
  std::optional<InstallationProgress> installation_progress;  // while a restoration operation runs
};

class AddonManager {
 public:
  // Recovers an interrupted restoration activation, then fills the run table from the catalogue
  // and the disk. Never fails: problems are logged. `lada` configures the restoration add-on.
  explicit AddonManager(std::filesystem::path data_dir, LadaOptions lada = production_lada_options());
  AddonManager(const AddonManager&) = delete;
  AddonManager& operator=(const AddonManager&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const LadaOptions& lada_options() const { return lada_options_; }
  std::filesystem::path addons_dir() const { return data_dir_ / "addons"; }
  std::filesystem::path addon_dir(std::string_view id) const { return addons_dir() / std::string(id); }

  // The entry of `id` (a copy), nullopt for an id outside the catalogue.
  std::optional<AddonRunEntry> entry(std::string_view id) const;
  // Changes one entry under the table lock; false for an unknown id.
  bool update_entry(std::string_view id, const std::function<void(AddonRunEntry&)>& change);
  // Ids in catalogue order.
  std::vector<std::string> ids() const;
  std::size_t size() const;

  std::atomic<bool>& stop_flag() { return *stop_flag_; }
  std::atomic<bool>& shutting_down() { return shutting_down_; }
  // Serialises the restoration add-on's install, update, verification and uninstall.
  core::AsyncMutex& operation_lock() { return operation_lock_; }
  // Asks a running restoration install or update to stop at its next check point.
  std::atomic<bool>& restoration_cancel_flag() { return restoration_cancel_flag_; }
  core::AsyncRwLock& lifecycle_lock() { return lifecycle_lock_; }
  // Set before the first start; read without a lock afterwards.
  SidecarConfig& sidecar_config() { return sidecar_config_; }
  const SidecarConfig& sidecar_config() const { return sidecar_config_; }
  // Where installs take their interpreter from; set before the first install.
  PythonRuntimeConfig& python_runtime_config() { return python_runtime_config_; }
  const PythonRuntimeConfig& python_runtime_config() const { return python_runtime_config_; }

 private:
  // Declared in this order: the run table, the data directory, the stop flag.
  mutable std::mutex table_mu_;
  std::vector<std::pair<std::string, AddonRunEntry>> run_table_;
  std::filesystem::path data_dir_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  core::AsyncMutex operation_lock_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> restoration_cancel_flag_{false};
  core::AsyncRwLock lifecycle_lock_;
  SidecarConfig sidecar_config_;
  PythonRuntimeConfig python_runtime_config_;
  LadaOptions lada_options_;
};

// Installed by installation kind: PythonVenv when <addon>/venv exists, ManagedBundle when the
// deployment record loads, Builtin when <addon>/installed.json exists.
bool is_addon_installed(const std::filesystem::path& data_dir, const AddonDescriptor& d);

// Kills the child's whole process group and then the child itself, unless it was already reaped
// (the caller holds the handle's lock). Does not wait. Returns the errno of the direct kill, 0 when
// it succeeded or nothing was left to kill.
int kill_addon_process(AddonProcess& process);
// Polls the child (the caller holds the handle's lock) until it has ended or `limit` has passed;
// true when it ended.
boost::asio::awaitable<bool> wait_for_addon_exit(AddonProcess& process, std::chrono::milliseconds limit);
// Drops a reference to a process handle on the blocking pool: the last one reaps the child, which
// must not block an io thread.
boost::asio::awaitable<void> release_addon_process(std::shared_ptr<AddonProcess> process);

// The restoration recovery step of construction (exposed for tests). Returns the failure message,
// nullopt when the recovery finished or was skipped.
std::optional<std::string> recover_interrupted_lada_activation(const std::filesystem::path& addons_dir);

// The add-on part of the exit: refuse further starts, wait for running starts and stops, stop every
// add-on process (its whole process group), mark the entries stopped. Waits at most `exit_wait`
// for each child.
boost::asio::awaitable<void> stop_all_addons_for_exit(AddonManager& manager,
                                                      std::chrono::milliseconds exit_wait = std::chrono::seconds(5));

}  // namespace tessara::addons
