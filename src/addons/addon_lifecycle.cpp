/*
 * Starts and stops add-on sidecar processes and answers where a running one can be reached. The
 * manager's entry holds the shared state and process handle, and since both operations suspend
 * often, each checks the entry again after waiting before it writes a result. A start moves
 * through Starting to Running or Error; a stop takes the process out of the entry and ends at
 * Installed or NotInstalled. Failures are thrown as std::runtime_error. The lock inside each
 * AddonProcess guards the child while it is killed, waited for or inspected.
 */
#include "addons/addon_lifecycle.h"

#include <stdexcept>
#include <system_error>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "addons/addon_paths.h"
#include "addons/addon_sidecar.h"
#include "addons/inference_runtime.h"
#include "addons/requirements.h"
#include "addons/run_state.h"
#include "core/app_error.h"
#include "core/debug_text.h"
#include "core/log.h"
#include "core/runtime.h"
#include "services/streaming/transcode_service.h"

namespace tessara::addons {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using K = AddonRunState::Kind;

namespace {

constexpr const char* kAddonLifecycleTarget = "tessara_lib::addons::manager";

[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// For failures after a start has been admitted: the entry leaves Starting for Error before the
// exception goes out, so the add-on can be started again. Refusals before admission use plain fail
// and leave the state alone.
[[noreturn]] void fail_with_error(AddonManager& manager, const std::string& id, std::string message) {
  record_addon_error(manager, id, message);
  fail(std::move(message));
}

std::string cancelled_text(const std::string& id) { return fmt::format("Addon '{}' start was cancelled", id); }

// Something answering on 127.0.0.1:port means another program holds it.
asio::awaitable<bool> port_answers(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  // Any connection error, normally a refusal, is taken as "nobody is listening".
  if (ec) co_return false;
  socket.close(ec);
  co_return true;
}

// The start's own kill: the whole tree, without waiting.
asio::awaitable<void> kill_own_process(const std::shared_ptr<AddonProcess>& process) {
  // The lock keeps the kill from running beside a stop that is working on the same child.
  auto guard = co_await process->lock.lock();
  kill_addon_process(*process);
}

// When deploy_failure is set the interpreter was not looked for, so its flag is still false. The
// caller therefore has to test the failure first, or it would report a missing interpreter
// instead.
struct Prepared {
  std::optional<std::string> deploy_failure;  // brindle-create only
  bool interpreter_exists = false;
};

// Writes the carried sources (a failed file is a warning, except for brindle-create, which stops
// at the first), then looks for the interpreter.
Prepared prepare_folder(const SourceProvider& sources, const std::string& id, const fs::path& folder,
                        const fs::path& interpreter) {
  Prepared out;
  if (auto table = sources(id)) {
    for (const SourceFile& file : *table) {
      try {
        write_addon_sources(folder, std::span<const SourceFile>(&file, 1));
      } catch (const std::system_error& e) {
        const std::string reason = core::os_error_text(e.code().value());
        if (id == "brindle-create") {
          out.deploy_failure = fmt::format("Failed to deploy {}: {}", file.name, reason);
          return out;
        }
        core::log::warn(kAddonLifecycleTarget, "[AddonManager] Failed to deploy {} for '{}': {}", file.name, id, reason);
      }
    }
  }
  std::error_code ec;
  out.interpreter_exists = fs::exists(interpreter, ec);
  return out;
}

}  // namespace

// Overwrites whatever state the entry has, without checking who set it.
void record_addon_error(AddonManager& manager, std::string_view id, const std::string& message) {
  manager.update_entry(id, [&](AddonRunEntry& e) { e.state = AddonRunState::error(message); });
}

asio::awaitable<void> start_addon_sidecar(AddonManager& manager, std::string id) {
  // Held in shared mode, so starts and stops of different add-ons can overlap while an exclusive
  // holder waits for them. The shutdown flag is read after the lock is obtained, because it may
  // have been set during the wait.
  auto lifecycle = co_await manager.lifecycle_lock().lock_shared();
  if (manager.shutting_down()) fail(services::kShutdownInProgressText);
  const AddonDescriptor* d = find_addon(id);
  if (!d) fail("Unknown addon: " + id);
  if (d->installation == AddonInstallation::ManagedBundle)
    fail(fmt::format("Addon '{}' is started only for an owned playback session", id));
  if (d->runtime == AddonRuntime::Builtin) fail(fmt::format("Addon '{}' does not require a sidecar", id));

  // Refreshed first, so that admission is decided on the current state rather than on the last
  // recorded one.
  refresh_addon_run_state(manager, id);
  enum class Admission { Busy, NotInstalled, Running, Admitted } admission = Admission::Admitted;
  // Reading the state and claiming it as Starting happen in one callback, so of two starts the
  // second finds Starting and is refused as busy. Error is admitted, which makes a retry after a
  // failed start possible. Running counts as success and launches nothing.
  const bool has_entry = manager.update_entry(id, [&](AddonRunEntry& e) {
    switch (e.state.kind) {
      case K::Starting:
      case K::Stopping:
      case K::Repairing: admission = Admission::Busy; return;
      case K::NotInstalled: admission = Admission::NotInstalled; return;
      case K::Running: admission = Admission::Running; return;
      case K::Installed:
      case K::Stopped:
      case K::Error: e.state = AddonRunState::of(K::Starting); return;
    }
  });
  if (!has_entry) fail(fmt::format("No state for addon '{}'", id));
  if (admission == Admission::Busy) fail(fmt::format("Addon '{}' is already changing state", id));
  if (admission == Admission::NotInstalled) fail(fmt::format("Addon '{}' is not installed", id));
  if (admission == Admission::Running) co_return;

  const SidecarConfig& config = manager.sidecar_config();
  const fs::path data_dir = manager.data_dir();
  const fs::path venv = addon_venv_dir(data_dir, id);
  const fs::path interpreter = venv_python_path(venv);
  const fs::path folder = addon_dir(data_dir, id);
  const std::uint16_t port = config.port_of(*d).value_or(0);

  // This must come before the launch. With a foreign program on the port, the later health probe
  // could get its answer from that program instead of the sidecar.
  if (co_await port_answers(port)) {
    fail_with_error(manager, id,
                    fmt::format("Addon '{}' cannot start: port {} is already in use: {}", id, port,
                                "port is already in use"));
  }

  SourceProvider sources = config.sources ? config.sources : SourceProvider(&addon_source_files);
  // Everything is captured by value, since the job runs outside this coroutine.
  auto prepare = [sources, id, folder, interpreter] { return prepare_folder(sources, id, folder, interpreter); };
  const Prepared prepared = co_await core::run_blocking(std::move(prepare));
  if (prepared.deploy_failure) fail_with_error(manager, id, *prepared.deploy_failure);
  if (!prepared.interpreter_exists) {
    // The entry keeps a short reason while the caller gets a fuller sentence; the auto tagger's
    // version and dependency failures below also use two texts.
    record_addon_error(manager, id, "venv python not found");
    fail("Virtual environment python binary not found");
  }

  if (id == kAutoTaggerId) {
    auto check = [interpreter] { return check_python_version(interpreter); };
    auto version = co_await core::run_blocking(std::move(check));
    if (version) {
      record_addon_error(manager, id, *version);
      fail(*version + "; use Repair to recreate the managed environment");
    }
    Requirements list = sidecar_pip_packages(id, d->python_packages);
    // Two levels of failure: the outer string means the reconciliation itself broke off, for
    // instance with an exception, and a string inside the optional means it ran and reported a
    // problem. An empty optional is success.
    std::variant<std::optional<std::string>, std::string> outcome;
    try {
      if (config.reconcile) {
        outcome = co_await config.reconcile(std::move(list), folder, venv);
      } else {
        outcome = co_await spawn_dependency_reconciliation(std::move(list), folder, venv,
                                                           config.locks ? config.locks : LockProvider(&bundled_lock));
      }
    } catch (const std::exception& e) {
      outcome = std::string(e.what());
    }
    if (auto* reason = std::get_if<std::string>(&outcome))
      fail_with_error(manager, id, "Dependency reconciliation task failed: " + *reason);
    if (const auto& failure = std::get<std::optional<std::string>>(outcome)) {
      record_addon_error(manager, id, *failure);
      fail("Auto Tagger dependency reconciliation failed: " + *failure);
    }
  }

  auto environment = [data_dir, id, folder] { return sidecar_environment(data_dir, id, folder); };
  const SidecarEnv env = co_await core::run_blocking(std::move(environment));
  std::optional<platform::Child> child;
  std::string spawn_error;
  auto executor = co_await asio::this_coro::executor;
  try {
    child.emplace(co_await launch_sidecar(executor, interpreter, folder, venv, port, id, env));
  } catch (const platform::SpawnError& e) {
    spawn_error = e.what();
  }
  if (!child) fail_with_error(manager, id, "Failed to spawn addon sidecar: " + spawn_error);
  auto process = std::make_shared<AddonProcess>(std::move(*child));

  bool attached = false;
  std::shared_ptr<AddonProcess> older;
  // The launch was awaited, and a stop may have moved the state to Stopping meanwhile. The process
  // is stored only if the state is still Starting; otherwise the child just launched has no place
  // in the entry and is killed below. A handle displaced from the entry is released after the
  // callback, because releasing it suspends.
  manager.update_entry(id, [&](AddonRunEntry& e) {
    if (e.state.kind != K::Starting) return;
    older = std::exchange(e.process, process);
    attached = true;
  });
  co_await release_addon_process(std::move(older));
  if (!attached) {
    co_await kill_own_process(process);
    co_await release_addon_process(std::move(process));
    fail(cancelled_text(id));
  }
  // From here the process can be reached through the entry, so a stop can find it. Keeping the
  // lock through the health wait would hold up an exclusive holder for as long as health_limit.
  lifecycle.release();

  const bool healthy = co_await wait_for_sidecar_health(
      port, HealthWait{config.health_limit, config.health_pause, config.health_request_timeout});

  std::optional<std::string> exit_note;
  {
    // The child is inspected even after a healthy answer, as it may have exited since, or
    // something else may have answered on the port. try_wait does not block. The inner scope drops
    // the guard before kill_own_process asks for the same lock, which would otherwise wait for
    // itself.
    auto guard = co_await process->lock.lock();
    try {
      if (auto status = process->child.try_wait()) exit_note = "sidecar exited with " + status->text();
    } catch (const std::exception& e) {
      exit_note = std::string("could not inspect sidecar: ") + e.what();
    }
  }

  if (healthy && !exit_note) {
    bool running = false;
    // Comparing the handle as well as the state matters: a stop followed by another start during
    // the health wait also shows Starting, but with a different process, which this call must not
    // declare running.
    manager.update_entry(id, [&](AddonRunEntry& e) {
      if (e.process != process || !run_states_equal(e.state, AddonRunState::of(K::Starting))) return;
      e.state = AddonRunState::of(K::Running);
      running = true;
    });
    if (running) {
      // The running flag is written to disk after the entry says Running, so a start that fails or
      // is cancelled never records itself as running.
      auto persist = [data_dir, id] { write_addon_state(data_dir, id, true); };
      co_await core::run_blocking(std::move(persist));
      core::log::info(kAddonLifecycleTarget, "[AddonManager] Addon '{}' is running on port {}", id, port);
      co_return;
    }
  } else {
    co_await kill_own_process(process);
    // An observed exit takes precedence over the timeout text, since it is the more exact cause.
    const std::string message =
        exit_note ? *exit_note
                  : fmt::format("Addon '{}' failed to become healthy within {}", id,
                                core::debug_duration(config.health_limit));
    bool recorded = false;
    // If the entry no longer holds this process in Starting, another operation owns the state now.
    // It is left as found, and the caller is told that the start was cancelled.
    manager.update_entry(id, [&](AddonRunEntry& e) {
      if (e.process != process || e.state.kind != K::Starting) return;
      e.process.reset();
      e.state = AddonRunState::error(message);
      recorded = true;
    });
    co_await release_addon_process(std::move(process));
    fail(recorded ? message : cancelled_text(id));
  }

  // Someone else changed the state after the healthy answer: only our own process goes.
  co_await kill_own_process(process);
  // A newer start may have stored its own process here, so the handle is cleared only if it is
  // ours.
  manager.update_entry(id, [&](AddonRunEntry& e) {
    if (e.process == process) e.process.reset();
  });
  co_await release_addon_process(std::move(process));
  fail(cancelled_text(id));
}

// With during_repair the state stays Repairing throughout and only the process is ended, leaving
// the final state to the repair. Without it, the state goes through Stopping, and an add-on under
// repair is refused.
asio::awaitable<void> stop_addon(AddonManager& manager, std::string id, bool during_repair) {
  auto lifecycle = co_await manager.lifecycle_lock().lock_shared();
  const AddonDescriptor* d = find_addon(id);
  if (!d) fail("Unknown addon: " + id);
  if (d->installation == AddonInstallation::ManagedBundle)
    fail(fmt::format("Addon '{}' is stopped with its owned playback session", id));
  if (d->runtime == AddonRuntime::Builtin) fail(fmt::format("Addon '{}' does not require a sidecar", id));

  enum class Refusal { None, Repairing, Stopping } refusal = Refusal::None;
  bool was_repairing = false;
  std::shared_ptr<AddonProcess> process;
  // Starting is accepted too, which is how a start gets cancelled: taking the handle out of the
  // entry and changing the state makes that start's later checks fail. An add-on without a process
  // passes through the same steps and skips the kill.
  const bool has_entry = manager.update_entry(id, [&](AddonRunEntry& e) {
    if (e.state.kind == K::Repairing) {
      if (!during_repair) {
        refusal = Refusal::Repairing;
        return;
      }
      was_repairing = true;
    } else if (e.state.kind == K::Stopping) {
      refusal = Refusal::Stopping;
      return;
    } else {
      e.state = AddonRunState::of(K::Stopping);
    }
    process = std::exchange(e.process, nullptr);
  });
  if (!has_entry) fail(fmt::format("No state for addon '{}'", id));
  if (refusal == Refusal::Repairing) fail(fmt::format("Addon '{}' is being repaired", id));
  if (refusal == Refusal::Stopping) fail(fmt::format("Addon '{}' is already stopping", id));

  if (process) {
    auto guard = co_await process->lock.lock();
    // Once a child has been reaped, the system may give its PID to another process, so no kill is
    // sent then.
    if (!process->child.reaped()) {
      core::log::info(kAddonLifecycleTarget, "[AddonManager] Stopping addon '{}' (PID {})", id, process->child.pid());
      kill_addon_process(*process);
    }
    const bool ended = co_await wait_for_addon_exit(*process, manager.sidecar_config().stop_wait);
    // The guard belongs to a lock inside the process object, so it has to be released before the
    // last handle may go.
    guard.release();
    // A child that outlived the wait would block its last owner in waitpid: leave it be.
    if (ended) co_await release_addon_process(std::move(process));
    else new std::shared_ptr<AddonProcess>(std::move(process));
  }

  if (was_repairing) {
    // The wait may have been long, so the repair's claim is checked again. The running flag on
    // disk is not changed on this path.
    if (addon_status_by_id(manager, id).kind != K::Repairing) fail(fmt::format("Addon '{}' repair stop was cancelled", id));
    core::log::info(kAddonLifecycleTarget, "[AddonManager] Addon '{}' stopped", id);
    co_return;
  }

  const fs::path data_dir = manager.data_dir();
  auto look = [data_dir, id] {
    std::error_code ec;
    return fs::exists(addon_venv_dir(data_dir, id), ec);
  };
  const bool venv_exists = co_await core::run_blocking(std::move(look));
  bool stopped = false;
  manager.update_entry(id, [&](AddonRunEntry& e) {
    if (e.state.kind != K::Stopping) return;
    // The final state follows from the disk: an environment folder means Installed, none means
    // NotInstalled.
    e.state = AddonRunState::of(venv_exists ? K::Installed : K::NotInstalled);
    stopped = true;
  });
  if (!stopped) fail(fmt::format("Addon '{}' stop was cancelled", id));
  auto persist = [data_dir, id] { write_addon_state(data_dir, id, false); };
  co_await core::run_blocking(std::move(persist));
  core::log::info(kAddonLifecycleTarget, "[AddonManager] Addon '{}' stopped", id);
}

// An id without an entry reads as NotInstalled instead of raising an error.
AddonRunState addon_status_by_id(AddonManager& manager, std::string_view id) {
  refresh_addon_run_state(manager, id);
  auto entry = manager.entry(id);
  return entry ? entry->state : AddonRunState::of(K::NotInstalled);
}

std::optional<std::string> addon_base_url(AddonManager& manager, std::string_view id) {
  const AddonDescriptor* d = find_addon(id);
  if (!d) return std::nullopt;
  if (addon_status_by_id(manager, id).kind != K::Running) return std::nullopt;
  auto port = manager.sidecar_config().port_of(*d);
  if (!port) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}", *port);
}

}  // namespace tessara::addons
