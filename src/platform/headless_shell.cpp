#include "platform/headless_shell.h"

#include <csignal>

#include <pthread.h>

namespace tessara::platform {
namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

HeadlessShell::HeadlessShell(bool catch_signals) : catch_signals_(catch_signals) {
  if (!catch_signals_) return;
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_thread_ = std::thread([this] { signal_loop(); });
}

HeadlessShell::~HeadlessShell() {
  if (!signal_thread_.joinable()) return;
  // Wake the signal thread with one of its own signals; it sees the stop flag and ends.
  stop_ = true;
  pthread_kill(signal_thread_.native_handle(), SIGTERM);
  signal_thread_.join();
}

void HeadlessShell::signal_loop() {
  sigset_t set = exit_signals();
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (stop_) return;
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
