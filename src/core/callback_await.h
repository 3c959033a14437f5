#pragma once
// Waiting in a coroutine for a callback-style operation that completes on another thread (the
// desktop shell's loop): the coroutine suspends without holding an io thread and resumes on its
// own executor with the value the callback was given.
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessara::core {

// `start(done)` begins the operation; `done(T)` must be called exactly once, from any thread.
template <class T, class Start>
boost::asio::awaitable<T> await_callback(Start start) {
  namespace asio = boost::asio;
  auto initiation = [](auto handler, Start begin) {
    using Handler = decltype(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto held = std::make_shared<Handler>(std::move(handler));
    auto guard = std::make_shared<decltype(work)>(std::move(work));
    begin([held, guard](T value) {
      auto ex = guard->get_executor();
      asio::post(ex, [held, guard, value = std::move(value)]() mutable { std::move(*held)(std::move(value)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(initiation, asio::use_awaitable,
                                                                                   std::move(start));
}

}  // namespace tessara::core
