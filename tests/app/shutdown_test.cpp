/*
 * Runs shutdown_and_exit and run_event_handler against a FakeShell and reads back the exit codes
 * it recorded, the captured log and the service states. Fixture registers the application state
 * and the quit flag with the shell but keeps a shared_ptr to each, so a test can still look at
 * them afterwards. A spawned coroutine does nothing until its io_context runs, so the outcome of a
 * shutdown can be checked only after run() has returned.
 */
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/fake_shell.h"
#include "app/shutdown.h"
#include "core/log.h"
#include "addons/addon_manager.h"
#include "services/desktop/svp_manager_bridge.h"
#include "services/streaming/transcode_service.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace asio = boost::asio;
using tessara::testing::FakeShell;
using tessara::testing::TempDir;

struct Fixture {
  TempDir tmp;
  FakeShell shell;
  std::shared_ptr<core::AppState> state;
  std::shared_ptr<QuitRequested> quit = std::make_shared<QuitRequested>();
  Fixture() {
    state = build_app_state(tmp.path(), 8790, std::make_shared<services::SvpManagerBridge>("/tmp/s"));
    shell.state().manage(state);
    shell.state().manage(quit);
  }
};

TEST(Shutdown, DoubleQuitRunsOneCleanUpAndBothExitWithZero) {
  Fixture f;
  core::log::Capture cap;
  asio::io_context io;
  asio::co_spawn(io, shutdown_and_exit(f.shell), asio::detached);
  // Both requests are queued before run(), on one thread. The log counts of 1 show that a single
  // clean-up ran, and the two zeros in exits() show that neither caller was dropped.
  asio::co_spawn(io, shutdown_and_exit(f.shell), asio::detached);
  io.run();

  EXPECT_EQ(cap.count("[AddonManager] Stopping all running addons..."), 1u);
  EXPECT_EQ(cap.count("[AddonManager] All addons stopped"), 1u);
  EXPECT_EQ(f.shell.exits(), (std::vector<int>{0, 0}));
  EXPECT_TRUE(f.quit->value);
  EXPECT_TRUE(f.state->transcode->is_stopping());
  EXPECT_TRUE(f.state->transcode->shutdown_signal().get());
  EXPECT_EQ(f.state->transcode->generation(), 1u);
  EXPECT_TRUE(f.state->addon_manager->shutting_down());

  // A later exit goes straight to the shell.
  asio::io_context io2;
  // io has run out of work and is stopped, and a stopped context returns from run() at once, so
  // this request needs a context of its own.
  asio::co_spawn(io2, shutdown_and_exit(f.shell), asio::detached);
  io2.run();
  EXPECT_EQ(cap.count("[AddonManager] Stopping all running addons..."), 1u);
  EXPECT_EQ(f.shell.exits().size(), 3u);
}

TEST(Shutdown, WithoutStateTheProgramExitsAtOnce) {
  FakeShell shell;
  core::log::Capture cap;
  asio::io_context io;
  asio::co_spawn(io, shutdown_and_exit(shell), asio::detached);
  io.run();
  EXPECT_EQ(shell.exits(), (std::vector<int>{0}));
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Shutdown, ShellRequestsArePreventedAndStartTheExitOwnRequestsPass) {
  Fixture f;
  asio::io_context io;
  // A request that carries a code passes: the handler returns false and starts nothing. One
  // without a code returns true, meaning prevented, and the exit with 0 follows when io runs.
  EXPECT_FALSE(run_event_handler(f.shell, io.get_executor(), platform::ExitRequest{0}));
  EXPECT_TRUE(f.shell.exits().empty());
  EXPECT_TRUE(run_event_handler(f.shell, io.get_executor(), platform::ExitRequest{std::nullopt}));
  io.run();
  EXPECT_EQ(f.shell.exits(), (std::vector<int>{0}));
  EXPECT_TRUE(f.quit->value);
}

}  // namespace
}  // namespace tessara::app
