#pragma once
// The release manifest of the video-restoration add-on: its records, the reader that maps JSON
// onto them, and the validation that holds a manifest to the values this program trusts (the
// trust root) before anything in it is used.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "addons/lada/lada_trust_root.h"
#include "core/json.h"

namespace tessara::addons {

struct LadaReleaseIdentity {
  std::string repository;
  std::string revision;
  std::string license;
};

struct LadaModel {
  std::string name;
  std::string role;
  std::string variant;
  bool is_default = false;  // JSON key "default"; absent reads as false
  std::uint64_t size = 0;
  std::string sha256;
  std::string source_url;
};

struct LadaArtifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> installed_size;  // absent or null: none
};

struct CudaCompatibility {
  std::string package;
  std::string variant;
  std::uint32_t minimum_driver_major = 0;
};

struct XpuCompatibility {
  std::string package;
  std::vector<std::string> kernel_drivers;
  bool requires_render_node = false;
};

struct LadaBackendCompatibility {
  CudaCompatibility cuda;
  XpuCompatibility xpu;
};

struct LadaReleaseManifest {
  std::uint32_t schema_version = 0;
  std::string addon_id;
  std::string version;
  std::uint32_t protocol_version = 0;
  std::string license;
  std::string source_url;
  LadaReleaseIdentity upstream;
  LadaReleaseIdentity model_repository;
  std::vector<LadaModel> models;
  LadaBackendCompatibility backend_compatibility;
  std::map<std::string, LadaArtifact> packages;  // by key, byte order
  LadaArtifact corresponding_source;
};

// A record read failed: the text names the problem ("missing field `x`", "duplicate field `x`",
// a wrong type or the position of bad syntax).
struct LadaReadError {
  std::string text;
};

// Parses exactly one JSON document (only white space after it) into the manifest. Unknown keys are
// ignored; a key repeated inside a record fails, one repeated inside `packages` keeps its last value.
std::variant<LadaReleaseManifest, LadaReadError> parse_lada_release_manifest(std::string_view text);

// Maps an already parsed value onto the compatibility record (the deployment record holds one).
// Throws LadaReadError.
LadaBackendCompatibility lada_backend_compatibility_from_json(const core::Json& v);
core::OrderedJson lada_backend_compatibility_json(const LadaBackendCompatibility& c);

// The trust root's model table, by name.
const std::map<std::string, TrustedLadaModel>& trusted_lada_models(const LadaTrustRoot& root);

// True for exactly {"i915", "xe"}; the caller has checked that there are two entries.
bool xpu_kernel_drivers_match(const std::vector<std::string>& drivers);

// nullopt for exactly 64 ASCII hex digits in either case, else "{label} has an invalid SHA-256 digest".
std::optional<std::string> validate_sha256_text(std::string_view text, std::string_view label);

// nullopt when every rule holds, else the message of the first rule that fails.
std::optional<std::string> validate_lada_release_manifest(const LadaReleaseManifest& m, const LadaTrustRoot& root);

// The limits of one package and of the three packages an install takes, each way.
inline constexpr std::uint64_t kLadaMaxDownloadSize = 21'474'836'480ull;   // 20 GiB
inline constexpr std::uint64_t kLadaMaxInstalledSize = 32'212'254'720ull;  // 30 GiB

// The package keys and the file names of their archives.
inline constexpr const char* kLadaCommonPackage = "linux_x86_64_common";
inline constexpr const char* kLadaCudaPackage = "linux_x86_64_cuda";
inline constexpr const char* kLadaXpuPackage = "linux_x86_64_xpu";
inline constexpr const char* kLadaModelPackage = "model_bundle";
// "" for a key that is not one of the four.
std::string_view lada_archive_name(std::string_view package_key);

}  // namespace tessara::addons
