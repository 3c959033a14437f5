/*
 * Turns each message into one escaped line and hands it, under a single mutex, to standard output,
 * the log file and the registered captures. The line is built before the lock is taken, so threads
 * wait only for the output itself. The process-wide logger starts with standard output alone; a
 * file joins through init_file and leaves through close_file, while a Capture registers its sink
 * on construction and removes it on destruction.
 */
#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/private_dir.h"

namespace tessara::core::log {
namespace {

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// Owned by a Capture, pointed to by the logger, and guarded by the logger's mutex.
struct CaptureSink {
  std::vector<std::string> lines;
};

// The log names media folders and files: only its owner may read it. A file left by an older
// build with wider permissions is tightened too.
int open_log_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  // The mode given to open counts only for a new file, so an existing one is narrowed here: 0644 &
  // 0600 gives 0600. A failed fchmod is ignored and logging goes on.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0600);
  return fd;
}

// One writer for the whole process. Lines are whole writes under one mutex, so lines from
// different threads never interleave.
struct Logger {
  std::mutex mu;
  bool to_stdout = true;
  int fd = -1;
  std::filesystem::path file;
  std::size_t limit = kLogFileLimit;
  std::size_t size = 0;
  std::vector<CaptureSink*> captures;

  void open_fresh_if_needed() {
    if (fd < 0) return;
    // Checked before a line is added, so the last line may overshoot: at 39,990 of 40,000 bytes a
    // 100-byte line still goes in, and the next one starts a new file.
    if (size < limit) return;
    // Once the limit is reached the file is deleted and a new, empty one started before the next
    // line; nothing older survives, and the line that crossed the limit is not lost.
    ::close(fd);
    ::unlink(file.c_str());
    // If this fails, fd is negative and file output stops until the next init_file; the other
    // outputs go on.
    fd = open_log_file(file);
    size = 0;
  }
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

}  // namespace

std::filesystem::path default_log_dir() {
  // An empty variable counts as unset, here and for HOME below.
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::filesystem::path(s) / "tessara";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state" / "tessara";
}

void init_file(const std::filesystem::path& dir, std::size_t limit) {
  // Done before the old file is closed, so a throw here leaves the current log in use.
  make_private_dir(dir);
  auto& l = logger();
  std::lock_guard lock(l.mu);
  if (l.fd >= 0) ::close(l.fd);
  l.file = dir / kLogFileName;
  l.limit = limit;
  l.fd = open_log_file(l.file);
  if (l.fd < 0) throw std::system_error(errno, std::generic_category(), "open log file " + l.file.string());
  struct stat st {};
  // The file is opened for appending, so what it already holds counts towards the limit.
  l.size = ::fstat(l.fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  l.open_fresh_if_needed();
}

void close_file() {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
  l.file.clear();
  l.size = 0;
}

void set_stdout(bool enabled) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.to_stdout = enabled;
}

void append_escaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, so UTF-8 bytes from 0x80 up are copied unchanged.
    if (byte >= 0x20) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High digit first: byte 0x1B becomes \x1b.
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
}

std::string format_line(Level level, std::string_view target, std::string_view message, std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[96];
  // tm counts years from 1900 and months from 0; unix_seconds 0 gives [1970-01-01][00:00:00].
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(40 + target.size() + message.size());
  line += stamp;
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  append_escaped(line, message);
  line += '\n';
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Debug || level == Level::Trace) return;  // the level is Info
  std::string line = format_line(level, target, message, static_cast<std::int64_t>(std::time(nullptr)));
  auto& l = logger();
  std::lock_guard lock(l.mu);
  if (l.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (l.fd >= 0) {
    l.open_fresh_if_needed();
    ssize_t n = ::write(l.fd, line.data(), line.size());
    // Counts the bytes really written, so a failed write leaves the size as it was.
    if (n > 0) l.size += static_cast<std::size_t>(n);
  }
  for (auto* c : l.captures) c->lines.emplace_back(line.substr(0, line.size() - 1));
}

struct Capture::Impl {
  CaptureSink sink;
};

Capture::Capture() : impl_(new Impl) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.captures.push_back(&impl_->sink);
}

Capture::~Capture() {
  auto& l = logger();
  {
    std::lock_guard lock(l.mu);
    // Unregistered under the lock before the sink is freed, so no write can reach a deleted one.
    std::erase(l.captures, &impl_->sink);
  }
  delete impl_;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(logger().mu);
  return impl_->sink.lines;
}

bool Capture::contains(std::string_view needle) const { return count(needle) > 0; }

// Counts matching lines, not matches: a line holding the needle twice adds 1.
std::size_t Capture::count(std::string_view needle) const {
  std::lock_guard lock(logger().mu);
  std::size_t n = 0;
  for (auto& line : impl_->sink.lines)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace tessara::core::log
