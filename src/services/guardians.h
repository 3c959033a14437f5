#pragma once
// The task worker loop and the two guardians as the queue start spawns them. Claiming, running and
// finishing tasks, and the tag and age sweeps, come with the task queue service; until then these
// return at once and tasks stay pending.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/sync.h"
#include "services/async_locks.h"

namespace tessara::server {
struct AppState;
}

namespace tessara::services {

boost::asio::awaitable<void> task_worker_loop(std::shared_ptr<std::atomic<bool>> running,
                                              std::shared_ptr<std::atomic<bool>> paused,
                                              std::shared_ptr<AsyncSemaphore> task_permits,
                                              std::shared_ptr<server::AppState> state,
                                              std::shared_ptr<core::Notifier> task_wakeup, std::size_t worker_index);

boost::asio::awaitable<void> tag_guardian(std::shared_ptr<server::AppState> state,
                                          std::shared_ptr<std::atomic<bool>> running);
boost::asio::awaitable<void> age_guardian(std::shared_ptr<server::AppState> state,
                                          std::shared_ptr<std::atomic<bool>> running);

}  // namespace tessara::services
