#pragma once
// The real program started headless on a free loopback port with its own data folder, a blocking
// one-request HTTP client, and a bounded wait for a condition.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/sidecar_fixture.h"

namespace tessara::testing {

// build/tests/tests_x -> build/brindlehub
inline std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "brindlehub";
}

// A loopback port the kernel had free a moment ago.
inline std::uint16_t free_port() { return free_loopback_port(); }

struct ProgramReply {
  int status = 0;  // 0 when the connection failed or closed without an answer
  std::string body;
  std::string head;  // the status line and header lines as received, without the blank line
};

// One request on a fresh connection to an IPv4 address, with extra header lines ("Name: value"),
// read to the end (each wait for data is bounded by `read_bound`); sent from `source_ip` when one
// is given (a peer holding several addresses).
inline ProgramReply http_at(const std::string& ip, std::uint16_t port, const std::string& method,
                            const std::string& target, const std::string& body = "",
                            const std::vector<std::string>& headers = {},
                            std::chrono::milliseconds read_bound = std::chrono::seconds(180),
                            const std::string& source_ip = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!source_ip.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return {};
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  [[maybe_unused]] auto sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(read_bound.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ProgramReply r;
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  auto head_end = raw.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    r.head = raw.substr(0, head_end);
    r.body = raw.substr(head_end + 4);
  }
  if (raw.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string plain;
    std::size_t i = 0;
    while (i < r.body.size()) {
      auto nl = r.body.find("\r\n", i);
      const std::size_t n = std::stoul(r.body.substr(i, nl - i), nullptr, 16);
      if (n == 0) break;
      plain += r.body.substr(nl + 2, n);
      i = nl + 2 + n + 2;
    }
    r.body = plain;
  }
  return r;
}

// One request on a fresh loopback connection.
inline ProgramReply http(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body = "", std::chrono::milliseconds read_bound = std::chrono::seconds(180)) {
  return http_at("127.0.0.1", port, method, target, body, {}, read_bound);
}

// Polls `pred` until it holds; the bound only turns a hang into a failure.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(180),
                       std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// The running program with its output collected on a thread.
class Program {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // `args` follow the program path on its command line; `program` is the executable to run.
  Program(const std::filesystem::path& data, std::uint16_t port, Env extra_env = {},
          const std::vector<std::string>& args = {}, const std::filesystem::path& program = program_path())
      : port_(port) {
    platform::ProcessOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"TESSARA_PORTABLE_DATA", data.string()},
             {"TESSARA_PORT", std::to_string(port)},
             {"TESSARA_TASK_QUEUE_WORKERS", "2"}};
    for (auto& e : extra_env) o.env.push_back(std::move(e));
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
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::uint16_t port() const { return port_; }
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
  // Started, add-ons resumed and answering.
  bool ready(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    return eventually(
        [&] {
          return count("[AddonManager] Addon resume complete") > 0 && http(port_, "GET", "/api/images").status == 200;
        },
        bound);
  }
  // SIGTERM (a clean stop) or SIGKILL (the process dies where it is), then the wait; how it ended
  // (nothing when it was stopped before).
  std::optional<platform::ExitStatus> stop(int signal = SIGTERM) {
    if (!child_) return std::nullopt;
    ::kill(child_->pid(), signal);
    auto status = child_->wait();
    if (reader_.joinable()) reader_.join();
    child_.reset();
    return status;
  }

 private:
  std::uint16_t port_;
  std::optional<platform::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

}  // namespace tessara::testing
