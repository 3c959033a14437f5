#pragma once
// What long-lived children of the tests print.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file_io.h"

namespace tessara::testing {

// Reads a child's output pipe until its end on a thread of its own, keeping the first 64 KiB: a
// long-lived tool never blocks on a full pipe, and what it printed is there when it fails.
class OutputDrain {
 public:
  explicit OutputDrain(platform::UniqueFd fd) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, fd = std::move(fd)] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(state->mu);
        const std::size_t room = kKept > state->text.size() ? kKept - state->text.size() : 0;
        state->text.append(buf, std::min(static_cast<std::size_t>(n), room));
      }
    });
  }
  ~OutputDrain() {
    if (thread_.joinable()) thread_.detach();  // reads on until the writer's end closes
  }
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  // Everything kept, once the writers are gone (the child was reaped).
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mu);
    return state_->text;
  }

 private:
  static constexpr std::size_t kKept = 64 * 1024;
  struct State {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tessara::testing
