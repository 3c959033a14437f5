#pragma once
// Threads of their own for relays, so that the waits of one relayed connection wake one thread
// instead of being handed between the server's shared io threads, and the service that stops them
// before the server's event loop is destroyed.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tessara::server {

// Something with a thread of its own that a server's event loop must see stopped (its thread
// joined) before it is destroyed.
class StoppableRelay {
 public:
  virtual ~StoppableRelay() = default;
  // Ends the thread and joins it; what it served is left as it is. Idempotent; never called from
  // the relay's own thread.
  virtual void stop() = 0;
};

// The event loop of one relayed connection, on a thread of its own. Whatever still runs here when
// it is destroyed (the server stopping under an open relay) is destroyed with its loop.
class RelayThread final : public StoppableRelay {
 public:
  RelayThread();
  ~RelayThread() override;
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Runs nothing more; what is left runs or is destroyed with the object. Called on the server's
  // threads only.
  void stop() override;

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Stops the relay threads of a server's event loop before that loop takes down what they report
// to: once the loop is being destroyed, a relay thread must not complete anything of the loop's
// (its waiting coroutines are being destroyed with it). Make whatever a relay reports through
// (a core::Wakeup's channel) before first using this service on a loop, so that this service is
// shut down first. A relay stopped under a pending operation is left as it is.
class RelayThreads : public boost::asio::execution_context::service {
 public:
  using key_type = RelayThreads;
  static inline boost::asio::execution_context::id id;
  explicit RelayThreads(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<StoppableRelay>& relay);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<StoppableRelay>> live_;
};

// Registers `relay` with the RelayThreads of the loop behind `ex`.
void watch_relay(const boost::asio::any_io_executor& ex, const std::shared_ptr<StoppableRelay>& relay);

}  // namespace tessara::server
