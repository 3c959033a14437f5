#pragma once
// The bounded runtime probe of the restoration bundle: its program is run once through the managed
// runner, its JSON report read, and the outcome turned into a readiness that is persisted beside the
// deployment. Ready only when the report proves the trusted release ran a tensor operation on the
// recorded accelerator with the installed models.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "addons/lada/lada_backend.h"
#include "addons/lada/lada_deployment.h"
#include "addons/lada/lada_readiness.h"
#include "core/json.h"

namespace tessara::addons {

inline constexpr std::size_t kLadaProbeReasonChars = 512;
inline constexpr const char* kLadaProbeVersion = "0.1.0";
inline constexpr const char* kLadaVerifyingText = "Verifying the selected accelerator with the LADA models";
inline constexpr const char* kLadaNotProvenText = "The LADA runtime probe did not prove an active accelerator";
inline constexpr const char* kLadaRepairText =
    "The installed LADA protocol, source, or model files failed verification; repair the add-on";

// The report the probe program prints on its standard output.
struct SidecarProbeReport {
  std::string addon_version;
  std::uint32_t protocol_version = 0;
  std::string upstream_revision;
  bool revision_compatible = false;
  std::string model_revision;
  bool model_revision_compatible = false;
  bool weights_ready = false;
  std::string requested_backend;
  std::optional<LadaBackend> active_backend;
  bool ready = false;
  std::optional<std::string> reason;
  std::vector<std::string> issues;
  core::Json backend_evidence;  // null when absent
  core::Json model_evidence;    // null when absent
  std::optional<std::string> model_error;
  std::optional<std::string> backend_error;
};

// One JSON object, white space around it allowed; a repeated key is an error, unknown keys are
// ignored. The error is the JSON reader's text.
std::variant<SidecarProbeReport, std::string> parse_sidecar_probe_report(std::string_view text);

// All sixteen fields under their keys (byte-ordered, as run-time values are).
core::Json sidecar_probe_report_json(const SidecarProbeReport& report);

// Trimmed, and cut to 512 characters followed by "…" when longer.
std::string bound_probe_text(std::string_view text);

// What the probe compares the report with, besides the deployment record.
struct LadaProbeContext {
  std::string upstream_revision;  // the release's pinned revisions
  std::string model_revision;
  AcceleratorRoots accelerator_roots;  // read only when the report says no accelerator was usable
};

// Never fails: every outcome is a readiness, persisted to <folder>/readiness.json before it is
// returned (a failed persist is returned instead, unpersisted).
boost::asio::awaitable<LadaReadiness> lada_runtime_probe(std::chrono::milliseconds limit, std::filesystem::path folder,
                                                         LadaDeployment record, LadaBackendPreference preference,
                                                         LadaProbeContext context);

}  // namespace tessara::addons
