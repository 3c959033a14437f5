#pragma once
// The restoration add-on's install and update: one operation at a time (a second one is refused at
// once rather than queued), from the trusted release manifest through the verified installer to an
// active deployment, with progress and outcome kept in the add-on manager's "lada" entry.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "addons/addon_manager.h"
#include "addons/inference_runtime.h"  // Outcome
#include "addons/lada/lada_manifest.h"
#include "addons/lada/lada_trust_root.h"

namespace tessara::addons {

inline constexpr std::string_view kLadaBusyText = "Another LADA operation is already in progress";
inline constexpr std::string_view kLadaUnavailableText = kLadaNotAvailableText;
inline constexpr std::chrono::seconds kLadaProbeLimit{300};

// The new deployment's readiness, or the failure text.
boost::asio::awaitable<Outcome<LadaReadiness>> run_lada_operation(AddonManager& manager,
                                                                  std::chrono::milliseconds probe_limit,
                                                                  bool accepted_license);

// The stage reporter of an operation: the "lada" entry becomes "repairing" with the stage's
// readiness and the record as its progress. Without an entry nothing changes.
void report_lada_stage(AddonManager& manager, LadaBackendPreference configured, const InstallationProgress& progress);

// The download and installed totals of the selected packages, or the refusal text (overflow, or
// above the limits). Every key must name a package of the manifest.
std::variant<std::pair<std::uint64_t, std::uint64_t>, std::string> lada_selection_sizes(
    const LadaReleaseManifest& manifest, const std::vector<std::string>& keys);

}  // namespace tessara::addons
