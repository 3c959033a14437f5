#pragma once
// The /api/users account routes: list, create, read, change and delete accounts of the primary
// library. Who may call them is decided by the access-control layer in front of the router.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::users {

// The password rules, first failure decides (400): at least 8 Unicode scalar values, an Uppercase
// and a Lowercase character (Unicode properties), an ASCII digit.
void validate_password(std::string_view password);

boost::asio::awaitable<server::Response> list_users(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> create_user(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> get_user(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> update_user(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> delete_user(std::shared_ptr<core::AppState> state, server::Request& req);

// Registers the account routes on the "/api/users" group.
void register_account_routes(server::RouteGroup& users, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::users
