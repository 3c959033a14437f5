#pragma once
// Event-stream answers: status 200, Content-Type "text/event-stream", Cache-Control "no-cache",
// and a body written frame by frame (each frame flushed as it comes) until the source ends or the
// client goes away. Any object with `asio::awaitable<std::optional<std::string>> next_frame()`
// is a frame source; the frames are written as they are (they carry their own "data: ...\n\n").
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/http_types.h"

namespace tessara::server {

template <class S>
concept FrameSource = requires(S& s) {
  { s.next_frame() } -> std::same_as<asio::awaitable<std::optional<std::string>>>;
};

namespace detail {
template <FrameSource S>
class FrameChunks final : public ChunkSource {
 public:
  explicit FrameChunks(std::shared_ptr<S> s) : source_(std::move(s)) {}
  asio::awaitable<std::optional<std::string>> next() override { co_return co_await source_->next_frame(); }

 private:
  std::shared_ptr<S> source_;
};

Response sse_response_from(std::shared_ptr<ChunkSource> chunks);
}  // namespace detail

template <FrameSource S>
Response sse_response(std::shared_ptr<S> source) {
  return detail::sse_response_from(std::make_shared<detail::FrameChunks<S>>(std::move(source)));
}

}  // namespace tessara::server
