#include "server/relayed_body.h"

#include <charconv>

#include "online/remote_client.h"

namespace tessara::server {

namespace {

class RelayedBody final : public ChunkSource {
 public:
  explicit RelayedBody(std::unique_ptr<online::RemoteBodyStream> body) : body_(std::move(body)) {}
  asio::awaitable<std::optional<std::string>> next() override { co_return co_await body_->next(); }

 private:
  std::unique_ptr<online::RemoteBodyStream> body_;
};

}  // namespace

StreamBody relayed_stream_body(online::RemoteStreamResponse& answer) {
  std::optional<std::uint64_t> length;
  bool coded = false;
  for (const auto& [name, value] : answer.head.headers) {
    if (iequals(name, "Transfer-Encoding")) coded = true;
    if (iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      length = (ec == std::errc() && end == value.data() + value.size()) ? std::optional(n) : std::nullopt;
    }
  }
  // Chunked coding makes any Content-Length beside it meaningless.
  if (coded) length.reset();
  return StreamBody{std::make_shared<RelayedBody>(std::move(answer.body)), length};
}

}  // namespace tessara::server
