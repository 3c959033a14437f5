/*
 * Turns either a local file or the address derived from the trust root into a checked manifest,
 * passing failures back as text. Both routes meet at the same parse and the same validation, so a
 * local file is held to the same rules as a download. The file read blocks and therefore goes
 * through core::run_blocking, while the download is awaited piece by piece and hands the cancel
 * flag to each wait. Both routes test the size before taking in the content and again on the bytes
 * received.
 */
#include "addons/lada/lada_manifest_loader.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/file_io.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLadaManifestLoaderTarget = "tessara_lib::addons::lada::manifest_loader";
constexpr const char* kLabel = "LADA release manifest";

// The local file's bytes, or the failure text. Runs on the blocking pool.
std::variant<std::string, std::string> read_local(const fs::path& path) {
  using Result = std::variant<std::string, std::string>;
  struct stat st {};
  // Measured first so that an oversized file is refused without being opened; stat follows a
  // symbolic link, so the size is that of its target.
  if (::stat(path.c_str(), &st) != 0)
    return Result(std::in_place_index<1>,
                  fmt::format("Failed to inspect local LADA release manifest: {}", core::os_error_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > kLadaManifestLimit)
    return Result(std::in_place_index<1>, "Local LADA release manifest exceeded its maximum size");
  try {
    auto fd = platform::open_read_only(path);
    // Capped again in case the file grew after it was measured.
    std::string bytes = platform::read_up_to(fd.get(), kLadaManifestLimit + 1);
    // The one extra byte requested tells a full file from a longer one: 2097152 bytes pass,
    // 2097153 are refused.
    if (bytes.size() > kLadaManifestLimit)
      return Result(std::in_place_index<1>, "Local LADA release manifest exceeded its maximum size");
    // Both alternatives are std::string, so the result must be built and read by index: 0 is the
    // content, 1 the failure.
    return Result(std::in_place_index<0>, std::move(bytes));
  } catch (const platform::IoError& e) {
    return Result(std::in_place_index<1>, fmt::format("Failed to read local LADA release manifest: {}", e.what()));
  }
}

boost::asio::awaitable<std::variant<std::string, std::string>> download(const LadaHttpClient& client,
                                                                        const std::string& url,
                                                                        const std::atomic<bool>& cancel) {
  using Result = std::variant<std::string, std::string>;
  auto sent = co_await send_cancellable(client, url, cancel, kLabel);
  if (auto* failure = std::get_if<std::string>(&sent)) co_return Result(std::in_place_index<1>, std::move(*failure));
  LadaResponse response = std::move(std::get<LadaResponse>(sent));

  // Checks the address that answered in the end, since the requested one says nothing about where
  // redirects led.
  auto final_url = boost::urls::parse_absolute_uri(response.final_url());
  if (!final_url || final_url->scheme() != "https")
    co_return Result(std::in_place_index<1>, fmt::format("{} download redirected away from HTTPS", kLabel));
  const std::string too_large = fmt::format("{} exceeded its maximum size", kLabel);
  // A declared length only saves a pointless transfer. It may be absent, so the loop below
  // enforces the limit by itself.
  if (auto length = response.content_length(); length && *length > kLadaManifestLimit)
    co_return Result(std::in_place_index<1>, too_large);

  std::string body;
  for (;;) {
    // A cancel or a transfer failure in mid-body drops what was collected; a partial manifest is
    // not returned.
    auto next = co_await response.next_chunk(cancel, kLabel);
    if (auto* failure = std::get_if<std::string>(&next)) co_return Result(std::in_place_index<1>, std::move(*failure));
    auto& chunk = std::get<LadaChunk>(next);
    if (chunk.end) break;
    // Compared before appending, so the buffer never holds more than the limit.
    if (chunk.bytes.size() > kLadaManifestLimit - body.size()) co_return Result(std::in_place_index<1>, too_large);
    body += chunk.bytes;
  }
  co_return Result(std::in_place_index<0>, std::move(body));
}

}  // namespace

boost::asio::awaitable<std::variant<LoadedLadaManifest, std::string>> load_lada_release_manifest(
    const LadaHttpClient& client, const std::atomic<bool>& cancel, const LadaTrustRoot& root,
    bool allow_local_manifest) {
  // Comes before the variable is read, so a local manifest cannot get round a placeholder root.
  if (root.placeholder) co_return std::string(kLadaNotAvailableText);

  const char* variable = std::getenv(kLadaManifestVariable);
  if (variable && !allow_local_manifest) {
    core::log::warn(kLadaManifestLoaderTarget,
                    "Ignoring TESSARA_LADA_RELEASE_MANIFEST: local LADA release manifests are accepted only by test "
                    "builds");
    variable = nullptr;
  }

  LadaManifestSource source;
  std::variant<std::string, std::string> bytes;
  if (variable) {
    const fs::path path(variable);
    // A variable that is set but empty gives an empty path, which is not absolute: it ends here
    // instead of falling back to the download.
    if (!path.is_absolute()) co_return fmt::format("{} must be an absolute path", kLadaManifestVariable);
    auto job = [path] { return read_local(path); };
    bytes = co_await core::run_blocking(std::move(job));
    source.kind = LadaManifestSource::Kind::Local;
    source.local = path;
  } else {
    const std::string url = lada_manifest_url(root);
    // Parsed before the request so that a malformed address fails without network traffic; the
    // parsed form is then kept as the source.
    auto pinned = parse_https_url(url, kLabel);
    if (auto* failure = std::get_if<std::string>(&pinned)) co_return std::move(*failure);
    bytes = co_await download(client, url, cancel);
    source.kind = LadaManifestSource::Kind::Remote;
    source.remote = std::get<boost::urls::url>(pinned);
  }
  if (bytes.index() == 1) co_return std::move(std::get<1>(bytes));

  auto parsed = parse_lada_release_manifest(std::get<0>(bytes));
  if (auto* e = std::get_if<LadaReadError>(&parsed))
    co_return fmt::format("Failed to parse LADA release manifest: {}", e->text);
  auto& manifest = std::get<LadaReleaseManifest>(parsed);
  // Parsing only proves the shape. The manifest must also satisfy the trust root before a caller
  // gets it.
  if (auto failure = validate_lada_release_manifest(manifest, root)) co_return std::move(*failure);
  co_return LoadedLadaManifest{std::move(manifest), std::move(source)};
}

}  // namespace tessara::addons
