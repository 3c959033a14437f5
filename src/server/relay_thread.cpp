/*
 * Runs a relay's event loop on its own thread until stopped, and keeps, per execution context,
 * weak references to relays so that the context's shutdown stops those still alive.
 */
#include "server/relay_thread.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tessara::server {

RelayThread::RelayThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

RelayThread::~RelayThread() { stop(); }

void RelayThread::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void RelayThreads::add(const std::shared_ptr<StoppableRelay>& relay) {
  std::lock_guard lock(mu_);
  std::erase_if(live_, [](const auto& w) { return w.expired(); });
  live_.push_back(relay);
}

void RelayThreads::shutdown() {
  // The list is swapped out under the lock and walked after its release, so the blocking joins in
  // stop() do not hold up add().
  std::vector<std::weak_ptr<StoppableRelay>> live;
  {
    std::lock_guard lock(mu_);
    live.swap(live_);
  }
  for (auto& w : live)
    if (auto relay = w.lock()) relay->stop();
}

void watch_relay(const boost::asio::any_io_executor& ex, const std::shared_ptr<StoppableRelay>& relay) {
  boost::asio::use_service<RelayThreads>(boost::asio::query(ex, boost::asio::execution::context)).add(relay);
}

}  // namespace tessara::server
