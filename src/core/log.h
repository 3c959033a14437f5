#pragma once
// Logging facade. Lines read "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, at level Info,
// to standard output and to a size-capped log file. The target is the module path of the writer
// (e.g. "tessara_lib::db::resilience"); messages start with their component prefix ("[Startup] ").
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <cstdint>

#include <fmt/core.h>

namespace tessara::core::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t kLogFileLimit = 40'000;
inline constexpr const char* kLogFileName = "BrindleHub.log";

// The default log folder: ${XDG_STATE_HOME:-~/.local/state}/tessara.
std::filesystem::path default_log_dir();

// Starts writing to <dir>/BrindleHub.log (in addition to standard output). Throws on failure.
void init_file(const std::filesystem::path& dir, std::size_t limit = kLogFileLimit);
// Stops writing to the log file (standard output and captures go on).
void close_file();
// Standard output on or off (tests switch it off to keep their output short).
void set_stdout(bool enabled);

void write(Level level, std::string_view target, std::string_view message);
// A message's control bytes written visibly, so text from outside (request values, file names,
// tool output) can never start a line of its own: "\n", "\r" and "\t" as those escapes, every
// other byte below 0x20 as "\xNN". Appended to `out`.
void append_escaped(std::string& out, std::string_view message);
// Formats one line as it is written (the message escaped as above).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t unix_seconds);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// Collects every line written while it lives (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // All lines so far, each with its trailing newline removed.
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  std::size_t count(std::string_view needle) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tessara::core::log
