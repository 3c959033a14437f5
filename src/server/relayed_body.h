#pragma once
// The body of an upstream answer that is still arriving, passed on as a response body.
#include "server/http_types.h"

namespace tessara::online {
struct RemoteStreamResponse;
}

namespace tessara::server {

// Takes the answer's body stream: pieces are written as they arrive. The length is the upstream's
// Content-Length when it sent a valid one and no chunked coding beside it.
StreamBody relayed_stream_body(online::RemoteStreamResponse& answer);

}  // namespace tessara::server
