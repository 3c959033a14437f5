/*
 * Reads a release manifest from JSON and then holds it against a trust root. Parsing only
 * establishes shape and types: the record helpers throw on the first bad field, and
 * parse_lada_release_manifest turns that into a returned error. Validation is a separate call on
 * the finished record, so a successful parse says nothing yet about the values. Its checks run in
 * a fixed order and stop at the first failure, with later steps relying on what earlier ones
 * established.
 */
#include "addons/lada/lada_manifest.h"

#include <filesystem>
#include <set>

#include <fmt/core.h>

#include "addons/lada/lada_download.h"
#include "addons/lada/lada_fields.h"
#include "core/json_records.h"

namespace tessara::addons {
namespace {

namespace f = lada_fields;
using core::Json;

constexpr const char* kIdentityMismatch = "The LADA release manifest does not match Tessara's trusted release identity";

// Braced initialisers are evaluated left to right, so with several fields missing the error names
// the first in this order.
LadaReleaseIdentity identity_from(const Json& v) {
  const Json& o = f::object(v, "LadaReleaseIdentity");
  return {f::text(o, "repository"), f::text(o, "revision"), f::text(o, "license")};
}

// Takes the values as they stand; names, digests and addresses are judged later, in
// validate_lada_release_manifest.
LadaModel model_from(const Json& v) {
  const Json& o = f::object(v, "LadaModel");
  LadaModel m;
  m.name = f::text(o, "name");
  m.role = f::text(o, "role");
  m.variant = f::text(o, "variant");
  m.is_default = f::optional_boolean(o, "default");
  m.size = f::u64(o, "size");
  m.sha256 = f::text(o, "sha256");
  m.source_url = f::text(o, "source_url");
  return m;
}

LadaArtifact artifact_from(const Json& v) {
  const Json& o = f::object(v, "LadaArtifact");
  LadaArtifact a;
  a.url = f::text(o, "url");
  a.sha256 = f::text(o, "sha256");
  a.size = f::u64(o, "size");
  // May be absent at this point. Validation demands it for packages but does not look at it for
  // the corresponding source.
  a.installed_size = f::optional_u64(o, "installed_size");
  return a;
}

// Both ends are inclusive and zero is refused, so an empty download never passes.
bool in_range(std::uint64_t v, std::uint64_t max) { return v >= 1 && v <= max; }

// A single plain file-name component: not empty, not "." or "..", no separator.
bool plain_file_name(const std::string& name) {
  // The name must equal its own last path component: "a/b" yields "b" and "a/" yields an empty
  // name, so both are refused. "." and ".." survive that comparison and are excluded by name.
  const std::filesystem::path p(name);
  const std::filesystem::path last = p.filename();
  return !name.empty() && last.string() == name && name != "." && name != "..";
}

// Touches only A to F, which is enough because the text has passed validate_sha256_text before it
// gets here.
std::string lower_hex(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Variant and driver number are accepted only as a pair and by equality: cu128 with 570 passes,
// cu128 with 560 or 580 does not.
bool accepted_cuda(const CudaCompatibility& c) {
  return c.package == kLadaCudaPackage &&
         ((c.variant == "cu128" && c.minimum_driver_major == 570) || (c.variant == "cu126" && c.minimum_driver_major == 560));
}

bool accepted_xpu(const XpuCompatibility& x) {
  return x.package == kLadaXpuPackage && x.kernel_drivers.size() == 2 && xpu_kernel_drivers_match(x.kernel_drivers) &&
         x.requires_render_node;
}

// Keeps only the error of parse_https_url, so callers can write each address check as one line.
std::optional<std::string> https_error(std::string_view text, std::string_view label) {
  auto parsed = parse_https_url(text, label);
  if (auto* message = std::get_if<std::string>(&parsed)) return *message;
  return std::nullopt;
}

}  // namespace

// Validation builds the expected package address from this name, so a new package key needs an
// entry here as well.
std::string_view lada_archive_name(std::string_view key) {
  if (key == kLadaCommonPackage) return "linux-x86_64-common.tar.zst";
  if (key == kLadaCudaPackage) return "linux-x86_64-cuda.tar.zst";
  if (key == kLadaXpuPackage) return "linux-x86_64-xpu.tar.zst";
  if (key == kLadaModelPackage) return "models.tar.zst";
  return {};
}

// Both sections are mandatory, and a failure leaves as an exception, so a direct caller has to
// catch LadaReadError itself.
LadaBackendCompatibility lada_backend_compatibility_from_json(const Json& v) {
  const Json& o = f::object(v, "LadaBackendCompatibility");
  const Json& cuda = f::object(f::required(o, "cuda"), "CudaCompatibility");
  const Json& xpu = f::object(f::required(o, "xpu"), "XpuCompatibility");
  LadaBackendCompatibility c;
  c.cuda.package = f::text(cuda, "package");
  c.cuda.variant = f::text(cuda, "variant");
  c.cuda.minimum_driver_major = f::u32(cuda, "minimum_driver_major");
  c.xpu.package = f::text(xpu, "package");
  c.xpu.kernel_drivers = f::texts(xpu, "kernel_drivers");
  c.xpu.requires_render_node = f::boolean(xpu, "requires_render_node");
  return c;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output. The key names must match those the reader above asks for, or a written
// record could not be read back.
core::OrderedJson lada_backend_compatibility_json(const LadaBackendCompatibility& c) {
  core::OrderedJson cuda = core::OrderedJson::object();
  cuda["package"] = c.cuda.package;
  cuda["variant"] = c.cuda.variant;
  cuda["minimum_driver_major"] = c.cuda.minimum_driver_major;
  core::OrderedJson xpu = core::OrderedJson::object();
  xpu["package"] = c.xpu.package;
  xpu["kernel_drivers"] = c.xpu.kernel_drivers;
  xpu["requires_render_node"] = c.xpu.requires_render_node;
  core::OrderedJson out = core::OrderedJson::object();
  out["cuda"] = std::move(cuda);
  out["xpu"] = std::move(xpu);
  return out;
}

std::variant<LadaReleaseManifest, LadaReadError> parse_lada_release_manifest(std::string_view text) {
  // `packages` is a map: a repeated package key keeps its last value; every record refuses one.
  auto keeps_last = [](const std::vector<std::string>& path) { return path.size() == 1 && path[0] == "packages"; };
  // The exemption covers only keys directly inside `packages`: two entries named model_bundle are
  // accepted, while two `url` keys within one package are not.
  auto parsed = core::parse_strict(text, keeps_last);
  if (!parsed.value) {
    // A duplicate-key message is passed on as it is; other parse errors get their position added.
    if (parsed.duplicate_key) return LadaReadError{parsed.error};
    return LadaReadError{fmt::format("{} at line {} column {}", parsed.error, parsed.line, parsed.column)};
  }
  // The field helpers report by throwing, and this block turns that into the returned variant.
  // Exceptions of other types still pass through.
  try {
    const Json& o = f::object(*parsed.value, "LadaReleaseManifest");
    LadaReleaseManifest m;
    m.schema_version = f::u32(o, "schema_version");
    m.addon_id = f::text(o, "addon_id");
    m.version = f::text(o, "version");
    m.protocol_version = f::u32(o, "protocol_version");
    m.license = f::text(o, "license");
    m.source_url = f::text(o, "source_url");
    m.upstream = identity_from(f::required(o, "upstream"));
    m.model_repository = identity_from(f::required(o, "model_repository"));
    const Json& models = f::required(o, "models");
    // Looping over a JSON object would visit its values, so without this check a map of models
    // would be read as if it were a list.
    if (!models.is_array()) throw LadaReadError{"invalid type for field `models`: expected a sequence"};
    for (const auto& entry : models) m.models.push_back(model_from(entry));
    m.backend_compatibility = lada_backend_compatibility_from_json(f::required(o, "backend_compatibility"));
    const Json& packages = f::required(o, "packages");
    if (!packages.is_object()) throw LadaReadError{"invalid type for field `packages`: expected a map"};
    for (const auto& [key, value] : packages.items()) m.packages.emplace(key, artifact_from(value));
    m.corresponding_source = artifact_from(f::required(o, "corresponding_source"));
    return m;
  } catch (const LadaReadError& e) {
    return e;
  }
}

const std::map<std::string, TrustedLadaModel>& trusted_lada_models(const LadaTrustRoot& root) { return root.models; }

// Order counts, so {"xe", "i915"} is refused. The size test comes first and guards the two index
// reads.
bool xpu_kernel_drivers_match(const std::vector<std::string>& drivers) {
  return drivers.size() == 2 && drivers[0] == "i915" && drivers[1] == "xe";
}

std::optional<std::string> validate_sha256_text(std::string_view text, std::string_view label) {
  // Starts from the length test and can only turn false, so 64 characters with one "g" fail just
  // as 63 digits do.
  bool ok = text.size() == 64;
  for (char c : text)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (ok) return std::nullopt;
  return fmt::format("{} has an invalid SHA-256 digest", label);
}

std::optional<std::string> validate_lada_release_manifest(const LadaReleaseManifest& m, const LadaTrustRoot& root) {
  // 1. The trusted identity.
  const bool identity = m.schema_version == 1 && m.addon_id == "lada" && m.version == kLadaReleaseVersion &&
                        m.protocol_version == 1 && m.license == kLadaReleaseLicense &&
                        m.source_url == root.source_url && m.upstream.repository == root.upstream.repository &&
                        m.upstream.revision == root.upstream.revision && m.upstream.license == kLadaReleaseLicense &&
                        m.model_repository.repository == root.model_repository.repository &&
                        m.model_repository.revision == root.model_repository.revision &&
                        m.model_repository.license == kLadaReleaseLicense;
  if (!identity) return std::string(kIdentityMismatch);

  // 2. Its addresses.
  if (auto e = https_error(m.source_url, "source")) return e;
  if (auto e = https_error(m.upstream.repository, "upstream repository")) return e;
  if (auto e = https_error(m.model_repository.repository, "model repository")) return e;

  // 3. The model set.
  const auto& trusted = trusted_lada_models(root);
  // Equal counts, no repeated name and each name found in the table together prove that the two
  // sets are the same, so no separate search for missing models is needed.
  if (m.models.size() != trusted.size()) return std::string("The LADA release manifest has an unexpected model set");
  std::set<std::string> seen;
  int default_detection = 0;
  int default_restoration = 0;
  for (const auto& model : m.models) {
    // insert() reports false for a name already seen, which catches duplicates in the same step
    // that records the name.
    if (!plain_file_name(model.name) || !seen.insert(model.name).second)
      return std::string("The LADA release manifest contains an unsafe or duplicate model name");
    auto row = trusted.find(model.name);
    if (row == trusted.end()) return fmt::format("Unexpected LADA model: {}", model.name);
    const TrustedLadaModel& t = row->second;
    // Digests are compared as written here, so an upper-case model digest counts as a mismatch,
    // whereas package digests are lowered first.
    if (model.sha256 != t.sha256 || model.size != t.size || model.role != t.role || model.variant != t.variant ||
        model.is_default != t.is_default || model.source_url != lada_model_source_url(root, model.name))
      return fmt::format("LADA model identity mismatch: {}", model.name);
    if (auto e = https_error(model.source_url, "model source")) return e;
    // Counts defaults per role; two detection defaults give 2 and fail below just as none would.
    if (model.is_default) {
      if (model.role == "detection") ++default_detection;
      if (model.role == "restoration") ++default_restoration;
    }
  }
  if (default_detection != 1 || default_restoration != 1)
    return std::string("The LADA manifest must select one default detection and restoration model");

  // 4. Backend metadata.
  const auto& compat = m.backend_compatibility;
  if (!accepted_cuda(compat.cuda) || !accepted_xpu(compat.xpu))
    return std::string("The LADA release manifest has incompatible backend metadata");

  // 5. Package topology, before any package address is looked at.
  const std::set<std::string> expected = {kLadaCommonPackage, compat.cuda.package, compat.xpu.package, kLadaModelPackage};
  std::set<std::string> keys;
  for (const auto& kv : m.packages) keys.insert(kv.first);
  // Comparing whole sets catches missing and extra packages alike. The two backend names in
  // `expected` were already held to the known constants in step 4, so the manifest cannot widen
  // the set.
  if (keys != expected) return std::string("The LADA release manifest has an unexpected package topology");

  // 6. Each package, in key order; beyond its own limits it must be the pinned archive.
  for (const auto& [key, artifact] : m.packages) {
    if (auto e = https_error(artifact.url, key + " package")) return e;
    // The key is one of the four known ones by now, so the archive name is never empty. For
    // model_bundle the address must be the download base, one slash and "models.tar.zst".
    if (artifact.url != root.download_base + "/" + std::string(lada_archive_name(key)))
      return fmt::format("{} has an unexpected package URL", key);
    if (auto e = validate_sha256_text(artifact.sha256, key)) return e;
    if (!in_range(artifact.size, kLadaMaxDownloadSize)) return fmt::format("{} has an invalid download size", key);
    // Has to come before the range check, which dereferences the optional.
    if (!artifact.installed_size) return fmt::format("{} is missing its installed size", key);
    if (!in_range(*artifact.installed_size, kLadaMaxInstalledSize)) return fmt::format("{} has an invalid installed size", key);
    auto pin = root.packages.find(key);
    // The end test comes first, so `pin` is dereferenced only when the key was found. Only the
    // manifest's digest is lowered, which means the trust root must hold its digests in lower
    // case.
    if (pin == root.packages.end() || lower_hex(artifact.sha256) != pin->second.sha256 || artifact.size != pin->second.size)
      return fmt::format("{} does not match Tessara's trusted release", key);
  }

  // 7. The corresponding source.
  const LadaArtifact& source = m.corresponding_source;
  if (auto e = https_error(source.url, "corresponding source")) return e;
  // The source archive is no member of `packages`, so its file name is written out here and not
  // taken from lada_archive_name.
  if (source.url != root.download_base + "/source.tar.zst")
    return std::string("The LADA corresponding source has an unexpected URL");
  if (auto e = validate_sha256_text(source.sha256, "corresponding_source")) return e;
  if (!in_range(source.size, kLadaMaxDownloadSize))
    return std::string("The LADA corresponding source has an invalid download size");
  return std::nullopt;
}

}  // namespace tessara::addons
