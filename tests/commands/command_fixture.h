/*
 * Lets a test send one command and wait for its settled reply. The first call builds the
 * dispatcher from the registry, runtime and host, so a derived fixture or test sets those up
 * beforehand.
 */
#pragma once
// A dispatcher over a real async runtime and a real primary library, with the host's launcher and
// exit injectable.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "db/library.h"
#include "platform/shell.h"
#include "core/app_state.h"
#include "support/test_env.h"

namespace tessara::commands::testing {

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() {
    std::filesystem::create_directories(dir.path() / "data");
    state = std::make_shared<core::AppState>();
    state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(dir.path() / "data", "Local Library"));
    state->port = 9000;
    host.data_dir = [this] { return dir.path() / "data"; };
  }

  CommandDispatcher& dispatcher() {
    if (!dispatcher_) {
      // Clearing register_state before the first call leaves the application state out of the
      // registry.
      if (register_state) registry.manage(state);
      dispatcher_ = std::make_unique<CommandDispatcher>(registry, runtime.executor(), host);
    }
    return *dispatcher_;
  }

  // The settled reply; nullopt when the name is not served. Fails the test when no reply comes.
  std::optional<CommandReply> call(const std::string& name, std::optional<core::Json> args = core::Json::object()) {
    // The promise is shared with the callback because a late reply may still arrive after this
    // method has given up and returned.
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto reply = done->get_future();
    CommandCall c{name, std::move(args), "main", [done](CommandReply r) { done->set_value(std::move(r)); }};
    if (!dispatcher().handle(std::move(c))) return std::nullopt;
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      // A made-up failure lets the caller's comparison go on instead of blocking in get().
      return CommandReply{false, "<no reply>"};
    }
    return reply.get();
  }

  tessara::testing::TempDir dir;
  core::Runtime runtime{2};
  platform::StateRegistry registry;
  std::shared_ptr<core::AppState> state;
  CommandHost host;
  bool register_state = true;

 private:
  // Declared last, so it is destroyed before the runtime, registry and host it was built from.
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

inline CommandReply ok(std::string json) { return {true, std::move(json)}; }
inline CommandReply err(std::string text) { return {false, std::move(text)}; }

}  // namespace tessara::commands::testing

namespace tessara::commands {
// Lives in the namespace of CommandReply so that GoogleTest finds it by argument-dependent lookup
// when it prints a mismatch.
inline std::ostream& operator<<(std::ostream& os, const CommandReply& r) {
  return os << (r.ok ? "ok " : "error ") << r.value;
}
}  // namespace tessara::commands
