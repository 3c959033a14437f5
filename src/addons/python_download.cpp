/*
 * Streams an HTTPS body through libcurl into a file and judges the result afterwards. libcurl
 * calls on_body for each piece on the calling thread, inside curl_easy_perform; the callback
 * counts, hashes and writes it through a Sink on the caller's stack. After the transfer come the
 * callback's own failure, libcurl's result, the digest and size check and the flush to disk, in
 * that order, and the first to fail gives the returned text.
 */
#include "addons/python_download.h"

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "core/app_error.h"
#include "platform/file_io.h"
#include "services/net/http_client.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// State of one transfer, shared with libcurl's write callback.
struct Sink {
  const Asset* asset = nullptr;
  int fd = -1;
  EVP_MD_CTX* sha = nullptr;
  std::uint64_t received = 0;
  std::optional<std::string> failure;  // set when the callback stopped the transfer
};

// write may take only a part: of 16,384 bytes it may accept 10,000, and the loop goes on from
// there with 6,384 left. A call interrupted by a signal is tried again.
bool write_all(int fd, const char* data, std::size_t n, std::string& error) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = core::os_error_text(errno);
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The unnamed parameter is libcurl's item size, always 1, so n is the byte count. Returning
// anything but n makes libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  // Counted before the check: with a pinned size of 100 and 90 received, a piece of 20 makes 110
  // and is refused whole.
  sink.received += n;
  // The cap holds before a byte past it is hashed or written.
  if (sink.received > sink.asset->size) {
    sink.failure = kRuntimeDownloadTooLarge;
    return 0;
  }
  if (EVP_DigestUpdate(sink.sha, data, n) != 1) {
    sink.failure = "SHA-256 digest failed";
    return 0;
  }
  std::string error;
  if (!write_all(sink.fd, data, n, error)) {
    sink.failure = std::move(error);
    return 0;
  }
  return n;
}

// Lower-case digits, high half first (0x3F gives "3f"), since the result is compared with the
// pinned text character by character.
std::string hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::optional<std::string> download_python_archive(const Asset& asset, const fs::path& archive_path,
                                                   const PythonDownloadOptions& options) {
  std::shared_ptr<services::HttpClient> client;
  try {
    client = services::HttpClient::build({options.connect_timeout, options.total_timeout});
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  services::CurlEasy handle = client->make_handle();
  if (!handle) return std::string("cannot create an HTTP request handle");
  CURL* h = static_cast<CURL*>(handle.get());

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  curl_easy_setopt(h, CURLOPT_URL, asset.url.c_str());
  // Only HTTPS, for the first request and for every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A status of 400 or above fails the transfer, so an error page is not taken for the archive.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  platform::UniqueFd fd(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return core::os_error_text(errno);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return std::string("SHA-256 digest failed");

  Sink sink;
  sink.asset = &asset;
  sink.fd = fd.get();
  sink.sha = sha.get();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(h);
  // Looked at before rc, which after a stop by the callback only says that writing failed.
  if (sink.failure) return sink.failure;
  if (rc != CURLE_OK) {
    const std::string detail = error_buffer[0] ? std::string(error_buffer.data()) : curl_easy_strerror(rc);
    // A transfer cut short after the body began is the client's text alone.
    if (sink.received > 0) return detail;
    return fmt::format("Could not download the app's Python runtime: {}", detail);
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned digest_len = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest.data(), &digest_len) != 1) return std::string("SHA-256 digest failed");
  // Too many bytes already ended in on_body, so a size mismatch here means a short body.
  if (sink.received != asset.size || hex(digest.data(), digest_len) != asset.sha256)
    return std::string(kRuntimeDownloadCheckFailed);
  if (::fsync(fd.get()) != 0) return core::os_error_text(errno);
  return std::nullopt;
}

}  // namespace tessara::addons
