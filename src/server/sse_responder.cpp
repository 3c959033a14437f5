/*
 * Gives the header's templates one non-template place to turn an erased chunk source into a
 * streaming answer.
 */
#include "server/sse_responder.h"

namespace tessara::server::detail {

Response sse_response_from(std::shared_ptr<ChunkSource> chunks) {
  Response r(200);
  r.headers.set("Content-Type", "text/event-stream");
  r.headers.set("Cache-Control", "no-cache");
  r.body = StreamBody{std::move(chunks)};
  return r;
}

}  // namespace tessara::server::detail
