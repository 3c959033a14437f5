/*
 * Defines three coroutines that complete when first resumed and never touch their arguments.
 */
#include "services/task_worker.h"

namespace tessara::services {

boost::asio::awaitable<void> task_worker_loop(std::shared_ptr<std::atomic<bool>>, std::shared_ptr<std::atomic<bool>>,
                                              std::shared_ptr<AsyncSemaphore>, std::shared_ptr<server::AppState>,
                                              std::shared_ptr<core::Notifier>, std::size_t) {
  // The co_return makes this body a coroutine; an empty body would run off its end without giving
  // the caller an awaitable.
  co_return;
}

boost::asio::awaitable<void> tag_guardian(std::shared_ptr<server::AppState>, std::shared_ptr<std::atomic<bool>>) {
  co_return;
}

boost::asio::awaitable<void> age_guardian(std::shared_ptr<server::AppState>, std::shared_ptr<std::atomic<bool>>) {
  co_return;
}

}  // namespace tessara::services
