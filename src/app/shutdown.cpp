/*
 * Turns a request to close into an ordered clean-up: the shell's exit callback starts a coroutine
 * that stops the work in progress and then asks the shell to exit, this time with a code that the
 * callback lets through.
 */
#include "app/shutdown.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/shell.h"
#include "core/app_state.h"
#include "addons/addon_manager.h"
#include "core/async_locks.h"
#include "core/runtime.h"
#include "online/online_db.h"
#include "services/streaming/transcode_service.h"
#include "services/streaming/web_downloads.h"

namespace tessara::app {
namespace asio = boost::asio;

asio::awaitable<void> shutdown_and_exit(platform::Shell& shell) {
  // Either registry lookup may come back empty, for instance when the exit comes before setup has
  // registered the state or the flag; that step is then skipped.
  if (auto state = shell.state().try_get<core::AppState>()) {
    auto cleanup = [state]() -> asio::awaitable<void> {
      co_await addons::stop_all_addons_for_exit(*state->addon_manager);
      co_await state->transcode->shutdown_transcodes();
      if (state->web_downloads) state->web_downloads->kill_running_downloads();
      // The last close of online.db checkpoints its log into the file.
      auto close_online = [] { online::close_kept_online_dbs(); };
      co_await core::run_blocking(close_online);
    };
    co_await state->shutdown_once->call_once(std::move(cleanup));
  }
  // Set before the exit request, so code that the request triggers already sees the flag.
  if (auto quit = shell.state().try_get<QuitRequested>()) quit->value = true;
  shell.request_exit(0);
}

bool run_event_handler(platform::Shell& shell, const asio::any_io_executor& ex, const platform::ExitRequest& request) {
  if (request.code) return false;
  asio::co_spawn(ex, shutdown_and_exit(shell), asio::detached);
  return true;
}

}  // namespace tessara::app
