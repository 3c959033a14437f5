#pragma once
// The remote client's transfer state: what one libcurl transfer shares with its callbacks, and what
// a streamed answer's transfer shares with its reader. Used by the client's plain sends
// (remote_client.cpp) and its streams (remote_stream.cpp) only.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "online/curl_io.h"
#include "online/remote_client.h"

namespace tessara::online::detail {

using Clock = std::chrono::steady_clock;

// ASCII letter case folded.
bool iequals(std::string_view a, std::string_view b);

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw RemoteSendError("out of memory building the request", true);
    list = next;
  }
};

struct StreamShared;

// State one transfer shares with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  // Set for a streamed answer: the head and the body pieces go there.
  StreamShared* stream = nullptr;
  CurlSlist header_list;
  CurlSlist pins;
  char error[CURL_ERROR_SIZE] = {0};

  const AcceptedTarget* target = nullptr;  // null: a relay to a server the user chose
  const RemoteClientSettings* settings = nullptr;
  bool refused_address = false;
  // Redirects are followed (relays only): the head of a followed redirect is not the answer.
  bool follow = false;
  int line_status = 0;
  bool location = false;

  RemoteResponse response;
  bool head_done = false;
  const RemoteClient::BodySink* sink = nullptr;
  std::exception_ptr sink_error;
  RemoteBodySource* source = nullptr;
  std::optional<std::size_t> body_limit;

  bool watch_stall = false;
  curl_off_t last_moved = -1;
  Clock::time_point last_move_at = Clock::now();
  bool stalled = false;
};

// A streamed answer: what its transfer (on the transfer's strand) and its reader (anywhere) share.
struct StreamShared {
  // How far the reader may fall behind before the transfer is paused.
  static constexpr std::size_t kBuffer = 1 << 20;
  // The size up to which pieces waiting for the reader are joined.
  static constexpr std::size_t kGather = 256 * 1024;

  std::mutex mu;
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool head_ready = false;
  bool finished = false;
  bool held = false;       // paused until the reader catches up
  bool abandoned = false;  // the reader is gone: end the transfer
  std::optional<RemoteSendError> error;
  RemoteResponse head;
  std::function<void()> waiter;
  TransferPoster poster;

  // The body written straight to the client's socket (write_to): the transfer's callback gathers
  // what arrives in `out` and sends it from there, so a piece is neither copied for the reader nor
  // handed to another thread. When the socket is full the reader waits for room and sends the rest.
  static constexpr std::size_t kSendAt = 256 * 1024;
  bool direct = false;
  int direct_fd = -1;             // -1 once write_to has returned: nothing more is written
  std::uint64_t direct_left = 0;  // bytes the client's response may still take
  std::uint64_t direct_sent = 0;
  std::string out;
  std::size_t out_at = 0;
  bool blocked = false;        // `out` waits for room in the socket
  bool direct_failed = false;  // the client's socket failed

  std::size_t out_size() const { return out.size() - out_at; }

  // Sends what `out` holds as far as the socket takes it; false when the socket failed.
  bool flush_out() {
    while (out_at < out.size()) {
      const ssize_t n = ::send(direct_fd, out.data() + out_at, out.size() - out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out_at += static_cast<std::size_t>(n);
        direct_sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    out.clear();
    out_at = 0;
    return true;
  }

  // The direct branch of the body callback, with `mu` held.
  std::size_t take_direct(std::unique_lock<std::mutex>& lock, std::string_view piece) {
    if (direct_fd < 0 || direct_failed) return 0;  // the reader has gone: end the transfer
    if (out_size() >= kSendAt) {
      if (!flush_out()) return fail_direct(lock);
      if (out_size() >= kSendAt) {
        held = true;
        blocked = true;
        wake(lock);
        return CURL_WRITEFUNC_PAUSE;  // delivered again once resumed
      }
    }
    const bool overrun = piece.size() > direct_left;
    const std::string_view taken = overrun ? piece.substr(0, static_cast<std::size_t>(direct_left)) : piece;
    if (out.capacity() < kSendAt) out.reserve(kSendAt + piece.size());
    out.append(taken);
    direct_left -= taken.size();
    // More than the response announced: what fits goes out, then the transfer fails.
    if (overrun) return 0;
    if (out_size() >= kSendAt && !flush_out()) return fail_direct(lock);
    return piece.size();
  }

  // After libcurl has acted: what it gathered goes out now rather than waiting for more.
  void send_gathered() {
    std::unique_lock lock(mu);
    if (!direct || direct_fd < 0 || direct_failed || blocked || out_size() == 0) return;
    if (!flush_out()) {
      fail_direct(lock);
      return;
    }
    if (out_size() > 0) {
      blocked = true;
      wake(lock);
    }
  }

  std::size_t fail_direct(std::unique_lock<std::mutex>& lock) {
    direct_failed = true;
    wake(lock);
    return 0;
  }

  // Owned here so that a resume posted late never touches a freed handle.
  services::CurlEasy handle;
  Transfer transfer;
  RemoteRequest request;
  std::shared_ptr<const std::string> body;  // a relay's body, shared with its other attempt
  std::optional<AcceptedTarget> target;
  RemoteClientSettings settings;

  // Called with `mu` held; runs the waiting reader after unlocking.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waiter);
    waiter = nullptr;
    lock.unlock();
    if (w) w();
  }
};

// Sets up `h` for one request; `t` must outlive the transfer. Without a target the request is a
// relay to a server the user chose (see RemoteClient::open_relay_async).
void configure(CURL* h, Transfer& t, const RemoteRequest& request, std::string_view body, const AcceptedTarget* target,
               TransferKind kind, const RemoteClientSettings& settings, const RemoteClient::BodySink& sink);

// The outcome of a finished transfer: the response, or the error in the client's words.
RemoteResponse finish(CURL* h, CURLcode rc, Transfer& t);

}  // namespace tessara::online::detail
