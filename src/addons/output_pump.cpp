/*
 * Carries a sidecar's output from a pipe into the log. The pump coroutine reads chunks into a
 * fixed array, and a splitter holds the unfinished line between chunks and passes finished ones to
 * a callback that decodes and logs them. Decoding comes after splitting, so a multi-byte character
 * cut only by a chunk border is still decoded whole.
 */
#include "addons/output_pump.h"

#include <array>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace asio = boost::asio;

namespace {
constexpr const char* kOutputPumpTarget = "tessara_lib::addons::sidecar";
}

void SidecarLineSplitter::feed(std::string_view chunk) {
  for (char c : chunk) {
    if (c == '\n') {
      while (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
      // The line feed right after a flushed full buffer ends that piece; it is not a line of its own.
      if (!(buffer_.empty() && overflowed_)) emit_(buffer_);
      buffer_.clear();
      // Cleared so that a blank line after this one is still emitted.
      overflowed_ = false;
      continue;
    }
    buffer_.push_back(c);
    // A run of 65,537 letters and a line feed gives a piece of 65,536 and one of 1; with exactly
    // 65,536 the line feed finds the buffer empty and overflowed_ set, so it emits nothing.
    if (buffer_.size() == kSidecarLineLimit) {
      emit_(buffer_);
      buffer_.clear();
      overflowed_ = true;
    }
  }
}

void SidecarLineSplitter::finish() {
  if (!buffer_.empty()) emit_(buffer_);
  buffer_.clear();
}

void log_sidecar_line(std::string_view id, std::string_view label, std::string_view line) {
  core::log::info(kOutputPumpTarget, "[Addon:{}][{}] {}", id, label, services::from_utf8_lossy(line));
}

asio::awaitable<void> pump_sidecar_output(asio::posix::stream_descriptor stream, std::string id, std::string label) {
  SidecarLineSplitter splitter([&](std::string_view line) { log_sidecar_line(id, label, line); });
  std::array<char, kSidecarReadChunk> chunk;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) splitter.feed(std::string_view(chunk.data(), n));
    if (ec == asio::error::eof) break;
    if (ec) {
      core::log::warn(kOutputPumpTarget, "[Addon:{}][{}] Failed to read sidecar output: {}", id, label,
                      core::os_error_text(ec.value()));
      splitter.discard();
      co_return;
    }
  }
  splitter.finish();
}

}  // namespace tessara::addons
