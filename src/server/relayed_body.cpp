/*
 * Passes an upstream answer's body to the client, either piece by piece through next() or written
 * straight to the socket by write_to(). A piece fetched early by relayed_stream_body_started is
 * kept in first_ and leaves before anything else, whichever of the two is called. The length
 * announced beside the body comes from declared_length.
 */
#include "server/relayed_body.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "online/remote_client.h"

namespace tessara::server {
namespace {

class RelayedBody final : public DirectChunkSource {
 public:
  // `first`: a piece already taken from `body`, passed on ahead of the rest.
  explicit RelayedBody(std::unique_ptr<online::RemoteBodyStream> body, std::optional<std::string> first = std::nullopt)
      : body_(std::move(body)), first_(std::move(first)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (first_) co_return take_first();
    co_return co_await body_->next();
  }
  asio::awaitable<std::optional<std::uint64_t>> write_to(int fd, std::uint64_t limit,
                                                         WaitWritable wait_writable) override {
    if (!first_) co_return co_await body_->write_to(fd, limit, std::move(wait_writable));
    std::string piece = take_first();
    const bool overrun = piece.size() > limit;
    // The excess is cut before sending: with a limit of 10 and a 12-byte piece, 10 bytes go out
    // and the throw below then reports the overrun.
    if (overrun) piece.resize(static_cast<std::size_t>(limit));
    if (!co_await online::send_all_to(fd, piece, wait_writable)) co_return 0;
    if (overrun) throw online::RemoteSendError("the body is longer than its announced length", false);
    std::uint64_t written = piece.size();
    // The first piece is already on the socket, so a nullopt from the stream cannot be handed up,
    // as it would mean that nothing was read; the loop below sends the rest instead.
    std::optional<std::uint64_t> rest = co_await body_->write_to(fd, limit - written, wait_writable);
    if (rest) co_return written + *rest;
    // A stream that cannot write by itself: its pieces go out from here, as the first did.
    while (auto more = co_await body_->next()) {
      if (more->size() > limit - written) throw online::RemoteSendError("the body is longer than its announced length", false);
      if (!co_await online::send_all_to(fd, *more, wait_writable)) break;
      written += more->size();
    }
    co_return written;
  }

 private:
  std::string take_first() {
    std::string piece = std::move(*first_);
    // Moving the string out leaves the optional engaged; without the reset the next call would
    // hand out a piece again.
    first_.reset();
    return piece;
  }

  std::unique_ptr<online::RemoteBodyStream> body_;
  std::optional<std::string> first_;
};

}  // namespace

std::shared_ptr<ChunkSource> relayed_body(std::unique_ptr<online::RemoteBodyStream> body) {
  return std::make_shared<RelayedBody>(std::move(body));
}

std::optional<std::uint64_t> declared_length(const online::RemoteResponse& head) {
  if (head.header("Transfer-Encoding")) return std::nullopt;
  const auto text = head.header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    // Tested before multiplying, so no following digit can wrap the value; a length too large
    // gives nullopt, like a non-digit.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

StreamBody relayed_stream_body(online::RemoteStreamResponse& answer) {
  return StreamBody{relayed_body(std::move(answer.body)), declared_length(answer.head)};
}

asio::awaitable<StreamBody> relayed_stream_body_started(online::RemoteStreamResponse& answer) {
  std::optional<std::string> first = co_await answer.body->next();
  // An empty body needs no piece ahead of it: the stream answers its end again.
  co_return StreamBody{std::make_shared<RelayedBody>(std::move(answer.body), std::move(first)),
                       declared_length(answer.head)};
}

}  // namespace tessara::server
