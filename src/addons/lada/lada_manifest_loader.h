#pragma once
// Obtains the restoration release manifest for one operation: from the pinned release address over
// HTTPS, or (test builds only) from the local file named by TESSARA_LADA_RELEASE_MANIFEST; never
// more than 2 MiB held, the operation's cancel honoured while downloading, then parsed and held
// to every rule of the trust root.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "addons/lada/lada_download.h"
#include "addons/lada/lada_manifest.h"
#include "addons/lada/lada_trust_root.h"

namespace tessara::addons {

inline constexpr std::size_t kLadaManifestLimit = 2 * 1024 * 1024;
inline constexpr const char* kLadaManifestVariable = "TESSARA_LADA_RELEASE_MANIFEST";

// Where the manifest came from: the local file (the installer then reads the packages beside it)
// or the pinned address.
struct LadaManifestSource {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Remote;
  std::filesystem::path local;
  boost::urls::url remote;
};

struct LoadedLadaManifest {
  LadaReleaseManifest manifest;
  LadaManifestSource source;
};

// The manifest and its source, or the failure text. `allow_local_manifest` is on only in programs
// built for tests; off, a set variable is ignored with a warning. A placeholder trust root fails
// at once with "LADA installation is not available in this build".
boost::asio::awaitable<std::variant<LoadedLadaManifest, std::string>> load_lada_release_manifest(
    const LadaHttpClient& client, const std::atomic<bool>& cancel, const LadaTrustRoot& root,
    bool allow_local_manifest);

}  // namespace tessara::addons
