/*
 * Turns an image address into RGBA8 pixels in one blocking pass. load_clipboard_picture runs the
 * steps in order: fetch downloads with libcurl, image_signature_extension names the format from
 * the first bytes, decode passes the bytes to the media decoder, and to_rgba widens the result to
 * four channels. Failures leave by two routes: fetch throws ClipboardFetchError, while a non-2xx
 * status, an unknown format or a DecodeError comes back as text beside a null image.
 */
#include "services/desktop/clipboard_image.h"

#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/app_error.h"
#include "core/json.h"
#include "platform/file_io.h"
#include "services/media/image_decode.h"

namespace tessara::services {
namespace {

// What on_body needs during one transfer. fetch keeps it on its stack and gives libcurl its
// address, so it must outlive curl_easy_perform; too_large lets fetch tell a size refusal from
// other write errors.
struct Download {
  CURL* handle = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

// libcurl's write callback, run for each piece of the body. Returning less than len makes
// curl_easy_perform fail with CURLE_WRITE_ERROR, which is how both refusals below end the
// transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return 0;  // an error answer's body is not wanted
  // Tested before appending, so body never grows past limit: with limit 100 and 90 bytes held, a
  // piece of 10 fits and one of 11 is refused.
  if (d->body.size() + len > d->limit) {
    d->too_large = true;
    return 0;  // ends the transfer
  }
  d->body.append(data, len);
  return len;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

struct Fetched {
  long status = 0;
  std::string body;
};

// Only a 2xx answer's body is kept; any other status ends the transfer once its headers are in.
Fetched fetch(const std::string& url, const ClipboardFetchOptions& options) {
  if (!starts_with_ci(url, "http://") && !starts_with_ci(url, "https://")) {
    const bool relative = url.find("://") == std::string::npos;
    throw ClipboardFetchError(fmt::format("Failed to fetch image: {}",
                                          relative ? "relative URL without a base" : "URL scheme is not allowed"));
  }
  // A function-local static, so the global set-up runs once even when several threads fetch
  // together; a failed set-up makes every later call throw.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(initialised ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (!curl) throw ClipboardFetchError("Failed to fetch image: the HTTP client could not be created");
  Download download;
  download.limit = options.max_bytes;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  download.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  // Refuses early when the server announces a larger size; on_body still counts, because an answer
  // may come without a Content-Length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status is looked at before rc: on_body stops an error answer on purpose, so a 404 with a
  // body arrives here as CURLE_WRITE_ERROR and must still count as an HTTP answer.
  if (status != 0 && (status < 200 || status > 299)) return {status, {}};
  if (rc != CURLE_OK) {
    std::string text = download.too_large ? fmt::format("the image is larger than {} bytes", options.max_bytes)
                                          : (error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    if (status == 0) throw ClipboardFetchError(fmt::format("Failed to fetch image: {}", text));
    throw ClipboardFetchError(fmt::format("Failed to read image data: {}", text));
  }
  return {status, std::move(download.body)};
}

// Decoded through an in-memory file, so the one loader chosen by the signature runs.
Picture decode(std::string_view bytes, std::string_view ext) {
  platform::UniqueFd fd(::memfd_create("clipboard-image", MFD_CLOEXEC));
  if (!fd) throw DecodeError(core::os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw DecodeError(core::os_error_text(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  // Writing left the file offset at the end, so the descriptor is rewound before the decoder gets
  // it.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw DecodeError(core::os_error_text(errno));
  return decode_image_descriptor(fd.get(), ext);
}

// Grey is copied to all three colours, and pictures without alpha become opaque: one-channel 80
// gives 80,80,80,255, and two-channel 80,128 gives 80,80,80,128.
std::shared_ptr<platform::ClipboardImage> to_rgba(const Picture& p) {
  auto out = std::make_shared<platform::ClipboardImage>();
  out->width = static_cast<int>(p.width);
  out->height = static_cast<int>(p.height);
  out->rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  std::uint8_t* dst = out->rgba.data();
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* src = p.row(y);
    for (std::uint32_t x = 0; x < p.width; ++x, src += p.channels, dst += 4) {
      switch (p.channels) {
        case 1: dst[0] = dst[1] = dst[2] = src[0]; dst[3] = 255; break;
        case 2: dst[0] = dst[1] = dst[2] = src[0]; dst[3] = src[1]; break;
        case 3: dst[0] = src[0]; dst[1] = src[1]; dst[2] = src[2]; dst[3] = 255; break;
        default: std::memcpy(dst, src, 4); break;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> image_signature_extension(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (b.starts_with("\xff\xd8\xff")) return "jpg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  // RIFF is a container shared with other formats such as WAV, so the name at bytes 8 to 11
  // decides.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  // The explicit length keeps the zero byte, at which a plain literal would end.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return "tif";
  if (b.starts_with("BM")) return "bmp";
  return std::nullopt;
}

ClipboardPicture load_clipboard_picture(const std::string& url, const ClipboardFetchOptions& options) {
  Fetched got = fetch(url, options);
  if (got.status < 200 || got.status > 299)
    return {nullptr, fmt::format("HTTP error: {}", core::status_line_text(static_cast<std::uint16_t>(got.status)))};
  const auto ext = image_signature_extension(got.body);
  if (!ext) return {nullptr, "Failed to decode image for clipboard: The image format could not be determined"};
  try {
    return {to_rgba(decode(got.body, *ext)), {}};
  } catch (const DecodeError& e) {
    return {nullptr, fmt::format("Failed to decode image for clipboard: {}", e.what())};
  }
}

std::string clipboard_reply(const std::optional<std::string>& error) {
  core::OrderedJson j;
  j["success"] = !error;
  if (error) j["error"] = *error;
  return core::dump_compact(j);
}

}  // namespace tessara::services
