/*
 * Keeps one run entry per catalogue add-on in a table guarded by a plain mutex: readers get
 * copies, and writers pass a callback that runs under that mutex. Construction first repairs a
 * half-finished LADA activation, then derives each entry's initial state from what is on disk.
 * Child processes hang off the entries as shared handles, and the helpers here kill them, poll for
 * their end and drop the handles without blocking an io thread. The exit routine combines these:
 * it raises the flags, takes the operation lock and then the lifecycle lock, detaches the handles
 * from the table, and kills and awaits the children outside the table mutex.
 */
#include "addons/addon_manager.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/process_tree.h"

namespace tessara::addons {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kAddonManagerTarget = "tessara_lib::addons::manager";

// Searching backwards from position 0 compares at the very start alone, so a long name is not
// scanned.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string manager_io_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

}  // namespace

std::string_view run_state_word(AddonRunState::Kind k) {
  using K = AddonRunState::Kind;
  switch (k) {
    case K::NotInstalled: return "not_installed";
    case K::Installed: return "installed";
    case K::Starting: return "starting";
    case K::Stopping: return "stopping";
    case K::Repairing: return "repairing";
    case K::Running: return "running";
    case K::Stopped: return "stopped";
    case K::Error: return "error";
  }
  // The switch covers every enumerator, so this is reached just for a value cast from outside the
  // enum.
  return "error";
}

std::string_view installation_stage_word(InstallationProgress::Stage s) {
  using S = InstallationProgress::Stage;
  switch (s) {
    case S::Resolving: return "resolving";
    case S::Downloading: return "downloading";
    case S::Installing: return "installing";
    case S::Validating: return "validating";
    case S::Probing: return "probing";
    case S::Activating: return "activating";
  }
  return "resolving";
}

bool is_addon_installed(const fs::path& data_dir, const AddonDescriptor& d) {
  fs::path dir = data_dir / "addons" / std::string(d.id);
  // The error-code overload turns a failed look-up, such as a denied permission, into false, so an
  // unreadable folder counts as not installed instead of throwing.
  std::error_code ec;
  switch (d.installation) {
    case AddonInstallation::PythonVenv: return fs::exists(dir / "venv", ec);
    case AddonInstallation::ManagedBundle: return std::holds_alternative<LadaDeployment>(load_lada_deployment(dir));
    case AddonInstallation::Builtin: return fs::exists(dir / "installed.json", ec);
  }
  return false;
}

// What happens depends on whether the active folder exists. With it present, backups are leftovers
// and are deleted. With it absent, a single backup is renamed into its place, while two or more
// end the recovery before anything is deleted, because nothing here tells which one is right.
std::optional<std::string> recover_interrupted_lada_activation(const fs::path& addons_dir) {
  std::error_code ec;
  fs::directory_iterator it(addons_dir, ec);
  if (ec) return std::nullopt;  // no addons folder yet: nothing to recover

  std::vector<fs::path> backups;
  std::vector<fs::path> stagings;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (starts_with(name, ".lada-backup-")) backups.push_back(it->path());
    else if (starts_with(name, ".lada-staging-")) stagings.push_back(it->path());
  }

  fs::path active = addons_dir / std::string(kLadaId);
  // symlink_status does not follow links, so an active path that is a dangling link still counts
  // as present and no backup is moved onto it.
  if (!fs::exists(fs::symlink_status(active, ec))) {
    if (backups.size() > 1) return std::string("Multiple LADA rollback deployments exist; refusing to discard them");
    if (backups.size() == 1) {
      // An activation moved the old deployment aside and died before the new one was in place.
      fs::rename(backups.front(), active, ec);
      if (ec) return "Failed to restore the interrupted LADA deployment: " + manager_io_text(ec);
    }
  }
  for (const auto& b : backups) {
    // After a restore the list still holds the backup's old path, which the rename has emptied.
    if (!fs::exists(fs::symlink_status(b, ec))) continue;
    fs::remove_all(b, ec);
    if (ec) return "Failed to remove stale LADA rollback data: " + manager_io_text(ec);
  }
  for (const auto& s : stagings) {
    fs::remove_all(s, ec);
    if (ec) return "Failed to remove stale LADA staging data: " + manager_io_text(ec);
  }
  return std::nullopt;
}

AddonManager::AddonManager(fs::path data_dir, LadaOptions lada)
    : data_dir_(std::move(data_dir)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      lada_options_(std::move(lada)) {
  // Must come before the loop below: the installed check reads the active folder, so an add-on
  // restored later would be entered as not installed until something updated its entry. A failure
  // is logged and construction goes on.
  if (auto failure = recover_interrupted_lada_activation(addons_dir()))
    core::log::error(kAddonManagerTarget, "[AddonManager] Failed to recover interrupted LADA activation: {}", *failure);

  for (const auto& d : addon_catalog()) {
    AddonRunEntry e;
    bool installed = is_addon_installed(data_dir_, d);
    e.state = AddonRunState::of(installed ? AddonRunState::Kind::Installed : AddonRunState::Kind::NotInstalled);
    if (d.id == kLadaId) {
      LadaReadiness r;
      // An installed deployment starts as probing, since up to here just its record has been
      // loaded.
      r.status = installed ? LadaReadinessStatus::Probing : LadaReadinessStatus::NotInstalled;
      r.reason = installed ? kLadaSchedulingText : kLadaInstallText;
      r.configured_backend = lada_backend_preference(data_dir_);
      e.readiness = std::move(r);
    }
    std::string id(d.id);
    bool replaced = false;
    // A repeated catalogue id overwrites the earlier entry in place, so keys stay unique; the
    // look-ups below rely on that by stopping at the first match.
    for (auto& [key, entry] : run_table_) {
      if (key == id) {
        entry = e;
        replaced = true;
      }
    }
    if (!replaced) run_table_.emplace_back(std::move(id), std::move(e));
  }
  core::log::info(kAddonManagerTarget, "[AddonManager] Initialized with {} addons (data_dir: {})", run_table_.size(),
                  data_dir_.string());
}

// The copy shares the process handle, so a caller that keeps it also keeps the child object alive
// and may end up holding the last reference. The state in it can be outdated as soon as the lock
// is released.
std::optional<AddonRunEntry> AddonManager::entry(std::string_view id) const {
  std::lock_guard lock(table_mu_);
  for (const auto& [key, e] : run_table_)
    if (key == id) return e;
  return std::nullopt;
}

// The callback runs with the non-recursive table mutex held, so it must be short and must not call
// back into entry, ids, size or update_entry, which would deadlock.
bool AddonManager::update_entry(std::string_view id, const std::function<void(AddonRunEntry&)>& change) {
  std::lock_guard lock(table_mu_);
  for (auto& [key, e] : run_table_) {
    if (key == id) {
      change(e);
      return true;
    }
  }
  return false;
}

std::vector<std::string> AddonManager::ids() const {
  std::lock_guard lock(table_mu_);
  std::vector<std::string> out;
  for (const auto& kv : run_table_) out.push_back(kv.first);
  return out;
}

std::size_t AddonManager::size() const {
  std::lock_guard lock(table_mu_);
  return run_table_.size();
}

int kill_addon_process(AddonProcess& process) {
  platform::Child& child = process.child;
  // Once a child is reaped the system may give its pid to an unrelated process, so no signal may
  // be sent after that. An exited but unreaped child still holds its pid.
  if (child.reaped()) return 0;
  const pid_t pid = child.pid();
  platform::kill_process_tree(pid);
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

// The first check comes before any sleep, so a child that has already ended costs no delay and a
// zero limit still gives a correct answer. Sleeping in steps of 20 ms, the wait can overrun the
// limit by about one step.
asio::awaitable<bool> wait_for_addon_exit(AddonProcess& process, std::chrono::milliseconds limit) {
  // Poll rather than block: this runs on an io thread, and a child that ignores the kill (stuck in
  // the kernel) must not hold the caller for longer than the limit.
  auto exited = [&process] {
    try {
      return process.child.reaped() || process.child.try_wait().has_value();
    } catch (const std::exception&) {
      return true;  // nothing left to wait for
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool ended = exited();
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    ended = exited();
  }
  co_return ended;
}

asio::awaitable<void> release_addon_process(std::shared_ptr<AddonProcess> process) {
  if (!process) co_return;
  // The reference is moved into the closure and reset inside its body, so the drop happens on the
  // pool thread and not when this coroutine's frame is destroyed.
  auto drop = [p = std::move(process)]() mutable { p.reset(); };
  co_await core::run_blocking(std::move(drop));
}

asio::awaitable<void> stop_all_addons_for_exit(AddonManager& manager, std::chrono::milliseconds exit_wait) {
  // The flags go up before the locks are awaited, so that work holding a lock can notice them and
  // finish early.
  manager.shutting_down() = true;
  // A restoration install or update ends at its next check instead of holding the exit for a whole
  // download; an activation already begun still finishes.
  manager.restoration_cancel_flag() = true;
  manager.stop_flag() = true;
  // Operation lock first, lifecycle lock second: code that needs both must keep this order, or two
  // holders can wait for each other.
  auto operation = co_await manager.operation_lock().lock();
  auto lifecycle = co_await manager.lifecycle_lock().lock();
  core::log::info(kAddonManagerTarget, "[AddonManager] Stopping all running addons...");

  std::vector<std::pair<std::string, std::shared_ptr<AddonProcess>>> running;
  for (const auto& id : manager.ids()) {
    manager.update_entry(id, [&](AddonRunEntry& e) {
      // Taking the handle out of the entry leaves the table without a reference to a dying child.
      // The handles are collected here and awaited later because the table mutex must not be held
      // across a suspension.
      auto process = std::exchange(e.process, nullptr);
      if (e.state.kind != AddonRunState::Kind::NotInstalled) e.state = AddonRunState::of(AddonRunState::Kind::Stopped);
      if (process) running.emplace_back(id, std::move(process));
    });
  }

  // Children are handled one after another, so the waits add up: three that ignore the kill at 5 s
  // each take about 15 s.
  for (auto& [id, process] : running) {
    auto guard = co_await process->lock.lock();
    // try_wait also reaps a child that has already exited, in which case no signal is sent.
    if (!process->child.try_wait()) {
      core::log::info(kAddonManagerTarget, "[AddonManager] Killing addon '{}' (PID {})", id, process->child.pid());
      if (int err = kill_addon_process(*process))
        core::log::warn(kAddonManagerTarget, "[AddonManager] Failed to kill addon '{}': {}", id, core::os_error_text(err));
    }
    if (!co_await wait_for_addon_exit(*process, exit_wait)) {
      core::log::warn(kAddonManagerTarget, "[AddonManager] Timed out waiting for addon '{}' to exit", id);
      // Left behind on purpose: dropping the last handle would block in waitpid on a child that
      // will not die, and the process is about to end anyway.
      guard.release();
      // This heap copy is not freed, so the count stays above zero when `running` is destroyed.
      new std::shared_ptr<AddonProcess>(process);
    }
  }

  core::log::info(kAddonManagerTarget, "[AddonManager] All addons stopped");
  lifecycle.release();
  operation.release();
}

}  // namespace tessara::addons
