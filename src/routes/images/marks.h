#pragma once
// The curation marks of one item: PATCH /{image_id}/rating, POST (toggle) and PATCH (set)
// /{image_id}/favorite, and POST /curation/unfavorite for up to 400 items at once.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::images {

// More items than this in one unfavourite request are refused before any database work.
inline constexpr std::size_t kMaxUnfavoriteItems = 400;

boost::asio::awaitable<server::Response> update_image_rating(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
boost::asio::awaitable<server::Response> toggle_image_favorite(std::shared_ptr<core::AppState> state,
                                                               server::Request& req);
boost::asio::awaitable<server::Response> update_image_favorite(std::shared_ptr<core::AppState> state,
                                                               server::Request& req);
boost::asio::awaitable<server::Response> unfavorite_images(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);

}  // namespace tessara::routes::images
