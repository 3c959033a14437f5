/*
 * Answers a request path with a decompressed body from a constant table, plus a content security
 * policy when the entry is HTML. A request is turned into a key, looked up by binary search,
 * passed through the fallback names if needed, and then decompressed into a fresh string. The page
 * policy is built by rewriting one directive of the base policy, so the two policy functions must
 * agree on that directive's exact text. Nothing here changes the table, and the overload without a
 * table argument uses the compiled-in one.
 */
#include "platform/embedded_assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "core/log.h"

namespace tessara::platform {
namespace {

constexpr std::string_view kLogTarget = "tessara_lib::platform::embedded_assets";
constexpr std::string_view kIndexKey = "/index.html";

const EmbeddedAsset* find_asset(const EmbeddedAssetTable& table, std::string_view key) {
  // Binary search relies on the assets being sorted by key in byte order; out of order, an
  // existing entry could be missed.
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  // The search yields the first key not less than the wanted one, so equality still has to be
  // checked.
  if (it == table.assets.end() || it->key != key) return nullptr;
  return &*it;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string content_security_policy() {
  // The asset scheme's https origin form is kept beside the scheme source; the page itself uses the
  // bhasset:// form (a scheme source covers it).
  const std::string asset_sources =
      std::string(kAssetScheme) + ": https://" + std::string(kAssetScheme) + ".localhost";
  const std::array<std::string, 10> directives = {
      "default-src 'self'",
      "frame-src 'self' http: https:",
      "img-src 'self' " + asset_sources + " data: blob: http: https:",
      "media-src 'self' " + asset_sources + " blob: http: https:",
      "connect-src 'self' http: https: ws: wss:",
      "style-src 'self' 'unsafe-inline'",
      "script-src 'self'",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
  };
  std::string policy;
  for (const auto& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  return policy;
}

std::string content_security_policy_for_page(const EmbeddedAssetTable& table, std::string_view key) {
  std::string script_src = "script-src 'self'";
  for (std::string_view hash : table.script_hashes) {
    script_src += ' ';
    script_src += hash;
  }
  for (const auto& page : table.page_script_hashes) {
    if (page.key != key) continue;
    for (std::string_view hash : page.hashes) {
      script_src += ' ';
      script_src += hash;
    }
  }
  std::string policy = content_security_policy();
  const std::string plain = "script-src 'self'";
  // The search text must match the base directive exactly: if it were absent, find would return
  // npos and replace would throw std::out_of_range.
  policy.replace(policy.find(plain), plain.size(), script_src);
  return policy;
}

std::optional<AssetResponse> serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view path) {
  std::string key = (path.empty() || path == "/") ? std::string(kIndexKey) : std::string(path);
  if (key.front() != '/') key.insert(key.begin(), '/');

  const EmbeddedAsset* asset = find_asset(table, key);
  if (asset == nullptr) {
    // With no entry of its own, "/settings/" becomes base "/settings", then tries
    // "/settings.html", "/settings/index.html" and last "/index.html".
    std::string base = key;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::array<std::string, 2> candidates = {base + ".html", base + "/index.html"};
    std::string missed = key;
    for (const auto& candidate : candidates) {
      core::log::debug(kLogTarget, "Asset `{}` not found; fallback to {}", missed, candidate);
      asset = find_asset(table, candidate);
      if (asset != nullptr) break;
      missed = candidate;
    }
    if (asset == nullptr) {
      core::log::debug(kLogTarget, "Asset `{}` not found; fallback to index.html", missed);
      asset = find_asset(table, kIndexKey);
    }
    if (asset == nullptr) return std::nullopt;
  }

  AssetResponse response;
  response.key = std::string(asset->key);
  response.content_type = std::string(asset->content_type);
  response.body.resize(asset->size);
  // In and out value: the decoder reads it as the buffer's capacity and overwrites it with the
  // bytes produced, so a body shorter than the recorded size is rejected too.
  std::size_t decoded = asset->size;
  const auto result = BrotliDecoderDecompress(
      asset->brotli.size(), reinterpret_cast<const std::uint8_t*>(asset->brotli.data()), &decoded,
      reinterpret_cast<std::uint8_t*>(response.body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size) {
    core::log::error(kLogTarget, "Asset `{}` could not be decompressed", asset->key);
    return std::nullopt;
  }
  // Tests the entry that answered, not the requested path, so a route that fell back to the index
  // page gets that page's hashes.
  if (ends_with(asset->key, ".html")) {
    response.content_security_policy = content_security_policy_for_page(table, asset->key);
  }
  return response;
}

std::optional<AssetResponse> serve_embedded_asset(std::string_view path) {
  return serve_embedded_asset(embedded_asset_table(), path);
}

}  // namespace tessara::platform
