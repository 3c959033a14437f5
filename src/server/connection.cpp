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
    if (self->shares_.held_by(ip) >= self->per_peer_) return std::nullopt;
    if (self->shares_.held() >= self->shares_.total()) {
      displaced = self->make_room_for(ip);
      if (!displaced) return std::nullopt;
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

std::shared_ptr<ConnectionActivity> PeerConnectionLimiter::make_room_for(const asio::ip::address& ip) {
  const std::size_t mine = shares_.held_by(ip);
  std::size_t my_busy = 0;
  if (auto own = open_.find(ip); own != open_.end())
    for (const auto& c : own->second) my_busy += c->handling() ? 1 : 0;
  const std::size_t my_idle = mine - my_busy;
  // An address's share of the whole: the cap over the addresses present, this one included, and at
  // least the floor.
  const std::size_t present = shares_.addresses() + (mine == 0 ? 1 : 0);
  const std::size_t total = shares_.total();
  auto over_share = [&](std::size_t held) { return held > floor_ && held * present > total; };
  // In use within the floor (a viewer's event stream, video and page loads): its idle connections
  // go only after those of addresses that merely hold theirs.
  auto in_use = [&](std::size_t held, std::size_t busy) { return busy > 0 && held <= floor_; };
  const bool i_am_in_use = in_use(mine + 1, my_busy);
  if (mine > 0) {
    if (mine >= floor_ && mine * present >= total) return nullptr;
    // Nobody else holds enough for a place to be owed (the common case while many are refused),
    // told without looking at every connection.
    if (shares_.most_besides(ip) < (i_am_in_use ? 1 : my_idle + 2)) return nullptr;
  }

  // The best candidate so far: lower rank first, then the higher key, then the connection that has
  // moved no byte for longest.
  struct Candidate {
    int rank = 4;
    std::pair<std::size_t, std::size_t> key{};
    std::shared_ptr<ConnectionActivity> connection;
  };
  Candidate best;
  auto consider = [&best](int rank, std::pair<std::size_t, std::size_t> key,
                          const std::shared_ptr<ConnectionActivity>& c) {
    if (!c) return;
    if (rank != best.rank ? rank < best.rank
        : key != best.key ? key > best.key
                          : c->last_progress() < best.connection->last_progress())
      best = Candidate{rank, key, c};
  };
  for (const auto& [peer, connections] : open_) {
    if (peer == ip) continue;
    const std::size_t held = connections.size();
    std::size_t busy = 0;
    std::shared_ptr<ConnectionActivity> quietest_idle, quietest_busy;
    for (const auto& c : connections) {
      const bool handling = c->handling();
      auto& quietest = handling ? quietest_busy : quietest_idle;
      busy += handling ? 1 : 0;
      if (!quietest || c->last_progress() < quietest->last_progress()) quietest = c;
    }
    const std::size_t idle = held - busy;
    // Each swap leaves the giver at least as many idle connections as the newcomer, or takes from an
    // address that merely holds them for one in use: no two can take a place back and forth.
    if (over_share(held) && (mine == 0 || held >= mine + 2)) {
      // Over its share: idle ones of such addresses first, then the heaviest's busy ones.
      consider(0, {idle, held}, quietest_idle ? quietest_idle : quietest_busy);
    } else if (idle > 0 && !in_use(held, busy) && (mine == 0 || i_am_in_use || idle >= my_idle + 2)) {
      consider(1, {idle, held}, quietest_idle);
    } else if (idle > 0 && (mine == 0 || (i_am_in_use && idle >= my_idle + 2))) {
      consider(2, {idle, held}, quietest_idle);
    } else if (mine == 0) {
      // Nothing idle anywhere: the heaviest gives up a busy one, for an address that holds nothing
      // is always let in.
      consider(3, {held, 0}, quietest_busy);
    }
  }
  if (best.connection) uncount(*best.connection);
  return best.connection;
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
