/*
 * Goes through the add-on catalogue in order and starts each Python add-on that is installed and
 * whose state file says it was enabled. The file checks run on the blocking pool, while the starts
 * are awaited one by one on the coroutine. A start that throws a std::exception is logged and not
 * counted, and the loop goes on. Only after the loop is the LADA deployment verified, so the
 * closing log line comes last.
 */
#include "addons/addon_resume.h"

#include <chrono>
#include <exception>

#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/file_io.h"
#include "addons/addon_manager.h"
#include "addons/addon_lifecycle.h"
#include "addons/lada/lada_deployment.h"

namespace tessara::addons {

namespace {
constexpr const char* kAddonResumeTarget = "tessara_lib::addons::manager";
constexpr std::chrono::seconds kLadaVerifyLimit{300};
constexpr std::size_t kMaxStateBytes = 1024 * 1024;

// An add-on that has no state file yet is an ordinary case, so an I/O error becomes nullopt
// instead of an exception.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  try {
    auto fd = platform::open_read_only(p);
    return platform::read_up_to(fd.get(), kMaxStateBytes);
  } catch (const platform::IoError&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<bool> parse_addon_enabled(std::string_view state_json) {
  auto parsed = core::parse_strict(state_json);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  auto it = parsed.value->find("enabled");
  // The type is checked strictly: 1 or "true" as the value gives nullopt, not true.
  if (it == parsed.value->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

boost::asio::awaitable<void> resume_enabled_addons(AddonManager& manager, AddonStarter start) {
  if (!start) start = [](AddonManager& m, std::string id) { return start_addon_sidecar(m, std::move(id)); };
  core::log::info(kAddonResumeTarget, "[AddonManager] Checking for previously-enabled addons to resume...");

  std::size_t started = 0;
  for (const auto& d : addon_catalog()) {
    if (d.installation != AddonInstallation::PythonVenv) continue;
    // File checks run on the blocking pool, one add-on at a time, so each sees what the previous
    // start left behind.
    auto check = [&manager, &d] {
      bool installed = is_addon_installed(manager.data_dir(), d);
      auto text = read_text(addon_state_path(manager.data_dir(), d.id));
      // Reading the state file gives three outcomes, and an absent or malformed one counts as not
      // enabled, so only an explicit true starts anything.
      return installed && text && parse_addon_enabled(*text).value_or(false);
    };
    if (!co_await core::run_blocking(std::move(check))) continue;

    std::string id(d.id);
    core::log::info(kAddonResumeTarget, "[AddonManager] Resuming previously-enabled addon '{}'", id);
    // Stays empty unless the start throws, which is how the code below tells a counted start from
    // a failed one.
    std::optional<std::string> failure;
    try {
      co_await start(manager, id);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      core::log::error(kAddonResumeTarget, "[AddonManager] Failed to resume addon '{}': {}", id, *failure);
    } else {
      ++started;
      core::log::info(kAddonResumeTarget, "[AddonManager] Successfully resumed addon '{}'", id);
    }
  }

  auto lada_installed = [&manager] {
    const auto* lada = find_addon(kLadaId);
    // A catalogue without this entry gives a null pointer, which counts as not installed and skips
    // the verification.
    return lada && is_addon_installed(manager.data_dir(), *lada);
  };
  if (co_await core::run_blocking(std::move(lada_installed))) {
    LadaReadiness r = co_await verify_lada_deployment(manager, kLadaVerifyLimit);
    core::log::info(kAddonResumeTarget, "[AddonManager] LADA startup verification finished with {}", lada_status_log_name(r.status));
  }

  core::log::info(kAddonResumeTarget, "[AddonManager] Addon resume complete ({} addon(s) started)", started);
}

}  // namespace tessara::addons
