#pragma once
// The built web front end carried inside the program for the desktop window: every file of the
// front-end build Brotli-compressed in a constant table (generated at build time), the SHA-256 hashes
// of its scripts, and the lookup that answers the window's requests to the app origin. Browsers never
// read this table: the HTTP server serves the same files from the front-end folder on disk.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessara::platform {

// Origins of the desktop window's page and of its local-file scheme.
inline constexpr std::string_view kAppOrigin = "bhapp://localhost";
inline constexpr std::string_view kAssetScheme = "bhasset";
inline constexpr std::string_view kAssetOrigin = "bhasset://localhost";

struct EmbeddedAsset {
  std::string_view key;           // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view brotli;        // the compressed body (window 22)
  std::size_t size = 0;           // bytes once decompressed
  std::string_view content_type;  // decided at build time
};

// Hashes of the inline scripts of one HTML page.
struct PageScriptHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;            // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" of every .js file
  std::span<const PageScriptHashes> page_script_hashes;
};

// The table compiled into the program from the front-end build.
const EmbeddedAssetTable& embedded_asset_table();

struct AssetResponse {
  std::string key;  // the entry that answered (after the fallback chain)
  std::string body;
  std::string content_type;
  // Set for HTML pages only: the window's content security policy with the script hashes added.
  std::optional<std::string> content_security_policy;
};

// The window's content security policy, without script hashes.
std::string content_security_policy();

// The policy sent with one HTML page: script-src lists the global script hashes, then the page's own.
std::string content_security_policy_for_page(const EmbeddedAssetTable& table, std::string_view key);

// Answers a request path of the app origin (the path only, without query). An empty path or "/"
// names "/index.html"; a path that names no entry falls back to path + ".html", path + "/index.html"
// and finally "/index.html", so routes of the page's own router get the entry page. Empty only when
// even "/index.html" is missing or a body does not decompress (logged).
std::optional<AssetResponse> serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view path);
std::optional<AssetResponse> serve_embedded_asset(std::string_view path);

}  // namespace tessara::platform
