#include "platform/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessara::platform {

std::mutex& environment_mutex() {
  static std::mutex m;
  return m;
}

namespace {

constexpr const char* kFallbackPath = "/usr/local/bin:/usr/bin:/bin";

// Moves a descriptor above 0-2, so the dup2 calls in the child cannot overwrite one another.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw SpawnError(err);
  return moved;
}

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno);
  Pipe p;
  p.read = UniqueFd(above_stdio(fds[0]));
  p.write = UniqueFd(above_stdio(fds[1]));
  return p;
}

std::vector<std::string> build_env(const ProcessOptions& o) {
  std::vector<std::string> env;
  if (!o.clear_env) {
    const std::lock_guard lock(environment_mutex());
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [key, value] : o.env) {
    const std::string prefix = key + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& kv) { return kv.compare(0, prefix.size(), prefix) == 0; }),
              env.end());
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

std::string lookup_path(const ProcessOptions& o, const std::vector<std::string>& env) {
  for (const auto& [key, value] : o.env)
    if (key == "PATH") {
      if (value) return *value;
      break;
    }
  if (o.clear_env) {
    for (const auto& kv : env)
      if (kv.rfind("PATH=", 0) == 0) return kv.substr(5);
  }
  const std::lock_guard lock(environment_mutex());
  const char* p = ::getenv("PATH");
  return p ? p : kFallbackPath;
}

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status))
    s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    s.signal = WTERMSIG(status);
  return s;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One captured stream: appends up to the bound, drains the rest.
struct Capture {
  UniqueFd fd;
  std::string* text;
  bool* truncated;
  std::size_t limit;

  // Reads what is available. Returns false once the stream has ended.
  bool pump(std::size_t max_reads = static_cast<std::size_t>(-1)) {
    std::array<char, 65536> buf;
    for (std::size_t i = 0; i < max_reads; ++i) {
      ssize_t r = ::read(fd.get(), buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        fd.reset();
        return false;
      }
      if (r == 0) {
        fd.reset();
        return false;
      }
      std::size_t room = limit > text->size() ? limit - text->size() : 0;
      std::size_t keep = std::min(room, static_cast<std::size_t>(r));
      text->append(buf.data(), keep);
      if (keep < static_cast<std::size_t>(r)) *truncated = true;
    }
    return true;
  }
};

// What the child needs between clone and exec, prepared by the parent.
struct ChildSetup {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;  // null: keep the parent's
  int fd_in = -1, fd_out = -1, fd_err = -1;  // -1: inherit
  pid_t parent = -1;
  volatile int error = 0;  // the errno of the step that failed before exec
};

[[noreturn]] void child_fail(ChildSetup* s, int err) {
  s->error = err;
  ::_exit(127);
}

// Runs in the child on its own small stack while the parent thread is suspended.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  auto* s = static_cast<ChildSetup*>(arg);
  ::setpgid(0, 0);
  // The child dies with the thread that started it; if that already happened, go now.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s->parent) ::_exit(127);
  if (s->fd_in >= 0 && ::dup2(s->fd_in, 0) < 0) child_fail(s, errno);
  if (s->fd_out >= 0 && ::dup2(s->fd_out, 1) < 0) child_fail(s, errno);
  if (s->fd_err >= 0 && ::dup2(s->fd_err, 2) < 0) child_fail(s, errno);
  if (s->cwd && ::chdir(s->cwd) != 0) child_fail(s, errno);
  // Dispositions set to "ignore" survive exec (a server ignores SIGPIPE): give the tool defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s->program, s->argv, s->envp);
  child_fail(s, errno);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

}  // namespace

std::string ExitStatus::text() const {
  if (code) return "exit code: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown";
}

std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::string& path_list) {
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    std::string candidate = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return std::filesystem::path(candidate);
    start = end + 1;
  }
  return std::nullopt;
}

Child Child::spawn(const ProcessOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) throw SpawnError(ENOENT);

  // Everything the child needs is prepared here: it shares our memory until exec, so it may only
  // make system calls (no allocation, no locks).
  std::vector<std::string> env = build_env(o);
  std::string program = o.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = find_in_path(program, lookup_path(o, env));
    if (!found) throw SpawnError(ENOENT);
    program = found->string();
  }
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string cwd = o.cwd ? o.cwd->string() : std::string();

  UniqueFd dev_null;
  if (o.stdin_mode == Stdio::Null || o.stdout_mode == Stdio::Null || o.stderr_mode == Stdio::Null) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw SpawnError(errno);
    dev_null = UniqueFd(above_stdio(fd));
  }
  Pipe in_pipe, out_pipe, err_pipe;
  if (o.stdin_mode == Stdio::Pipe) in_pipe = make_pipe();
  if (o.stdout_mode == Stdio::Pipe) out_pipe = make_pipe();
  if (o.stderr_mode == Stdio::Pipe) err_pipe = make_pipe();

  auto child_fd = [&](Stdio mode, const UniqueFd& pipe_end) -> int {
    switch (mode) {
      case Stdio::Null: return dev_null.get();
      case Stdio::Pipe: return pipe_end.get();
      case Stdio::Inherit: return -1;
    }
    return -1;
  };
  ChildSetup setup;
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.cwd = cwd.empty() ? nullptr : cwd.c_str();
  setup.fd_in = child_fd(o.stdin_mode, in_pipe.read);
  setup.fd_out = child_fd(o.stdout_mode, out_pipe.write);
  setup.fd_err = child_fd(o.stderr_mode, err_pipe.write);
  setup.parent = ::getpid();

  // The child borrows this process's memory until it execs (CLONE_VM | CLONE_VFORK): a fork of a
  // big, many-threaded server copies its page tables and makes every thread take copy-on-write
  // faults afterwards, which costs several milliseconds per start. This thread waits meanwhile.
  constexpr std::size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw SpawnError(errno);

  // Signals stay blocked across the clone so no handler of ours runs in the child.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  if (pid < 0) throw SpawnError(clone_err);

  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  // The child has exec'd or exited by now; a failure before exec left its errno here.
  if (setup.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw SpawnError(setup.error);
  }

  Child c;
  c.pid_ = pid;
  c.reaped_ = false;
  c.stdin_ = std::move(in_pipe.write);
  c.stdout_ = std::move(out_pipe.read);
  c.stderr_ = std::move(err_pipe.read);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), status_(o.status_), stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)), stderr_(std::move(o.stderr_)) {
  o.pid_ = -1;
  o.reaped_ = true;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (!reaped_ && pid_ > 0) {
      kill_group();
      wait();
    }
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    o.pid_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill_group();
    wait();
  }
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return status_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

ExitStatus Child::wait() {
  if (reaped_) return status_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

bool Child::peek_exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw IoError(errno);
  return info.si_pid == pid_;
}

UniqueFd Child::exit_descriptor() const {
  if (reaped_ || pid_ <= 0) return UniqueFd();
  return UniqueFd(open_pidfd(pid_));
}

void Child::kill_group() {
  // Only while the leader is unreaped: its pid (the group id) cannot have been reused yet.
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

ProcessResult run_process(const ProcessOptions& options) {
  Child child = Child::spawn(options);
  ProcessResult result;
  result.pid = child.pid();
  child.stdin_.reset();  // no input: the child sees end of file

  Capture out{std::move(child.stdout_), &result.stdout_text, &result.stdout_truncated, options.max_output_bytes};
  Capture err{std::move(child.stderr_), &result.stderr_text, &result.stderr_truncated, options.max_output_bytes};
  if (out.fd) set_nonblocking(out.fd.get());
  if (err.fd) set_nonblocking(err.fd.get());
  UniqueFd pidfd(open_pidfd(child.pid()));

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  // Output still in the pipes once the child is gone; a grandchild holding the pipe open cannot
  // keep us here, since only what is already buffered is read.
  auto drain = [&] {
    if (out.fd) out.pump(64);
    if (err.fd) err.pump(64);
  };

  for (;;) {
    std::array<pollfd, 3> fds{};
    std::size_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out.fd) fds[out_i = static_cast<int>(n++)] = {out.fd.get(), POLLIN, 0};
    if (err.fd) fds[err_i = static_cast<int>(n++)] = {err.fd.get(), POLLIN, 0};
    if (pidfd) fds[pid_i = static_cast<int>(n++)] = {pidfd.get(), POLLIN, 0};

    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    // Without a pidfd the end of the child is noticed by polling waitpid.
    if (!pidfd && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
    if (options.cancelled && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;

    int r = ::poll(fds.data(), n, wait_ms);
    if (r < 0 && errno != EINTR) {
      child.kill_group();
      result.status = child.wait();
      break;
    }
    if (r > 0) {
      if (out_i >= 0 && fds[out_i].revents) out.pump();
      if (err_i >= 0 && fds[err_i].revents) err.pump();
    }
    bool ended = false;
    if (pid_i >= 0 && r > 0 && fds[pid_i].revents) {
      ended = true;
    } else if (!pidfd) {
      ended = child.try_wait().has_value();
    }
    if (ended) {
      result.status = child.wait();
      drain();
      break;
    }
    if (options.cancelled && options.cancelled()) {
      child.kill_group();
      result.status = child.wait();
      result.cancelled = true;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      child.kill_group();
      result.status = child.wait();
      result.timed_out = true;
      drain();
      break;
    }
  }
  return result;
}

}  // namespace tessara::platform
