#pragma once
// The shell without a display: no window, no tray. SIGINT and SIGTERM are the shell's own exit
// requests (without a code), so a terminal or a service manager stops the program through the
// same exit path as the tray's "Quit".
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/shell.h"

namespace tessara::platform {

class HeadlessShell final : public Shell {
 public:
  // Construct before any other thread starts: the constructor blocks SIGINT and SIGTERM in the
  // calling thread, and threads started later inherit that, so only the shell's own signal thread
  // receives them. With `catch_signals` false (tests) signals are left alone.
  explicit HeadlessShell(bool catch_signals = true);
  ~HeadlessShell() override;

  const char* kind() const override { return "headless"; }
  StateRegistry& state() override { return state_; }
  std::shared_ptr<AssetScope> asset_scope() override { return scope_; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  bool windowed() const override { return false; }
  bool has_main_window() const override { return false; }
  void build_tray(std::uint16_t) override {}

  int run(const std::function<void()>& ready, ExitHandler on_exit) override;
  void request_exit(int code) override;

  // Delivers an exit request as the shell itself would (what a caught signal does).
  void post_shell_exit_request();

 private:
  void push(ExitRequest r);
  void signal_loop();

  StateRegistry state_;
  std::shared_ptr<AssetScope> scope_ = std::make_shared<AssetScope>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ExitRequest> queue_;
  bool catch_signals_;
  int pipe_read_ = -1, pipe_write_ = -1;
  std::atomic<bool> stop_{false};
  std::thread signal_thread_;
};

}  // namespace tessara::platform
