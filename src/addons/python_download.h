#pragma once
// Download of the managed Python runtime's archive: HTTPS only (redirects too), streamed to a file
// while its length is capped and its SHA-256 computed, never held in memory whole. Blocks the
// calling thread (a blocking-pool job) until the transfer ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessara::addons {

// One build target's runtime archive, as pinned in the manifest.
struct Asset {
  std::string target;
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

struct PythonDownloadOptions {
  // PEM file of the certificate authorities to trust instead of the system's; nullopt: the system's.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
};

inline constexpr const char* kRuntimeDownloadTooLarge = "Python runtime download exceeds its pinned size";
inline constexpr const char* kRuntimeDownloadCheckFailed =
    "Python runtime download failed its size/SHA-256 check. Retry the installation.";

// Fetches `asset.url` into `archive_path` (created or truncated) and checks it against the pinned
// size and digest. nullopt on success, else the failure text. A failed download may leave a
// partial file behind; the caller's staging folder owns it.
std::optional<std::string> download_python_archive(const Asset& asset, const std::filesystem::path& archive_path,
                                                   const PythonDownloadOptions& options = {});

}  // namespace tessara::addons
