#pragma once
// One libcurl transfer driven by the io context instead of a waiting thread: libcurl's multi
// interface tells which sockets to watch and when to wake it, and Asio does the watching.
#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

namespace tessara::online {

// Runs a function where the transfer is driven: libcurl calls on its handle (pause, resume) must
// come from there.
using TransferPoster = std::function<void(std::function<void()>)>;

// Runs `easy` (fully configured) to its end on the caller's executor and returns libcurl's result.
// With `check_every`, `abort_check` is asked at that interval between socket events; true ends
// the transfer with CURLE_OPERATION_TIMEDOUT. `poster_out`, when given, is set before the transfer
// starts. `after_action`, when given, runs after each time libcurl has acted on the transfer (all
// that one socket event brought has gone through the callbacks), before its end is reported.
// With `keep_connections` the transfer runs in a group kept for later transfers of that kind, so
// that a connection it leaves open can carry the next request to the same server (relays to
// servers the user or the program chose only: a kept connection is not opened, or checked, again).
boost::asio::awaitable<CURLcode> run_on_io(CURL* easy, std::optional<std::chrono::milliseconds> check_every,
                                           std::function<bool()> abort_check, TransferPoster* poster_out = nullptr,
                                           std::function<void()> after_action = {}, bool keep_connections = false);

}  // namespace tessara::online
