/*
 * Gathers what is known about one catalogue add-on into a plain struct and turns that struct into
 * JSON. addon_status reads the run table, the catalogue entry and the disk; addon_status_json then
 * works on the struct alone, using run_state_json and readiness_json for the nested parts.
 * Splitting the two keeps the JSON step free of any access to the manager.
 */
#include "addons/addon_status.h"

#include "addons/run_state.h"

namespace tessara::addons {

namespace {

const char* runtime_word(AddonRuntime r) { return r == AddonRuntime::Builtin ? "builtin" : "sidecar"; }

const char* installation_word(AddonInstallation i) {
  // There is no default case, so compilers that check enum switches can warn when a new kind is
  // added here without a word.
  switch (i) {
    case AddonInstallation::PythonVenv: return "python_venv";
    case AddonInstallation::ManagedBundle: return "managed_bundle";
    case AddonInstallation::Builtin: break;
  }
  return "builtin";
}

// For members that are always present in the JSON and carry null when there is no value.
template <class T>
core::Json or_null(const std::optional<T>& v) {
  return v ? core::Json(*v) : core::Json(nullptr);
}

}  // namespace

AddonStatus addon_status(AddonManager& manager, const AddonDescriptor& d) {
  // Must come before the entry is read, or a sidecar that has since exited could still be reported
  // with its old state.
  refresh_addon_run_state(manager, d.id);
  AddonStatus out;
  // Without an entry the struct keeps its default state, and readiness and progress stay empty.
  if (auto entry = manager.entry(d.id)) {
    out.status = entry->state;
    out.readiness = entry->readiness;
    out.installation_progress = entry->installation_progress;
  }
  out.id = std::string(d.id);
  out.name = std::string(d.name);
  out.description = std::string(d.description);
  out.runtime = d.runtime;
  out.installation = d.installation;
  out.port = d.port;
  // Both conditions are needed: a sidecar installed as a managed bundle does not count as needing
  // a start.
  out.requires_start = d.runtime == AddonRuntime::Sidecar && d.installation == AddonInstallation::PythonVenv;
  out.installed = is_addon_installed(manager.data_dir(), d);
  if (d.id == kLadaId) {
    out.license = std::string(kLadaLicense);
    out.source_url = std::string(kLadaSourceUrl);
  }
  return out;
}

core::Json run_state_json(const AddonRunState& state) {
  // The error state is an object such as {"error": "port in use"}, the others are a bare string,
  // so a reader has to check the type first.
  if (state.kind == AddonRunState::Kind::Error) return core::Json{{"error", state.message}};
  return std::string(run_state_word(state.kind));
}

core::Json readiness_json(const LadaReadiness& r) {
  core::Json out = core::Json::object();
  out["status"] = std::string(lada_status_word(r.status));
  out["reason"] = or_null(r.reason);
  out["configured_backend"] = std::string(lada_preference_word(r.configured_backend));
  out["active_backend"] =
      r.active_backend ? core::Json(std::string(lada_backend_word(*r.active_backend))) : core::Json(nullptr);
  out["probe_evidence"] = r.probe_evidence ? *r.probe_evidence : core::Json(nullptr);
  return out;
}

core::Json addon_status_json(const AddonStatus& s) {
  core::Json out = core::Json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["description"] = s.description;
  out["runtime"] = runtime_word(s.runtime);
  out["installation"] = installation_word(s.installation);
  out["port"] = or_null(s.port);
  out["requires_start"] = s.requires_start;
  out["status"] = run_state_json(s.status);
  out["installed"] = s.installed;
  // Readiness, progress, licence and source address are left out when absent, unlike the port,
  // which is sent as null.
  if (s.readiness) out["readiness"] = readiness_json(*s.readiness);
  if (const auto& p = s.installation_progress) {
    out["installation_progress"] = core::Json{{"stage", std::string(installation_stage_word(p->stage))},
                                              {"completed_bytes", p->completed_bytes},
                                              {"total_bytes", p->total_bytes},
                                              {"package", or_null(p->package)}};
  }
  if (s.license) out["license"] = *s.license;
  if (s.source_url) out["source_url"] = *s.source_url;
  return out;
}

}  // namespace tessara::addons
