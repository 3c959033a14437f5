#pragma once
// Internal to the listener: one accepted connection, served as HTTP/1.1 or (after the client's
// connection preface) as HTTP/2 with prior knowledge.
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "server/router.h"

namespace tessara::server::detail {

using Socket = asio::ip::tcp::socket;

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
inline constexpr std::string_view kH2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

// Reads the first bytes, picks the protocol and serves the connection until it ends.
asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, PeerAddress peer);

// `initial` holds bytes already read from the socket.
asio::awaitable<void> serve_http1(Socket socket, std::string initial, std::shared_ptr<const Router> router,
                                  PeerAddress peer);
asio::awaitable<void> serve_h2(Socket socket, std::string initial, std::shared_ptr<const Router> router,
                               PeerAddress peer);

// The Date header value of the current second.
std::string current_http_date();

// Length of a response body as sent (files: their range; streams: unknown).
std::optional<std::uint64_t> body_length(const Response& r);
// Statuses that never carry a body.
inline bool status_has_no_body(unsigned s) { return s < 200 || s == 204 || s == 304; }

}  // namespace tessara::server::detail
