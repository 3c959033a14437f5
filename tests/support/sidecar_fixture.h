#pragma once
// A real FastAPI sidecar for tests: the app, a venv over Debian's /usr/bin/python3 (FastAPI and
// uvicorn from the system packages), free loopback ports, a plain HTTP GET and a look at which
// processes of a group are still alive. Header-only: only suites that use it pull in the platform.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "addons/sidecar_sources.h"
#include "platform/process.h"
#include "support/loopback_port.h"

namespace tessara::testing {

// GET /health answers 200, or what the file "health_mode" in the working folder says: "404" for
// always 404, "503:<seconds>" for 503 until that long after start-up. GET /spawn starts a grandchild
// `sleep` and answers its pid; GET /env answers the environment.
inline constexpr std::string_view kFixtureSidecarApp = R"py(import os
import subprocess
import time

from fastapi import FastAPI
from fastapi.responses import JSONResponse

app = FastAPI()
_started = time.monotonic()


def _mode():
    try:
        with open("health_mode") as f:
            return f.read().strip()
    except OSError:
        return ""


@app.get("/health")
def health():
    mode = _mode()
    if mode == "404":
        return JSONResponse({"status": "missing"}, status_code=404)
    if mode.startswith("503:") and time.monotonic() - _started < float(mode[4:]):
        return JSONResponse({"status": "loading"}, status_code=503)
    return {"status": "ok"}


@app.get("/spawn")
def spawn():
    child = subprocess.Popen(["sleep", "300"])
    return {"pid": child.pid}


@app.get("/env")
def env():
    return dict(os.environ)
)py";

inline constexpr addons::SourceFile kFixtureSidecarTable[] = {{"app.py", kFixtureSidecarApp}};

// Every id gets the fixture app.
inline std::optional<std::span<const addons::SourceFile>> fixture_sidecar_sources(std::string_view) {
  return std::span<const addons::SourceFile>(kFixtureSidecarTable);
}

// A venv whose interpreter sees Debian's FastAPI and uvicorn (pip is not needed here).
inline void make_fixture_venv(const std::filesystem::path& venv) {
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", venv.string()};
  o.timeout = std::chrono::minutes(2);
  auto r = platform::run_process(o);
  if (!r.success()) throw std::runtime_error("venv creation failed: " + r.stderr_text);
}

// A fixture venv whose imports also find `standins` first among the site packages: test stand-ins
// for packages Debian does not carry.
inline void make_standin_venv(const std::filesystem::path& venv, const std::filesystem::path& standins) {
  make_fixture_venv(venv);
  for (const auto& e : std::filesystem::directory_iterator(venv / "lib")) {
    if (e.path().filename().string().rfind("python3", 0) != 0) continue;
    std::ofstream(e.path() / "site-packages" / "test_standins.pth") << standins.string() << "\n";
    return;
  }
  throw std::runtime_error("no site-packages in " + venv.string());
}

struct PlainReply {
  int status = 0;  // 0: no answer (then `body` says why, for the failure message)
  std::string body;
};

// One HTTP/1.0 request on a fresh connection; status 0 when nothing answers within `read_limit`
// (a guard against a hang only: a real install may take minutes on a loaded machine). A signal
// that interrupts a read is not an answer: the read goes on until the limit. A Content-Type header
// is sent only when `content_type` is not empty.
inline PlainReply plain_http(std::uint16_t port, const std::string& method, const std::string& target,
                             const std::string& content_type = {}, const std::string& body = {},
                             std::chrono::seconds read_limit = std::chrono::seconds(240)) {
  PlainReply out;
  const auto started = std::chrono::steady_clock::now();
  const auto failed = [&](const char* step, int err) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    out.body = std::string("no answer: ") + step + " failed after " + std::to_string(waited.count()) + " ms: " +
               (err ? std::strerror(err) : "connection closed");
    return out;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("connect", err);
  }
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return failed("send", err);
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[4096];
  const auto deadline = started + read_limit;
  int read_error = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      read_error = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      read_error = errno;
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (raw.rfind("HTTP/", 0) != 0 || raw.size() < 12) return failed("read", read_error);
  out.status = std::stoi(raw.substr(9, 3));
  auto split = raw.find("\r\n\r\n");
  if (split != std::string::npos) out.body = raw.substr(split + 4);
  return out;
}

// Processes of group `pgid` that are alive (zombies left to a non-reaping init do not count).
inline std::vector<int> live_group_members(int pgid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After "pid (comm) ": state, ppid, pgrp.
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace tessara::testing
