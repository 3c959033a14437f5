/*
 * Lets code that needs a platform::Shell run without a window, a tray or an event loop. Calls that
 * would reach the desktop are either ignored or kept in lists and stored handlers for the test to
 * use. One mutex guards the two lists, so other threads may add to them while a test reads.
 */
#pragma once
// A shell for tests: records exit requests instead of ending a loop.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace tessara::testing {

class FakeShell : public platform::Shell {
 public:
  const char* kind() const override { return "fake"; }
  platform::StateRegistry& state() override { return registry; }
  std::shared_ptr<platform::AssetScope> asset_scope() override { return scope; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  bool windowed() const override { return false; }
  bool has_main_window() const override { return false; }
  void build_tray(std::uint16_t) override {}
  // Returns as soon as the ready callback does, and the exit handler passed in is never called.
  int run(const std::function<void()>& ready, ExitHandler) override {
    ready();
    return 0;
  }
  void request_exit(int code) override {
    std::lock_guard lock(mu);
    exit_codes.push_back(code);
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu);
    return exit_codes;
  }
  // The window side: handlers kept so a test can deliver events, events to the page recorded.
  void set_window_event_handler(platform::WindowEventHandler h) override { window_events = std::move(h); }
  void set_second_instance_handler(std::function<void(std::vector<std::string>)> h) override {
    second_instance = std::move(h);
  }
  void emit(const std::string& label, const std::string& name, const std::string& payload_json) override {
    std::lock_guard lock(mu);
    emitted.push_back({label, name, payload_json});
  }
  struct Emitted {
    std::string label, name, payload;
  };
  // A copy made under the lock, so the caller can go through it while more events arrive.
  std::vector<Emitted> events() {
    std::lock_guard lock(mu);
    return emitted;
  }

  platform::WindowEventHandler window_events;
  // Empty until set; calling an empty std::function throws std::bad_function_call.
  std::function<void(std::vector<std::string>)> second_instance;
  std::vector<Emitted> emitted;

  platform::StateRegistry registry;
  std::shared_ptr<platform::AssetScope> scope = std::make_shared<platform::AssetScope>();
  std::mutex mu;
  std::vector<int> exit_codes;
};

}  // namespace tessara::testing
