#include "platform/headless_shell.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tessara::platform {
namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The write end of the shell's signal pipe. A handler (not only a blocked mask and sigwait) takes
// the exit signals, because libraries the program links may start threads before main, and such
// a thread would otherwise receive SIGTERM with its default action and end the process unclean.
int g_signal_pipe = -1;

extern "C" void forward_exit_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

}  // namespace

HeadlessShell::HeadlessShell(bool catch_signals) : catch_signals_(catch_signals) {
  if (!catch_signals_) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pipe_read_ = fds[0];
  pipe_write_ = fds[1];
  g_signal_pipe = pipe_write_;
  struct sigaction sa {};
  sa.sa_handler = forward_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Threads started from here on leave the signals to the shell's own thread.
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_thread_ = std::thread([this] { signal_loop(); });
}

HeadlessShell::~HeadlessShell() {
  if (!signal_thread_.joinable()) return;
  stop_ = true;
  const unsigned char wake = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_write_, &wake, 1);
  signal_thread_.join();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  g_signal_pipe = -1;
  ::close(pipe_read_);
  ::close(pipe_write_);
}

void HeadlessShell::signal_loop() {
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    unsigned char sig = 0;
    ssize_t n = ::read(pipe_read_, &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (stop_ || n <= 0) return;
    if (sig == SIGINT || sig == SIGTERM) post_shell_exit_request();
  }
}

void HeadlessShell::push(ExitRequest r) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

void HeadlessShell::request_exit(int code) { push(ExitRequest{code}); }

void HeadlessShell::post_shell_exit_request() { push(ExitRequest{std::nullopt}); }

int HeadlessShell::run(const std::function<void()>& ready, ExitHandler on_exit) {
  ready();
  for (;;) {
    ExitRequest r;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      r = queue_.front();
      queue_.pop_front();
    }
    bool prevented = on_exit ? on_exit(r) : false;
    if (!prevented) return r.code.value_or(0);
  }
}

}  // namespace tessara::platform
