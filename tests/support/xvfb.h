#pragma once
// One virtual X display for the whole test process: Xvfb started on the first request on a display
// number it picks itself, DISPLAY set to it, and stopped when the process ends. Tests that need a
// display skip with the reason when Xvfb is not installed.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/test_env.h"

namespace tessara::testing {

// The display name (":N"), or nullopt when no display could be started.
inline std::optional<std::string> virtual_display() {
  // Never destroyed: the server outlives whatever still holds a connection to it while the process
  // ends (a window's threads, the GTK thread), which could otherwise lose the display during the
  // exit, and GDK then ends the process with status 1 after its tests passed. The kernel stops it
  // with the process (a child dies with the thread that started it).
  static platform::Child* server = nullptr;
  static std::optional<std::string> name = []() -> std::optional<std::string> {
    const char* path = std::getenv("PATH");
    if (!platform::find_in_path("Xvfb", path ? path : "")) return std::nullopt;
    platform::ProcessOptions o;
    // -displayfd 1: Xvfb chooses a free display and writes its number to standard output.
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Null;
    try {
      server = new platform::Child(platform::Child::spawn(o));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    auto out = server->take_stdout();
    std::string number;
    for (;;) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
      char c;
      if (::read(out.get(), &c, 1) != 1) return std::nullopt;
      if (c == '\n') break;
      number += c;
    }
    std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return display;
  }();
  return name;
}

// A window manager (openbox) on the virtual display while the object lives, for what only a window
// manager does, such as maximising a window. Not running without a display or without openbox.
class WindowManager {
 public:
  WindowManager() {
    const char* path = std::getenv("PATH");
    if (!virtual_display() || !platform::find_in_path("openbox", path ? path : "")) return;
    // Openbox runs its start-up command once it manages the screen.
    const auto up = dir_.path() / "up";
    platform::ProcessOptions o;
    o.argv = {"openbox", "--sm-disable", "--startup", "touch '" + up.string() + "'"};
    o.stdout_mode = platform::Stdio::Null;
    o.stderr_mode = platform::Stdio::Null;
    try {
      child_ = std::make_unique<platform::Child>(platform::Child::spawn(o));
    } catch (const std::exception&) {
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(up) && !child_->peek_exited() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running_ = std::filesystem::exists(up);
  }
  ~WindowManager() {
    if (!child_) return;
    child_->kill_group();
    child_->wait();
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return running_; }

 private:
  TempDir dir_;
  std::unique_ptr<platform::Child> child_;
  bool running_ = false;
};

}  // namespace tessara::testing
