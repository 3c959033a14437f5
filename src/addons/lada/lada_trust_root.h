#pragma once
// The values this program trusts for the restoration release: identity, models and the digest
// and size of each package archive. A manifest counts only when it matches them.
#include <cstdint>
#include <map>
#include <string>

namespace tessara::addons {

struct TrustedLadaModel {
  std::string sha256;  // 64 lower-case hex digits
  std::string role;
  std::string variant;
  std::uint64_t size = 0;
  bool is_default = false;
};

struct LadaPinnedIdentity {
  std::string repository;  // https address
  std::string revision;    // 40 lower-case hex digits
};

struct LadaPackagePin {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

struct LadaTrustRoot {
  // True until the shipped release's values exist: nothing is loaded against it.
  bool placeholder = false;
  std::string source_url;
  std::string download_base;  // https, no trailing "/"
  LadaPinnedIdentity upstream;
  LadaPinnedIdentity model_repository;
  std::map<std::string, TrustedLadaModel> models;  // by file name
  std::map<std::string, LadaPackagePin> packages;  // by package key
};

inline constexpr const char* kLadaReleaseVersion = "0.1.0";
inline constexpr const char* kLadaReleaseLicense = "AGPL-3.0-only";
inline constexpr const char* kLadaNotAvailableText = "LADA installation is not available in this build";

// What this build ships: a placeholder holding the model names, roles, variants and defaults only.
const LadaTrustRoot& production_lada_trust_root();

// <repository>/resolve/<revision>/<name>
std::string lada_model_source_url(const LadaTrustRoot& root, const std::string& name);
// <download_base>/release-manifest.json
std::string lada_manifest_url(const LadaTrustRoot& root);

}  // namespace tessara::addons
