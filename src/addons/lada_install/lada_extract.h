#pragma once
// Unpacking the restoration packages (.tar.zst) into an install's staging folder. The archives'
// digests are pinned, yet their structure is not trusted: every entry must lie inside its layer
// folder, only plain files and folders are accepted, a file may not repeat, the entries are
// counted and the declared sizes may not pass the package's installed size. Files get their
// header mode limited to 0755 (never set-id or sticky); folders get the default mode.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessara::addons {

inline constexpr std::uint64_t kLadaEntryLimit = 1'000'000;
inline constexpr std::size_t kLadaCopyPiece = 1'048'576;

struct LadaPackageArchive {
  std::string key;
  std::filesystem::path archive;
  std::uint64_t installed_size = 0;
  std::string layer;  // "models" for the model bundle, "runtime" otherwise
};

// "models" for "model_bundle", "runtime" for every other package key.
std::string lada_package_layer(const std::string& key);

// The entry's path as a relative path below the staging folder, when it lies in `layer`: split at
// "/", empty and "." components after the first dropped, the first equal to the layer, no "..".
std::optional<std::string> lada_layer_path(const std::string& entry_path, const std::string& layer);

// Blocking. Extracts the archives in order; nullopt when all are done, else the first failure's
// message. Stops with "LADA installation was cancelled" once `cancelled` is seen set (before each
// entry and around every piece of file data). Leaves what it wrote on failure.
std::optional<std::string> extract_lada_packages(const std::vector<LadaPackageArchive>& archives,
                                                 const std::filesystem::path& root,
                                                 const std::atomic<bool>& cancelled);

}  // namespace tessara::addons
