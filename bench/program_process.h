#pragma once
// The real program started for a macro benchmark: its own data folder and a free port, its output
// read to the end (so a chatty server never blocks on the pipe), ended with SIGTERM (SIGKILL after
// 10 s).
//
// BENCH_LIBRARY=DIR: the program starts on a copy of the data folder DIR. With BENCH_LAN_PREFIX set
// (lan_peer.h) its settings open it to the local network.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan_peer.h"
#include "platform/process.h"
#include "support/loopback_port.h"

namespace tessara::bench {

class Program {
 public:
  // `tally`: texts whose lines in the output are counted, all of them (the output kept for
  // reading is the first 4 MiB).
  Program(const std::filesystem::path& exe, const std::filesystem::path& scratch, std::vector<std::string> tally = {})
      : port_(testing::free_loopback_port()), data_(scratch / "data"), tally_(std::move(tally)), counts_(tally_.size()) {
    namespace fs = std::filesystem;
    fs::create_directories(scratch);
    if (const char* library = std::getenv("BENCH_LIBRARY")) fs::copy(library, data_, fs::copy_options::recursive);
    fs::create_directories(data_);
    if (!lan_prefix().empty()) std::ofstream(data_ / "settings.json") << R"({"network":{"local_network_enabled":true}})";
    platform::ProcessOptions o;
    o.argv = {exe.string()};
    o.env = {{"TESSARA_PORTABLE_DATA", data_.string()},
             {"TESSARA_PORT", std::to_string(port_)},
             {"XDG_STATE_HOME", (scratch / "state").string()},
             {"XDG_CONFIG_HOME", (scratch / "config").string()},
             {"XDG_RUNTIME_DIR", scratch.string()}};
    o.stderr_mode = platform::Stdio::Null;
    child_ = std::make_unique<platform::Child>(platform::Child::spawn(o));
    out_ = child_->take_stdout();
    drain_ = std::thread([this] {
      char buf[4096];
      std::string line;
      for (ssize_t n; (n = ::read(out_.get(), buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        if (log_.size() < kKept) log_.append(buf, static_cast<std::size_t>(n));
        if (tally_.empty()) continue;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            if (line.size() < 64 * 1024) line.push_back(buf[i]);
            continue;
          }
          for (std::size_t t = 0; t < tally_.size(); ++t)
            if (line.find(tally_[t]) != std::string::npos) ++counts_[t];
          line.clear();
        }
      }
    });
    for (int i = 0; i < 600 && !said("Addon resume complete"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!said("BrindleHub started")) {
      std::fprintf(stderr, "%s did not start\n", exe.c_str());
      std::exit(1);
    }
  }
  ~Program() {
    ::kill(child_->pid(), SIGTERM);
    for (int i = 0; i < 200 && !child_->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!child_->try_wait()) {
      ::kill(child_->pid(), SIGKILL);
      child_->wait();
    }
    drain_.join();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return child_->pid(); }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_; }
  bool said(const char* text) {
    std::lock_guard lock(mutex_);
    return log_.find(text) != std::string::npos;
  }
  // Lines so far with the `i`-th text of `tally`.
  long lines_with(std::size_t i) {
    std::lock_guard lock(mutex_);
    return counts_.at(i);
  }

 private:
  static constexpr std::size_t kKept = 4 * 1024 * 1024;
  std::uint16_t port_;
  std::filesystem::path data_;
  std::unique_ptr<platform::Child> child_;
  platform::UniqueFd out_;
  std::thread drain_;
  std::mutex mutex_;
  std::string log_;
  std::vector<std::string> tally_;
  std::vector<long> counts_;
};

}  // namespace tessara::bench
