/*
 * Speaks just enough HTTP/1.1 over a loopback socket to collect event-stream frames while the
 * response is still open. The waiting methods loop over `read_some`, which appends raw bytes to
 * `body_` and splits off the head. `decode` then moves complete chunks to `payload_` and complete
 * frames to `frames_`, resuming from saved offsets. The free functions at the end turn those
 * frames into JSON events and their types.
 */
#include "library_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessara::routes::library::testing {

EventClient::EventClient(std::uint16_t port, int receive_buffer, const std::string& path) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because TCP settles its window scaling in the handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
  // test process.
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    throw std::runtime_error("send");
}

EventClient::~EventClient() {
  if (fd_ >= 0) ::close(fd_);
}

void EventClient::read_some(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout or a failed poll leaves everything as it was; the callers' loops check their own
  // deadline.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return;
  }
  body_.append(buf, static_cast<std::size_t>(n));
  if (!head_done_) {
    const auto end = body_.find("\r\n\r\n");
    // The head may come in pieces, so it stays in `body_` until its blank line arrives. Body bytes
    // received along with it are kept.
    if (end == std::string::npos) return;
    head_ = body_.substr(0, end + 4);
    body_.erase(0, end + 4);
    head_done_ = true;
  }
}

void EventClient::decode() {
  if (!head_done_) return;
  if (head_.find("chunked") != std::string::npos) {
    // Chunked transfer coding: the chunk payloads joined, as far as they are complete.
    for (;;) {
      const auto eol = body_.find("\r\n", body_decoded_);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(body_.substr(body_decoded_, eol - body_decoded_), nullptr, 16);
      // The closing zero chunk is never consumed. For "5\r\nhello\r\n", `eol` is 1, so 1 + 2 + 5 +
      // 2 = 10 bytes must be there; with fewer, the chunk waits for the next call.
      if (size == 0 || body_.size() < eol + 2 + size + 2) break;
      payload_.append(body_, eol + 2, size);
      body_decoded_ = eol + 2 + size + 2;
    }
  } else {
    payload_.append(body_, body_decoded_);
    body_decoded_ = body_.size();
  }
  for (;;) {
    const auto end = payload_.find("\n\n", payload_split_);
    if (end == std::string::npos) break;
    frames_.push_back(payload_.substr(payload_split_, end + 2 - payload_split_));
    payload_split_ = end + 2;
  }
}

std::vector<std::string> EventClient::frames(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    decode();
    const auto now = std::chrono::steady_clock::now();
    // May return more than `count` frames, since one read can complete several.
    if (frames_.size() >= count || now >= deadline) return frames_;
    read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

std::optional<std::vector<std::string>> EventClient::frames_until(const FramesDone& done,
                                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t checked = 0;  // runs up to this length are known not to satisfy `done`
  for (;;) {
    decode();
    // Tests every prefix in turn, so the result doesn't depend on how many frames one read brought
    // in.
    for (; checked < frames_.size(); ++checked) {
      const std::span<const std::string> run(frames_.data(), checked + 1);
      if (done(run)) return std::vector<std::string>(run.begin(), run.end());
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after decoding, so frames that came just before the close still count.
    if (now >= deadline || closed_) return std::nullopt;
    read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

bool EventClient::ended(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looks at the raw bytes, so it needs no `decode` first.
    if (closed_ || (head_done_ && body_.ends_with("0\r\n\r\n"))) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

std::vector<core::Json> events_of(std::span<const std::string> frames) {
  std::vector<core::Json> out;
  for (const auto& f : frames) {
    // Drops the 6-character prefix and the final "\n\n", 8 in all: "data: {}\n\n" has 10
    // characters and leaves the 2 of "{}".
    if (f.starts_with("data: ")) out.push_back(core::Json::parse(f.substr(6, f.size() - 8)));
  }
  return out;
}

std::vector<std::string> types_of(const std::vector<core::Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"].get<std::string>());
  return out;
}

}  // namespace tessara::routes::library::testing
