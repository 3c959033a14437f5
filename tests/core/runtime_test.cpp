#include "core/runtime.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/run_coroutine.h"

namespace tessara::core {
namespace {

using testing::await_future;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(2);
  auto body = [&rt]() -> asio::awaitable<void> {
    bool job_on_io_thread = true;
    auto job = [&] {
      job_on_io_thread = rt.io().get_executor().running_in_this_thread();
      return std::string("forty-two");
    };
    std::string value = co_await run_blocking(job);
    EXPECT_EQ(value, "forty-two");
    EXPECT_FALSE(job_on_io_thread);
    EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());

    bool ran = false;
    auto void_job = [&ran] { ran = true; };
    co_await run_blocking(void_job);
    EXPECT_TRUE(ran);
  };
  auto f = asio::co_spawn(rt.executor(), body, asio::use_future);
  await_future(f);
}

TEST(RunBlocking, AppErrorPassesThroughAndOtherExceptionsBecomeJoinErrors) {
  Runtime rt(1);
  auto body = []() -> asio::awaitable<void> {
    auto not_found = []() -> int { throw AppError::not_found("Image 7 not found"); };
    try {
      co_await run_blocking(not_found);
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
      EXPECT_EQ(e.message(), "Image 7 not found");
    }

    auto boom = [] { throw std::runtime_error("disk on fire"); };
    try {
      co_await run_blocking(boom);
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Internal);
      EXPECT_EQ(e.message().rfind("Task join error: ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find("disk on fire"), std::string::npos);
    }

    auto odd = [] { throw 17; };
    try {
      co_await run_blocking(odd);
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.message().rfind("Task join error: ", 0), 0u) << e.message();
    }
  };
  auto f = asio::co_spawn(rt.executor(), body, asio::use_future);
  await_future(f);
}

// A blocking job that finishes while (or after) its runtime is destroyed must not post into a freed
// event loop: destruction waits for it, and past the drain limit leaves the loop allocated.
TEST(RunBlocking, RuntimeDestroyedWhileAJobRuns) {
  for (const auto drain : {std::chrono::milliseconds(30'000), std::chrono::milliseconds(20)}) {
    SCOPED_TRACE(drain.count());
    log::Capture capture;
    auto rt = std::make_unique<Runtime>(1, drain);
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto body = [&started, released]() -> asio::awaitable<void> {
      auto job = [&started, released] {
        started.set_value();
        released.wait();
        return 1;
      };
      co_await run_blocking(job);
    };
    asio::co_spawn(rt->executor(), body, asio::detached);
    started.get_future().wait();
    std::thread destroyer([&rt] { rt.reset(); });
    if (drain.count() < 100) {
      // The short drain runs out while the job still runs: the job hands its result over only after.
      destroyer.join();
    } else {
      // Give the destructor time to stop the loop before the job hands its result over; either order
      // must be safe, this one is the one that used to crash.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    release.set_value();
    if (destroyer.joinable()) destroyer.join();
    const bool leaked = capture.contains("Blocking work still running at shutdown");
    EXPECT_EQ(leaked, drain.count() < 100);
  }
}

// A caller on a private event loop may destroy it as soon as its coroutine has ended: the job's
// thread must be done with that loop by the time the caller resumes.
TEST(RunBlocking, PrivateLoopGoesAsSoonAsTheCoroutineEnds) {
  for (int i = 0; i < 50'000; ++i) {
    auto io = std::make_unique<asio::io_context>();
    auto f = asio::co_spawn(*io, run_blocking([i] { return i; }), asio::use_future);
    io->run();
    io.reset();
    ASSERT_EQ(f.get(), i);
  }
}

}  // namespace
}  // namespace tessara::core
