#pragma once
// The readiness of the video-restoration add-on: one small record kept in the add-on manager's
// "lada" entry, answered by the add-on routes and written to readiness.json after every probe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/atomic_file_steps.h"
#include "core/json.h"

namespace tessara::addons {

enum class LadaBackendPreference { Auto, Cuda, Xpu };
enum class LadaBackend { Cuda, Xpu };

// "auto", "cuda", "xpu" as stored and passed on.
std::string_view lada_preference_word(LadaBackendPreference p);
// "cuda", "xpu".
std::string_view lada_backend_word(LadaBackend b);

enum class LadaReadinessStatus {
  UnsupportedPlatform,
  NotInstalled,
  AcceleratorUnavailable,
  IncompatibleDriver,
  Downloading,
  Installing,
  Probing,
  RepairRequired,
  UpdateAvailable,
  Ready,
  RuntimeFailure,
};

// "unsupported_platform", ... as stored and reported.
std::string_view lada_status_word(LadaReadinessStatus s);
// "UnsupportedPlatform", ... as logged.
std::string_view lada_status_log_name(LadaReadinessStatus s);

struct LadaReadiness {
  LadaReadinessStatus status = LadaReadinessStatus::NotInstalled;
  std::optional<std::string> reason;
  LadaBackendPreference configured_backend = LadaBackendPreference::Auto;
  std::optional<LadaBackend> active_backend;
  std::optional<core::Json> probe_evidence;
};

// What a Linux machine without a loadable deployment reports: the platform can run the add-on.
inline constexpr const char* kLadaInstallText = "Install the LADA add-on to enable video restoration";
inline constexpr const char* kLadaSchedulingText = "Scheduling LADA verification for this app session";

// The bytes of readiness.json: the five keys in declaration order, two-space pretty, keys of the
// evidence in byte order at every level, no final newline.
std::string lada_readiness_file_text(const LadaReadiness& r);

// Writes <state_folder>/readiness.json through a temporary sibling ".readiness.json.{uuid}.tmp":
// create, write, fsync, rename over the target, fsync of the folder. An earlier file survives any
// failure and the temporary file is removed. nullopt on success, else the failure text. `rename`
// stands in for the commit's rename in tests.
std::optional<std::string> write_lada_readiness(const std::filesystem::path& state_folder, const LadaReadiness& r,
                                                const core::RenameFn& rename = {});

// write_lada_readiness as a blocking-pool job; "Failed to persist LADA readiness: {}" when the job
// itself fails.
boost::asio::awaitable<std::optional<std::string>> persist_lada_readiness(std::filesystem::path state_folder,
                                                                          LadaReadiness r);

}  // namespace tessara::addons
