#pragma once
// The HTTP/1.1 connection handed to a route's upgrade handler (WebSocket routes): the stream, the
// bytes already read past the request, and the request header. Beast types: include only where a
// route upgrades.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "server/http_types.h"

namespace tessara::server {

struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::empty_body> request;
  PeerAddress peer;
};

}  // namespace tessara::server
