#pragma once
// The one way the program ends: stop every add-on process and every transcode once, mark the
// program as quitting, and ask the shell to exit with code 0. Any number of callers may start it,
// also at once; the clean-up runs once and the others wait for it.
#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tessara::platform {
class Shell;
struct ExitRequest;
}

namespace tessara::app {

// Registered in the shell's state registry by setup; only the exit sets it.
struct QuitRequested {
  std::atomic<bool> value{false};
};

boost::asio::awaitable<void> shutdown_and_exit(platform::Shell& shell);

// The shell's exit-request callback. A request carrying a code (the program's own, at the end of
// shutdown_and_exit) passes; any other is prevented and starts the exit task, detached.
bool run_event_handler(platform::Shell& shell, const boost::asio::any_io_executor& ex,
                       const platform::ExitRequest& request);

}  // namespace tessara::app
