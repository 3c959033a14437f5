#include "server/connection.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/access_scope.h"
#include "server/http_date.h"
#include "server/memory_return.h"

namespace tessara::server::detail {

namespace {
constexpr std::size_t kConnectionMemory = 16 * 1024;
}  // namespace

std::string_view current_http_date_view() {
  // Formatted once a second per thread; the clock read is the vDSO's, no system call.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[kHttpDateMax];
  thread_local std::size_t cached_size = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_size = format_http_date_to(now, cached);
    cached_second = now;
  }
  return std::string_view(cached, cached_size);
}

std::string current_http_date() { return std::string(current_http_date_view()); }

std::optional<std::uint64_t> body_length(const Response& r) {
  if (const auto* t = std::get_if<std::string>(&r.body)) return t->size();
  if (const auto* f = std::get_if<FileBody>(&r.body)) return f->length;
  if (const auto* b = std::get_if<StreamBody>(&r.body)) return b->length;
  return std::nullopt;
}

std::optional<PeerConnectionLimiter::Slot> PeerConnectionLimiter::acquire(
    const std::shared_ptr<PeerConnectionLimiter>& self, const asio::ip::address& ip) {
  if (access_scope_for_ip(ip) == kScopeLocalhost) return Slot();
  std::lock_guard lock(self->mutex_);
  if (auto cooling = self->cooling_.find(ip); cooling != self->cooling_.end()) {
    if (std::chrono::steady_clock::now() < cooling->second) return std::nullopt;
    self->cooling_.erase(cooling);
  }
  if (self->total_ >= self->max_total_) return std::nullopt;
  auto& open = self->open_[ip];
  if (open >= self->max_) return std::nullopt;
  ++open;
  ++self->total_;
  return Slot(self, ip);
}

void PeerConnectionLimiter::cool_down(const asio::ip::address& ip, std::chrono::steady_clock::duration how_long) {
  if (access_scope_for_ip(ip) == kScopeLocalhost || how_long <= std::chrono::steady_clock::duration::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(cooling_, [now](const auto& entry) { return entry.second <= now; });
  cooling_[ip] = now + how_long;
}

void PeerConnectionLimiter::release(const asio::ip::address& ip) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(ip);
  if (it == open_.end()) return;
  --total_;
  if (--it->second == 0) open_.erase(it);
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, PeerAddress peer,
                                       ConnectionOptions options, PeerConnectionLimiter::Slot slot) {
  // The slot is held for as long as this frame lives, i.e. the whole connection.
  (void)slot;
  // About what a connection's buffers and state take, for the trim after a burst of them.
  HeldMemory memory(kConnectionMemory);
  boost::beast::tcp_stream stream(std::move(socket));
  // A peer that connects and sends nothing is dropped like one that never finishes its head. The
  // time limit is armed only once a read has to wait: cancelling an armed one wakes another thread.
  const auto deadline = std::chrono::steady_clock::now() + options.head_timeout;
  bool armed = false;
  std::string initial;
  char buf[4096];
  while (true) {
    // What has arrived already is taken at once; only an empty socket waits for the reactor.
    const ssize_t got = ::recv(stream.socket().native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    std::size_t n = 0;
    if (got > 0) {
      n = static_cast<std::size_t>(got);
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      co_return;
    } else {
      if (!armed) stream.expires_at(deadline);
      armed = true;
      auto [ec, read] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      n = read;
    }
    initial.append(buf, n);
    std::size_t m = std::min(initial.size(), kH2Preface.size());
    if (initial.compare(0, m, kH2Preface.substr(0, m)) != 0) {
      if (armed) stream.expires_never();
      co_await serve_http1(stream.release_socket(), std::move(initial), std::move(router), std::move(peer), options);
      co_return;
    }
    if (initial.size() >= kH2Preface.size()) {
      if (armed) stream.expires_never();
      co_await serve_h2(stream.release_socket(), std::move(initial), std::move(router), std::move(peer), options);
      co_return;
    }
  }
}

}  // namespace tessara::server::detail
