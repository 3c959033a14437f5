#pragma once
// The /api/users token routes: login, token verification and media tokens.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::users {

inline constexpr std::int64_t kLoginTokenSeconds = 2592000;  // 30 days
inline constexpr std::int64_t kMediaTokenSeconds = 86400;    // 24 hours

// The address a login is counted under: the connection's peer, whatever headers say.
std::string login_client_address(const server::Request& req);

// A signed login token for the account, expiring 30 days after now; "JWT error: ..." on failure.
std::string issue_login_token(std::int64_t user_id, std::string_view username, std::string_view access_level,
                              bool can_write, std::string_view signing_secret);

// POST /login
boost::asio::awaitable<server::Response> login(std::shared_ptr<core::AppState> state, server::Request& req);
// POST /verify
boost::asio::awaitable<server::Response> verify_token(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /media-token
boost::asio::awaitable<server::Response> issue_media_token(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);

// Registers the token routes on the "/api/users" group.
void register_login_routes(server::RouteGroup& users, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::users
