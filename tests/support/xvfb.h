#pragma once
// One virtual X display for the whole test process: Xvfb started on the first request on a display
// number it picks itself, DISPLAY set to it, and stopped when the process ends. A test that needs a
// display skips only when Xvfb is not on PATH; an Xvfb that is there but gives no display fails the
// test with what Xvfb itself printed.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/process.h"
#include "support/output_drain.h"
#include "support/test_env.h"

namespace tessara::testing {

inline std::string tool_path_list() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// How the virtual display came up: `display` when it runs; otherwise `on_path` tells a machine
// without Xvfb from an Xvfb that failed, and `failure` says how it failed, with its own output.
struct DisplayStart {
  std::optional<std::string> display;  // ":N"
  bool on_path = false;
  std::string failure;
};

inline const DisplayStart& display_start() {
  // Never destroyed: the server outlives whatever still holds a connection to it while the process
  // ends (a window's threads, the GTK thread), which could otherwise lose the display during the
  // exit, and GDK then ends the process with status 1 after its tests passed. The kernel stops it
  // with the process (a child dies with the thread that started it).
  static platform::Child* server = nullptr;
  static const DisplayStart start = [] {
    DisplayStart s;
    if (!platform::find_in_path("Xvfb", tool_path_list())) return s;
    s.on_path = true;
    platform::ProcessOptions o;
    // -displayfd 1: Xvfb chooses a free display and writes its number to standard output.
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Pipe;
    try {
      server = new platform::Child(platform::Child::spawn(o));
    } catch (const std::exception& e) {
      s.failure = std::string("Xvfb could not be started: ") + e.what();
      return s;
    }
    auto out = server->take_stdout();
    // Left to drain Xvfb's later output for as long as the server runs.
    OutputDrain errors(server->take_stderr());
    std::string number;
    std::string why;
    for (;;) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) {
        why = "printed no display number within 60 s";
        break;
      }
      char c;
      if (::read(out.get(), &c, 1) != 1) {
        why = "ended without printing a display number";
        break;
      }
      if (c == '\n') break;
      number += c;
    }
    if (!why.empty()) {
      server->kill_group();
      const auto status = server->wait();
      s.failure = "Xvfb " + why + " (" + status.text() + "); it printed:\n" + errors.finish();
      return s;
    }
    s.display = ":" + number;
    ::setenv("DISPLAY", s.display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return s;
  }();
  return start;
}

// The display name (":N"), or nullopt when no display could be started (display_start says why).
inline std::optional<std::string> virtual_display() { return display_start().display; }

// In a test or its SetUp: skips when Xvfb is not on PATH, fails with Xvfb's output when it is there
// and gave no display.
#define TESSARA_REQUIRE_VIRTUAL_DISPLAY()                                                      \
  do {                                                                                         \
    const auto& tessara_display_ = ::tessara::testing::display_start();                        \
    if (!tessara_display_.on_path) GTEST_SKIP() << "Xvfb is not on PATH: no display for the window"; \
    ASSERT_TRUE(tessara_display_.display) << tessara_display_.failure;                         \
  } while (0)

// A window manager (openbox) on the virtual display while the object lives, for what only a window
// manager does, such as maximising a window. Not running without a display or without openbox on
// PATH (on_path() is then false); an openbox that is there but does not start leaves its output in
// failure().
class WindowManager {
 public:
  WindowManager() {
    if (!virtual_display()) {
      failure_ = "no display for the window manager: " + display_start().failure;
      on_path_ = display_start().on_path;
      return;
    }
    on_path_ = platform::find_in_path("openbox", tool_path_list()).has_value();
    if (!on_path_) return;
    // Openbox runs its start-up command once it manages the screen.
    const auto up = dir_.path() / "up";
    platform::ProcessOptions o;
    o.argv = {"openbox", "--sm-disable", "--startup", "touch '" + up.string() + "'"};
    o.stdout_mode = platform::Stdio::Null;
    o.stderr_mode = platform::Stdio::Pipe;
    try {
      child_ = std::make_unique<platform::Child>(platform::Child::spawn(o));
    } catch (const std::exception& e) {
      failure_ = std::string("openbox could not be started: ") + e.what();
      return;
    }
    errors_ = std::make_unique<OutputDrain>(child_->take_stderr());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(up) && !child_->peek_exited() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running_ = std::filesystem::exists(up);
    if (!running_) {
      const bool ended = child_->peek_exited();
      child_->kill_group();
      const auto status = child_->wait();
      child_.reset();
      failure_ = std::string("openbox ") + (ended ? "ended" : "did not manage the screen within 60 s") + " (" +
                 status.text() + "); it printed:\n" + errors_->finish();
    }
  }
  ~WindowManager() {
    if (!child_) return;
    child_->kill_group();
    child_->wait();
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool on_path() const { return on_path_; }
  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  std::unique_ptr<platform::Child> child_;
  std::unique_ptr<OutputDrain> errors_;
  bool on_path_ = false;
  bool running_ = false;
  std::string failure_;
};

}  // namespace tessara::testing
