#pragma once
// Child processes: started from an argv array (never through a shell), each in its own process
// group, killed when the thread that started it dies, stdin from /dev/null unless asked
// otherwise. A time-out or an explicit kill takes down the whole group (SIGKILL to -pgid) and
// reaps the child. All calls block; async callers run them on the blocking pool.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/file_io.h"

namespace tessara::platform {

// The process environment is one array that setenv and unsetenv may move: whoever changes it does
// so under this lock, and a start of a child copies it under the same lock.
std::mutex& environment_mutex();

enum class Stdio {
  Null,     // /dev/null
  Inherit,  // the parent's descriptor
  Pipe,     // a pipe to the parent: captured by run_process, handed out by Child
};

struct ProcessOptions {
  // argv[0] is the program: a path when it holds a "/", else a name looked up on PATH (the
  // child's PATH when `env` sets one).
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Start from an empty environment instead of the parent's.
  bool clear_env = false;
  // Variables set (value) or removed (nullopt) on top of the starting environment, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // run_process keeps at most this many bytes of each captured stream and drains the rest, so a
  // chatty child never blocks on a full pipe.
  std::size_t max_output_bytes = 16 * 1024 * 1024;
  // run_process: kill the group and reap when the child runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // run_process: asked at least every 50 ms; once it answers true the group is killed and reaped
  // (ProcessResult::cancelled). Lets a caller that stopped waiting take its child down with it.
  std::function<bool()> cancelled;
};

// How a child ended: "exit code: N" or "signal: N".
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
  std::string text() const;
};

// The child could not be started (program not found, not executable, bad cwd ...).
// `what()` is the system's text, "No such file or directory (os error 2)".
class SpawnError : public IoError {
 public:
  using IoError::IoError;
};

struct ProcessResult {
  pid_t pid = -1;  // also the process group id
  ExitStatus status;
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool success() const { return !timed_out && !cancelled && status.success(); }
};

// A started child. Destroying a Child that was not waited for kills its group and reaps it,
// so no child outlives its handle by accident.
class Child {
 public:
  // Throws SpawnError.
  static Child spawn(const ProcessOptions& options);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for with Stdio::Pipe (empty otherwise).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Non-blocking: the status once the child has ended (it is then reaped).
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Non-blocking: whether the child has ended, leaving it unreaped, so its process group id stays
  // its own until the caller has dealt with the group. Throws IoError when it cannot be asked.
  bool peek_exited() const;
  // A descriptor that becomes readable once the child ends (pidfd); empty where the kernel has none.
  UniqueFd exit_descriptor() const;
  // SIGKILL to the whole process group (and the child itself); does not reap.
  void kill_group();
  bool reaped() const { return reaped_; }

 private:
  Child() = default;
  friend ProcessResult run_process(const ProcessOptions& options);

  pid_t pid_ = -1;
  bool reaped_ = true;
  ExitStatus status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts the child, collects its piped output, and waits for it (up to the time-out).
// Throws SpawnError when it cannot be started.
ProcessResult run_process(const ProcessOptions& options);

// The first executable regular file named `name` in the ":"-separated `path_list` (an empty
// entry means the current folder); nullopt when there is none.
std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::string& path_list);

}  // namespace tessara::platform
