#pragma once
// An upstream answer's body passed on as it arrives, for the routes that relay a peer's answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/http_types.h"

namespace tessara::online {
class RemoteBodyStream;
struct RemoteResponse;
struct RemoteStreamResponse;
}  // namespace tessara::online

namespace tessara::server {

// A body that can also write itself to the client's socket: a relayed transfer sends what it
// receives from its own callback, with no piece handed over to the connection.
class DirectChunkSource : public ChunkSource {
 public:
  using WaitWritable = std::function<asio::awaitable<bool>()>;
  // Writes the rest of the body, at most `limit` bytes, to the connected socket `fd`, awaiting
  // `wait_writable` whenever the socket is full; returns the bytes written. nullopt: nothing was
  // read, and next() is read instead.
  virtual asio::awaitable<std::optional<std::uint64_t>> write_to(int fd, std::uint64_t limit,
                                                                 WaitWritable wait_writable) = 0;
};

// The body piece by piece. A transfer that fails midway ends the response early (the connection
// closes short of the body, without a closing chunk): its status has gone out already, and a
// complete-looking body would hide the loss.
std::shared_ptr<ChunkSource> relayed_body(std::unique_ptr<online::RemoteBodyStream> body);

// The answer's Content-Length when it is plain decimal digits and no Transfer-Encoding frames the
// body instead.
std::optional<std::uint64_t> declared_length(const online::RemoteResponse& head);

// Takes the answer's body stream, with the declared length.
StreamBody relayed_stream_body(online::RemoteStreamResponse& answer);
// The same once the body's first piece has arrived (or the body has ended empty): a failure before
// any byte is thrown here (as the stream's next() throws it), while an error status can still be
// answered; one after it ends the response early.
asio::awaitable<StreamBody> relayed_stream_body_started(online::RemoteStreamResponse& answer);

}  // namespace tessara::server
