#include "server/connection.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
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

void ConnectionActivity::watch(asio::ip::tcp::socket* socket) {
  socket_ = socket;
  if (ended_) shut();
}

void ConnectionActivity::end() {
  asio::post(strand_, [self = shared_from_this()] {
    self->ended_ = true;
    self->shut();
  });
}

void ConnectionActivity::shut() {
  if (!socket_) return;
  // Shut, not closed: the session still owns the descriptor, and its reads and writes now fail.
  boost::system::error_code ec;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_->cancel(ec);
}

std::optional<PeerConnectionLimiter::Slot> PeerConnectionLimiter::acquire(
    const std::shared_ptr<PeerConnectionLimiter>& self, const asio::ip::address& ip,
    const asio::any_io_executor& strand) {
  if (access_scope_for_ip(ip) == kScopeLocalhost) return Slot();
  std::shared_ptr<ConnectionActivity> displaced;
  auto connection = std::make_shared<ConnectionActivity>(strand);
  {
    std::lock_guard lock(self->mutex_);
    if (auto cooling = self->cooling_.find(ip); cooling != self->cooling_.end()) {
      if (std::chrono::steady_clock::now() < cooling->second) return std::nullopt;
      self->cooling_.erase(cooling);
    }
    switch (self->shares_.room_for(ip)) {
      case PeerShares::Room::None:
        return std::nullopt;
      case PeerShares::Room::OverTotal:
        displaced = self->take_place_of_heaviest();
        if (!displaced) return std::nullopt;
        break;
      case PeerShares::Room::Free:
        break;
    }
    auto& mine = self->open_[ip];
    connection->ip_ = ip;
    connection->counted_ = true;
    connection->place_ = mine.insert(mine.end(), connection);
    self->shares_.add(ip);
  }
  if (displaced) displaced->end();
  return Slot(self, std::move(connection));
}

std::shared_ptr<ConnectionActivity> PeerConnectionLimiter::take_place_of_heaviest() {
  const auto heaviest = shares_.heaviest();
  if (!heaviest) return nullptr;
  auto it = open_.find(*heaviest);
  if (it == open_.end()) return nullptr;
  // Not one that is handling a request, when it can be helped; of the rest, the one that has moved
  // no byte for longest (an answer its peer stopped reading, an idle keep-alive), the oldest on a tie.
  std::shared_ptr<ConnectionActivity> pick;
  for (const auto& c : it->second) {
    if (!pick || std::pair(c->handling(), c->last_progress()) < std::pair(pick->handling(), pick->last_progress()))
      pick = c;
  }
  if (pick) uncount(*pick);
  return pick;
}

void PeerConnectionLimiter::uncount(ConnectionActivity& connection) {
  if (!connection.counted_) return;
  connection.counted_ = false;
  auto it = open_.find(connection.ip_);
  it->second.erase(connection.place_);
  if (it->second.empty()) open_.erase(it);
  shares_.remove(connection.ip_);
}

void PeerConnectionLimiter::cool_down(const asio::ip::address& ip, std::chrono::steady_clock::duration how_long) {
  if (access_scope_for_ip(ip) == kScopeLocalhost || how_long <= std::chrono::steady_clock::duration::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(cooling_, [now](const auto& entry) { return entry.second <= now; });
  cooling_[ip] = now + how_long;
}

void PeerConnectionLimiter::release(ConnectionActivity& connection) {
  std::lock_guard lock(mutex_);
  uncount(connection);
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, PeerAddress peer,
                                       ConnectionOptions options, PeerConnectionLimiter::Slot slot) {
  // The slot is held for as long as this frame lives, i.e. the whole connection.
  const std::shared_ptr<ConnectionActivity> activity = slot.activity();
  // About what a connection's buffers and state take, for the trim after a burst of them.
  HeldMemory memory(kConnectionMemory);
  boost::beast::tcp_stream stream(std::move(socket));
  std::optional<WatchedSocket> watched(std::in_place, activity.get(), stream.socket());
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
    if (activity) activity->progressed();
    initial.append(buf, n);
    std::size_t m = std::min(initial.size(), kH2Preface.size());
    if (initial.compare(0, m, kH2Preface.substr(0, m)) != 0) {
      if (armed) stream.expires_never();
      watched.reset();  // the session watches the socket from here on
      co_await serve_http1(stream.release_socket(), std::move(initial), std::move(router), std::move(peer), options,
                           activity);
      co_return;
    }
    if (initial.size() >= kH2Preface.size()) {
      if (armed) stream.expires_never();
      watched.reset();
      co_await serve_h2(stream.release_socket(), std::move(initial), std::move(router), std::move(peer), options,
                        activity);
      co_return;
    }
  }
}

}  // namespace tessara::server::detail
