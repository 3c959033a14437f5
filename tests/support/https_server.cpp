/*
 * Adapts the board fixture to a single handler: each request that reaches the fixture's fallback
 * has its target passed to the handler, and the reply is copied field by field into the fixture's
 * own type. Hits are counted from the fixture's request log.
 */
#include "support/https_server.h"

#include <algorithm>

namespace tessara::testing {

BoardServer::Options HttpsServer::options(Handler handler) {
  BoardServer::Options o;
  o.tls = true;
  // The closure owns the handler, which therefore outlives this call.
  o.fallback = [handler = std::move(handler)](const BoardRequest& request) {
    HttpsReply r = handler(request.target);
    BoardReply out;
    out.status = r.status;
    out.headers = std::move(r.headers);
    out.body = std::move(r.body);
    out.file = std::move(r.file);
    out.declare_length = r.declare_length;
    out.silent = r.silent;
    out.stall_after = r.stall_after;
    out.piece = r.piece;
    out.piece_delay = r.piece_delay;
    return out;
  };
  return o;
}

HttpsServer::HttpsServer(Handler handler) : server_(options(std::move(handler))) {}

std::size_t HttpsServer::hits(const std::string& path) const {
  const auto log = server_.requests();
  // Matches the whole target, not a prefix.
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const BoardRequest& r) { return r.target == path; }));
}

}  // namespace tessara::testing
