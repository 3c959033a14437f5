/*
 * Exercises the shell that runs the program without windows, and the registry that holds one
 * shared value per type. The loop test follows an exit request from the ready callback through the
 * handler to the return value of run.
 */
#include <csignal>
#include <memory>

#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless_shell.h"

namespace tessara::platform {
namespace {

struct Counter {
  int n = 0;
};

TEST(StateRegistry, OneValuePerTypeFirstWins) {
  StateRegistry reg;
  EXPECT_EQ(reg.try_get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>();
  first->n = 1;
  EXPECT_TRUE(reg.manage(first));
  // The second Counter is refused and the first stays in place, so pointers handed out earlier
  // remain the current ones.
  EXPECT_FALSE(reg.manage(std::make_shared<Counter>()));
  EXPECT_EQ(reg.try_get<Counter>(), first);
  EXPECT_TRUE(reg.manage(std::make_shared<std::string>("other type")));
  EXPECT_EQ(*reg.try_get<std::string>(), "other type");
}

TEST(HeadlessShell, ShellRequestIsOfferedToTheHandlerAndTheProgramsOwnExitEndsTheLoop) {
  HeadlessShell shell(/*catch_signals=*/false);
  EXPECT_FALSE(shell.windowed());
  EXPECT_FALSE(shell.resource_dir().has_value());

  std::vector<std::optional<int>> seen;
  int ready_calls = 0;
  std::thread asker;
  int code = shell.run(
      [&] {
        ++ready_calls;
        shell.post_shell_exit_request();  // as a SIGTERM would
      },
      [&](const ExitRequest& r) {
        // The shell's request has no code and is held back by returning true. The request from the
        // other thread carries 7, gets false, and run returns 7.
        seen.push_back(r.code);
        if (r.code) return false;
        // Prevent the shell's request and ask for our own exit, from another thread.
        asker = std::thread([&shell] { shell.request_exit(7); });
        return true;
      });
  asker.join();
  EXPECT_EQ(ready_calls, 1);
  EXPECT_EQ(code, 7);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::nullopt);
  EXPECT_EQ(seen[1], 7);
}

TEST(HeadlessShell, SignalThreadEndsWithTheShell) {
  sigset_t before;
  // With a null set this only reads the mask, which is put back below so later tests keep it.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  { HeadlessShell shell(/*catch_signals=*/true); }  // must not hang
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  SUCCEED();
}

TEST(HeadlessShell, ErrorInReadyEndsRun) {
  HeadlessShell shell(false);
  // The handler is empty because no exit request is made.
  EXPECT_THROW(shell.run([] { throw std::runtime_error("boom"); }, {}), std::runtime_error);
}

}  // namespace
}  // namespace tessara::platform
