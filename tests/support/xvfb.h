#pragma once
// One virtual X display for the whole test process: Xvfb started on the first request on a display
// number it picks itself, DISPLAY set to it, and stopped when the process ends. Tests that need a
// display skip with the reason when Xvfb is not installed.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace tessara::testing {

// The display name (":N"), or nullopt when no display could be started.
inline std::optional<std::string> virtual_display() {
  static std::unique_ptr<platform::Child> server;
  static std::optional<std::string> name = []() -> std::optional<std::string> {
    const char* path = std::getenv("PATH");
    if (!platform::find_in_path("Xvfb", path ? path : "")) return std::nullopt;
    platform::ProcessOptions o;
    // -displayfd 1: Xvfb chooses a free display and writes its number to standard output.
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Null;
    try {
      server = std::make_unique<platform::Child>(platform::Child::spawn(o));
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

}  // namespace tessara::testing
