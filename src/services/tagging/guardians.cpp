#include "services/tagging/guardians.h"

namespace tessara::services {

boost::asio::awaitable<void> tag_guardian(std::shared_ptr<server::AppState>, std::shared_ptr<std::atomic<bool>>) {
  co_return;
}

boost::asio::awaitable<void> age_guardian(std::shared_ptr<server::AppState>, std::shared_ptr<std::atomic<bool>>) {
  co_return;
}

}  // namespace tessara::services
