#pragma once
// The real program (build/brindlehub) started headless for end-to-end tests, with its standard
// output collected on a thread, and a bounded wait for a condition. Header-only.
#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/process.h"
#include "support/sidecar_fixture.h"

namespace tessara::testing {

// build/tests/tests_<suite> -> build/brindlehub
inline std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "brindlehub";
}

// Polls `pred` until it holds; the bound only turns a hang into a failure on a busy machine.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// The running program; stopped with SIGTERM when the object goes away.
class Program {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  Program(const std::filesystem::path& data, std::uint16_t port, const Env& extra_env = {}) : port_(port) {
    platform::ProcessOptions o;
    o.argv = {program_path().string()};
    o.env = {{"TESSARA_PORTABLE_DATA", data.string()},
             {"TESSARA_PORT", std::to_string(port)},
             {"TESSARA_TASK_QUEUE_WORKERS", "2"}};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Inherit;
    child_.emplace(platform::Child::spawn(o));
    reader_ = std::thread([this, fd = child_->take_stdout()]() mutable {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { stop(); }

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  std::size_t count(const std::string& needle) {
    const std::string out = output();
    std::size_t n = 0;
    for (auto i = out.find(needle); i != std::string::npos; i = out.find(needle, i + 1)) ++n;
    return n;
  }
  // Started up and answering its API.
  bool ready(std::chrono::seconds bound = std::chrono::seconds(60)) {
    return eventually(
        [&] {
          return count("[AddonManager] Addon resume complete") > 0 &&
                 plain_http(port_, "GET", "/api/images").status == 200;
        },
        bound);
  }
  void stop() { end(SIGTERM); }
  // Ends the program the way a crash or power cut would: no shutdown runs.
  void kill_now() { end(SIGKILL); }

 private:
  void end(int signal) {
    if (!child_) return;
    ::kill(child_->pid(), signal);
    child_->wait();
    if (reader_.joinable()) reader_.join();
    child_.reset();
  }

  std::uint16_t port_;
  std::optional<platform::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

}  // namespace tessara::testing
