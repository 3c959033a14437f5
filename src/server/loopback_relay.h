#pragma once
// A relay to a sidecar on this machine (plain http to a loopback address) over a connection of its
// own, driven by the caller's io context. A body of declared length is moved from the sidecar's
// socket to the client's through a pipe (splice) by a thread of its own, so its bytes are never
// copied through this process and its wake-ups are not handed between the io threads; other bodies
// are read piece by piece.
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "online/remote_client.h"

namespace tessara::server {

// True for an "http://" address whose host is a loopback literal (127.0.0.0/8 or [::1]).
bool is_loopback_http(std::string_view url);

// Sends `request` (no body; GET or HEAD) to its loopback address, the target sent exactly as
// written, with a Host header and the request's headers and nothing of the client's own. Returns
// once the head has arrived; an answer with a Location is the answer (never followed). Throws
// online::RemoteSendError (before_status) when it cannot connect within `connect_timeout` or no head
// arrives. Once connected there is no time limit: the reader paces the body. The body supports
// write_to for an answer with a plain Content-Length and no Transfer-Encoding; the client closing
// its socket or its sending side ends that transfer, and so does the io context being destroyed.
boost::asio::awaitable<online::RemoteStreamResponse> open_loopback_relay(const online::RemoteRequest& request,
                                                                 std::chrono::milliseconds connect_timeout);

}  // namespace tessara::server
