#pragma once
// The tag and age guardians as the queue start spawns them. Their sweeps (queueing tag and
// age_detect tasks for images that lack results while the add-on runs) come with the guardians'
// service; until then they return at once.
#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tessara::server {
struct AppState;
}

namespace tessara::services {

boost::asio::awaitable<void> tag_guardian(std::shared_ptr<server::AppState> state,
                                          std::shared_ptr<std::atomic<bool>> running);
boost::asio::awaitable<void> age_guardian(std::shared_ptr<server::AppState> state,
                                          std::shared_ptr<std::atomic<bool>> running);

}  // namespace tessara::services
