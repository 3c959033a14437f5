#pragma once
// The client of a request as its connection sees it while the handler runs, for handlers that do
// long work for one answer and should stop once nobody waits for it. HTTP/1 connections offer it
// through the reader of a streamed request body (routes registered with BodyMode::Stream).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"

namespace tessara::server {

class ClientPresence {
 public:
  virtual ~ClientPresence() = default;
  // Completes once the client has closed or reset its connection; until then it waits (it never
  // completes while the client may still read the answer). Ends with operation_aborted when the
  // caller cancels it. Await only after the request body has been read.
  virtual asio::awaitable<void> departure() = 0;
};

// The request's client, or null where its connection cannot tell.
inline std::shared_ptr<ClientPresence> client_presence(const Request& req) {
  return std::dynamic_pointer_cast<ClientPresence>(req.body_stream);
}

}  // namespace tessara::server
