#include "server/relayed_body.h"

#include <cstdint>
#include <utility>

#include "online/remote_client.h"

namespace tessara::server {
namespace {

class RelayedBody final : public DirectChunkSource {
 public:
  explicit RelayedBody(std::unique_ptr<online::RemoteBodyStream> body) : body_(std::move(body)) {}
  asio::awaitable<std::optional<std::string>> next() override { co_return co_await body_->next(); }
  asio::awaitable<std::optional<std::uint64_t>> write_to(int fd, std::uint64_t limit,
                                                         WaitWritable wait_writable) override {
    co_return co_await body_->write_to(fd, limit, std::move(wait_writable));
  }

 private:
  std::unique_ptr<online::RemoteBodyStream> body_;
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
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

StreamBody relayed_stream_body(online::RemoteStreamResponse& answer) {
  return StreamBody{relayed_body(std::move(answer.body)), declared_length(answer.head)};
}

}  // namespace tessara::server
