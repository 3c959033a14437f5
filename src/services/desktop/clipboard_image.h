#pragma once
// The picture behind an image address, made ready for the system clipboard: downloaded (http and
// https only, with a time and size limit), decoded by its signature and turned into RGBA8.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace tessara::services {

struct ClipboardFetchOptions {
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_bytes = 64ull * 1024 * 1024;
};

// The call fails (the page sees a rejection): "Failed to fetch image: {}" or "Failed to read image
// data: {}".
class ClipboardFetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a copy reaches before the clipboard: an image, or a failure reported in the reply
// ("HTTP error: {}", "Failed to decode image for clipboard: {}").
struct ClipboardPicture {
  std::shared_ptr<const platform::ClipboardImage> image;
  std::string error;
};

// Downloads, decodes and converts; blocking. Throws ClipboardFetchError.
ClipboardPicture load_clipboard_picture(const std::string& url, const ClipboardFetchOptions& options = {});

// The lower-case extension of the image format the bytes start with (png, jpg, gif, webp, tif,
// bmp); none for anything else (svg and pdf included).
std::optional<std::string_view> image_signature_extension(std::string_view bytes);

// {"success":true} or {"success":false,"error":...}.
std::string clipboard_reply(const std::optional<std::string>& error);

}  // namespace tessara::services
