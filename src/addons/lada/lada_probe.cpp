/*
 * Runs the installed program's probe command and turns its JSON report into a readiness, which is
 * stored in the deployment folder. lada_runtime_probe first persists a Probing state, then runs
 * the command, parses its standard output strictly and lets evaluate_report judge the result. The
 * judgement compares the report with the deployment record, the configured preference and the
 * expected revisions, so the program's own "ready" is not enough. Accelerators are detected on the
 * host only when the report names that issue. Problems in running, parsing or storing come back as
 * a RuntimeFailure readiness.
 */
#include "addons/lada/lada_probe.h"

#include <algorithm>

#include <fmt/core.h>

#include "addons/lada/lada_fields.h"
#include "addons/lada/lada_manifest.h"
#include "addons/managed_command.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

// A missing key and an explicit null both mean no value; any other type that is not a string
// rejects the whole report.
std::optional<std::string> optional_text(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw LadaReadError{fmt::format("invalid type for field `{}`: expected a string", key)};
  return it->get<std::string>();
}

// Keeps the evidence as raw JSON with no check of its shape, so readers must test the type
// themselves.
core::Json optional_value(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? core::Json(nullptr) : *it;
}

core::Json text_or_null(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

bool has_issue(const SidecarProbeReport& r, std::string_view code) {
  return std::find(r.issues.begin(), r.issues.end(), code) != r.issues.end();
}

// Strict on purpose: a missing key, the number 1 or the string "true" does not count as proof.
bool member_is_true(const core::Json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

LadaReadiness readiness(LadaReadinessStatus status, std::optional<std::string> reason, LadaBackendPreference p) {
  LadaReadiness r;
  r.status = status;
  r.reason = std::move(reason);
  r.configured_backend = p;
  return r;
}

// Demands agreement from independent parts of the report: the ready flag, a tensor operation on
// the backend, an operation on the model path, and backend names that match the record and the
// preference. One gap is enough to refuse.
bool proven_ready(const SidecarProbeReport& report, const LadaDeployment& record, LadaBackendPreference p) {
  if (!report.ready || !member_is_true(report.backend_evidence, "tensor_operation") ||
      !member_is_true(report.model_evidence, "model_path_operation"))
    return false;
  // The report must echo the preference that was passed on the command line, so an answer to a
  // different request is not accepted.
  if (report.requested_backend != lada_preference_word(p)) return false;
  if (!report.active_backend || *report.active_backend != record.selected_backend) return false;
  // Auto accepts whichever backend the record selected. With an explicit xpu preference, a record
  // and report that both say cuda still fail here.
  if (p != LadaBackendPreference::Auto &&
      lada_preference_word(p) != lada_backend_word(*report.active_backend))
    return false;
  // The evidence must name the same backend as the report's top-level field.
  auto active = report.backend_evidence.find("active");
  return active != report.backend_evidence.end() && active->is_string() &&
         active->get<std::string>() == lada_backend_word(*report.active_backend);
}

// The readiness of a report that parsed. `host` is read by the caller only when the report names an
// unusable accelerator.
LadaReadiness evaluate_report(const SidecarProbeReport& report, const ManagedCommandOutput& run,
                              const LadaDeployment& record, LadaBackendPreference p, const LadaProbeContext& ctx,
                              const std::optional<AcceleratorDetection>& host) {
  using S = LadaReadinessStatus;
  // A contradiction between report and exit status is settled against the report: ready with exit
  // code 3 becomes a failure that names status 3.
  if (report.ready && !run.success)
    return readiness(S::RuntimeFailure,
                     fmt::format("LADA runtime probe reported ready but exited with status {}",
                                 run.exit_code ? std::to_string(*run.exit_code) : std::string("unknown")),
                     p);
  // Precedes the readiness test, so a deployment of the wrong version or revision asks for repair
  // even when its probe claims to work.
  if (report.addon_version != kLadaProbeVersion || report.protocol_version != 1 ||
      report.upstream_revision != ctx.upstream_revision || !report.revision_compatible ||
      report.model_revision != ctx.model_revision || !report.model_revision_compatible || !report.weights_ready)
    return readiness(S::RepairRequired, kLadaRepairText, p);
  if (proven_ready(report, record, p)) {
    LadaReadiness r = readiness(S::Ready, std::nullopt, p);
    r.active_backend = report.active_backend;
    // Only a proven result carries the active backend and the full report as evidence; the other
    // outcomes hold a status and a reason.
    r.probe_evidence = sidecar_probe_report_json(report);
    return r;
  }
  // A concrete backend error takes precedence over the issue codes tested below.
  if (report.backend_error) return readiness(S::RuntimeFailure, bound_probe_text(*report.backend_error), p);
  if (has_issue(report, "accelerator_unavailable")) {
    // The host's own detection explains the missing accelerator better than the bare issue code,
    // so status and message come from there. With no detection an empty one is used.
    LadaBackendRefusal driver = driver_issue_readiness(host.value_or(AcceleratorDetection{}), p,
                                                       record.backend_compatibility);
    return readiness(driver.status, driver.message, p);
  }
  // These codes point at the installed files or their versions, so repair is suggested; any other
  // unproven report counts as a runtime failure.
  const bool repair = has_issue(report, "weights_invalid") || has_issue(report, "incompatible_protocol") ||
                      has_issue(report, "incompatible_revision");
  // The most specific text wins: the model error, then the report's general reason, then a fixed
  // sentence.
  std::string reason = report.model_error ? bound_probe_text(*report.model_error)
                       : report.reason    ? bound_probe_text(*report.reason)
                                          : std::string(kLadaNotProvenText);
  return readiness(repair ? S::RepairRequired : S::RuntimeFailure, std::move(reason), p);
}

}  // namespace

// Returns either a complete report or the first error met. Field readers signal a bad value by
// throwing LadaReadError, which is caught here and does not reach the caller.
std::variant<SidecarProbeReport, std::string> parse_sidecar_probe_report(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed.value) return parsed.error;
  namespace f = lada_fields;
  try {
    const core::Json& obj = f::object(*parsed.value, "SidecarProbeReport");
    SidecarProbeReport r;
    // An absent version becomes an empty string instead of a parse error, leaving the later
    // version comparison to judge it.
    r.addon_version = optional_text(obj, "addon_version").value_or("");
    r.protocol_version = f::u32(obj, "protocol_version");
    r.upstream_revision = f::text(obj, "upstream_revision");
    r.revision_compatible = f::boolean(obj, "revision_compatible");
    r.model_revision = f::text(obj, "model_revision");
    r.model_revision_compatible = f::boolean(obj, "model_revision_compatible");
    r.weights_ready = f::boolean(obj, "weights_ready");
    r.requested_backend = f::text(obj, "requested_backend");
    // No value is allowed, as when no backend could start, but an unknown word such as "cpu" fails
    // the parse.
    if (auto active = optional_text(obj, "active_backend")) {
      if (*active == "cuda") r.active_backend = LadaBackend::Cuda;
      else if (*active == "xpu") r.active_backend = LadaBackend::Xpu;
      else throw LadaReadError{fmt::format("unknown variant `{}`, expected `cuda` or `xpu`", *active)};
    }
    r.ready = f::boolean(obj, "ready");
    r.reason = optional_text(obj, "reason");
    // The list may be left out and then stays empty, but a key that is present must hold valid
    // texts.
    if (obj.contains("issues")) r.issues = f::texts(obj, "issues");
    r.backend_evidence = optional_value(obj, "backend_evidence");
    r.model_evidence = optional_value(obj, "model_evidence");
    r.model_error = optional_text(obj, "model_error");
    r.backend_error = optional_text(obj, "backend_error");
    return r;
  } catch (const LadaReadError& e) {
    return e.text;
  }
}

// Writes the same keys that the parser reads, with null for absent optional values, so stored
// evidence has a fixed set of keys.
core::Json sidecar_probe_report_json(const SidecarProbeReport& r) {
  core::Json out = core::Json::object();
  out["addon_version"] = r.addon_version;
  out["protocol_version"] = r.protocol_version;
  out["upstream_revision"] = r.upstream_revision;
  out["revision_compatible"] = r.revision_compatible;
  out["model_revision"] = r.model_revision;
  out["model_revision_compatible"] = r.model_revision_compatible;
  out["weights_ready"] = r.weights_ready;
  out["requested_backend"] = r.requested_backend;
  out["active_backend"] =
      r.active_backend ? core::Json(std::string(lada_backend_word(*r.active_backend))) : core::Json(nullptr);
  out["ready"] = r.ready;
  out["reason"] = text_or_null(r.reason);
  out["issues"] = r.issues;
  out["backend_evidence"] = r.backend_evidence;
  out["model_evidence"] = r.model_evidence;
  out["model_error"] = text_or_null(r.model_error);
  out["backend_error"] = text_or_null(r.backend_error);
  return out;
}

std::string bound_probe_text(std::string_view text) {
  const std::string trimmed(services::trim_unicode(text));
  const std::string cut = core::truncate_chars(trimmed, kLadaProbeReasonChars);
  // Compares byte lengths to learn whether characters were dropped. The ellipsis is added after
  // the cut, so a shortened text can be one character longer than the limit.
  return cut.size() < trimmed.size() ? cut + "\u2026" : trimmed;
}

boost::asio::awaitable<LadaReadiness> lada_runtime_probe(std::chrono::milliseconds limit, fs::path folder,
                                                         LadaDeployment record, LadaBackendPreference p,
                                                         LadaProbeContext ctx) {
  using S = LadaReadinessStatus;
  // Stored before the command starts, so the folder does not keep an older result while a new
  // check is under way. If this write fails, the probe is not run.
  if (auto failure = co_await persist_lada_readiness(folder, readiness(S::Probing, kLadaVerifyingText, p)))
    co_return readiness(S::RuntimeFailure, *failure, p);

  std::vector<std::string> args = {"probe", "--config", services::from_utf8_lossy(record.probe_config.string()),
                                   "--backend", std::string(lada_preference_word(p))};
  ManagedCommandResult run =
      co_await run_managed_command(record.executable, std::move(args), folder, kManagedOutputCap, limit);

  LadaReadiness result;
  if (auto* error = std::get_if<ManagedCommandError>(&run)) {
    // A timeout gets its own message with the limit in seconds: 1500 ms reads as "1.5 seconds".
    if (error->kind == ManagedCommandError::Kind::Timeout)
      result = readiness(S::RuntimeFailure,
                         fmt::format("LADA runtime probe timed out after {:.1f} seconds",
                                     std::chrono::duration<double>(limit).count()),
                         p);
    else
      result = readiness(S::RuntimeFailure, bound_probe_text(error->text()), p);
  } else {
    const auto& output = std::get<ManagedCommandOutput>(run);
    // The output is parsed whatever the exit status, since a failing probe may still print a
    // report that explains why.
    auto parsed = parse_sidecar_probe_report(services::trim_unicode(output.stdout_text));
    if (auto* parse_error = std::get_if<std::string>(&parsed)) {
      // The program's error output usually says more than a JSON error, so the parse error is used
      // only when that output is blank.
      std::string detail = services::trim_unicode(output.stderr_text).empty()
                               ? "invalid probe response: " + *parse_error
                               : bound_probe_text(output.stderr_text);
      // Exit code 2 gives "LADA runtime probe failed with exit code 2: ..."; without a code the
      // phrase is dropped.
      std::string suffix = output.exit_code ? fmt::format(" with exit code {}", *output.exit_code) : std::string();
      result = readiness(S::RuntimeFailure, fmt::format("LADA runtime probe failed{}: {}", suffix, detail), p);
    } else {
      const auto& report = std::get<SidecarProbeReport>(parsed);
      std::optional<AcceleratorDetection> host;
      // Detection reads the host and may block, so it runs on the blocking pool, and only for the
      // one issue whose message needs it.
      if (has_issue(report, "accelerator_unavailable")) {
        auto detect = [roots = ctx.accelerator_roots] { return detect_accelerators(roots); };
        host = co_await core::run_blocking(std::move(detect));
      }
      result = evaluate_report(report, output, record, p, ctx, host);
    }
  }

  // Replaces the stored Probing state with the result. If that write fails, even a ready result is
  // reported as a failure, because the folder would not agree with it.
  if (auto failure = co_await persist_lada_readiness(folder, result))
    co_return readiness(S::RuntimeFailure, *failure, p);
  co_return result;
}

}  // namespace tessara::addons
