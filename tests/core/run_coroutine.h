#pragma once
// Runs a coroutine to its end for a test, on a private single-threaded io_context or on a Runtime.
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.h"

namespace tessara::testing {

template <class T>
T run_coroutine(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// Waits for a future of a coroutine running elsewhere; a generous bound turns a hang into a failure.
template <class T>
T await_future(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("coroutine did not finish");
  return f.get();
}

}  // namespace tessara::testing
