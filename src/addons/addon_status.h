#pragma once
// A snapshot of one catalogue add-on for the API: the catalogue's fixed facts, the run table's
// state (after an exit check) and the installation test on disk. Built anew on every call.
#include <cstdint>
#include <optional>
#include <string>

#include "addons/addon_catalog.h"
#include "addons/addon_manager.h"
#include "core/json.h"

namespace tessara::addons {

// The restoration add-on's licence, and where the corresponding source of its pinned release is.
// The address is a release input (the CMake cache variable TESSARA_LADA_SOURCE_URL), set together
// with the release's digests; until then it is a placeholder that resolves nowhere.
inline constexpr std::string_view kLadaLicense = "AGPL-3.0-only";
#ifndef TESSARA_LADA_SOURCE_URL
#define TESSARA_LADA_SOURCE_URL "https://release-pending.invalid/lada/source"
#endif
inline constexpr std::string_view kLadaSourceUrl = TESSARA_LADA_SOURCE_URL;

struct AddonStatus {
  std::string id;
  std::string name;
  std::string description;
  AddonRuntime runtime = AddonRuntime::Sidecar;
  AddonInstallation installation = AddonInstallation::PythonVenv;
  std::optional<std::uint16_t> port;
  bool requires_start = false;
  AddonRunState status;
  bool installed = false;
  std::optional<LadaReadiness> readiness;
  std::optional<InstallationProgress> installation_progress;
  std::optional<std::string> license;
  std::optional<std::string> source_url;
};

// Never fails; an add-on without a run entry reads not_installed.
AddonStatus addon_status(AddonManager& manager, const AddonDescriptor& descriptor);

// The JSON forms sent by the /api/addons routes (keys in ascending byte order).
core::Json run_state_json(const AddonRunState& state);
core::Json readiness_json(const LadaReadiness& readiness);
core::Json addon_status_json(const AddonStatus& status);

}  // namespace tessara::addons
