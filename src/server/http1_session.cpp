// HTTP/1.1 connections (Beast): keep-alive and pipelining, the per-route body mode, Expect:
// 100-continue, responses from strings, files (sendfile) and chunk streams, and the upgrade hand-off.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "server/access_scope.h"
#include "server/body_budget.h"
#include "server/client_presence.h"
#include "server/connection.h"
#include "server/descriptor_budget.h"
#include "server/memory_return.h"
#include "server/relayed_body.h"
#include "server/upgrade.h"

namespace tessara::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// After an answer that left a request body unread: how long and how much to keep reading (and
// dropping) so the client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::size_t kStreamReadChunk = 64 * 1024;
// The most a buffered body is read in at once, and the read buffer a connection keeps afterwards.
constexpr std::size_t kBodyReadPiece = 256 * 1024;
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
// The most a sized body waits to have arrived before its reader wakes.
constexpr std::size_t kLowWater = 64 * 1024;

// Bounds the wait for a kept-alive connection's next request without arming and cancelling a timer
// for every request (each of those is a trip through the timer queue's lock and a completion of its
// own): one timer per connection sleeps until the deadline as it stood when it started and, when the
// deadline has moved on meanwhile, sleeps again until the new one. Lives on the connection's strand.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  explicit IdleWatch(asio::ip::tcp::socket& sock) : sock_(sock), timer_(sock.get_executor()) {}

  // The read that follows must complete within `limit`, else the socket's operations are cancelled.
  void arm(std::chrono::milliseconds limit) { arm_until(Clock::now() + limit); }
  void arm_until(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    waiting_ = true;
    if (!running_) {
      start();
    } else if (deadline < expiry_) {
      timer_.cancel();  // sleeping past the new deadline: fired() starts again with it
    }
  }
  void disarm() { waiting_ = false; }
  // Before the socket goes (or is handed over): the watch never touches it again.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void start() {
    running_ = true;
    expiry_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fired(ec); });
  }
  void fired(const boost::system::error_code& ec) {
    running_ = false;
    if ((ec && ec != asio::error::operation_aborted) || stopped_ || !waiting_) return;
    if (Clock::now() < deadline_) {
      start();
      return;
    }
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }

  asio::ip::tcp::socket& sock_;
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  Clock::time_point expiry_{};  // of the timer's current wait
  bool waiting_ = false;
  bool running_ = false;
  bool stopped_ = false;
};

// Bounds each wait of an answer's write by the time without progress: a peer that stops reading
// ends its connection, while an answer that goes on (an event stream) is never cut. Every piece the
// socket takes moves the deadline on.
struct WriteGuard {
  IdleWatch& watch;
  std::chrono::milliseconds stall;
  ConnectionActivity* activity = nullptr;  // the connection's record (null for loopback)

  void progress() {
    watch.arm(stall);
    if (activity) activity->progressed();
  }
  void done() { watch.disarm(); }

  // asio::async_write of `buffers`, the deadline moved on by each piece written.
  template <class Stream, class Buffers>
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(Stream& stream, const Buffers& buffers) {
    progress();
    auto result = co_await asio::async_write(
        stream, buffers,
        [this](const boost::system::error_code& ec, std::size_t n) {
          if (!ec) progress();
          return asio::transfer_all()(ec, n);
        },
        tuple_awaitable);
    done();
    co_return result;
  }

  // Waits until the socket takes more.
  asio::awaitable<boost::system::error_code> writable(asio::ip::tcp::socket& sock) {
    progress();
    auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_write, tuple_awaitable);
    done();
    co_return ec;
  }
};

// Writes what the serializer holds: as much as the socket takes at once, then the rest with an
// async write. An async write that completes at once still resumes its coroutine through the
// scheduler (often on another thread), which costs more than the write; most answers fit at once.
// `more_follows`: the caller sends more right after (a file body), so the kernel may hold these
// bytes back to go out with it in the same segment instead of ahead of it in a small one of their
// own (the sockets have TCP_NODELAY set).
template <class Serializer>
asio::awaitable<boost::system::error_code> write_message(beast::tcp_stream& stream, Serializer& sr, WriteGuard& guard,
                                                         bool header_only = false, bool more_follows = false) {
  const int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
  const int fd = stream.socket().native_handle();
  if (header_only) sr.split(true);
  boost::system::error_code ec;
  bool full = false;
  auto done = [&] { return header_only ? sr.is_header_done() : sr.is_done(); };
  while (!done() && !full) {
    sr.next(ec, [&](boost::system::error_code& vec, const auto& buffers) {
      iovec iov[16];
      int count = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < 16;
           ++it) {
        const asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        iov[count].iov_base = const_cast<void*>(b.data());
        iov[count].iov_len = b.size();
        ++count;
      }
      if (count == 0) {
        full = true;  // nothing to gather: left to the async write
        return;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n;
      do {
        n = ::sendmsg(fd, &msg, send_flags);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) {
        sr.consume(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        full = true;
      } else {
        vec.assign(errno, boost::system::system_category());
      }
    });
    if (ec) co_return ec;
  }
  if (done()) co_return ec;
  // What is left is a head or an empty answer: one deadline covers it.
  std::size_t n = 0;
  guard.progress();
  if (header_only)
    std::tie(ec, n) = co_await http::async_write_header(stream, sr, tuple_awaitable);
  else
    std::tie(ec, n) = co_await http::async_write(stream, sr, tuple_awaitable);
  guard.done();
  co_return ec;
}

asio::awaitable<bool> send_continue(beast::tcp_stream& stream, WriteGuard& guard) {
  http::response<http::empty_body> cont{http::status::continue_, 11};
  guard.progress();
  auto [ec, n] = co_await http::async_write(stream, cont, tuple_awaitable);
  guard.done();
  co_return !ec;
}

// Reads a request body piece by piece for BodyMode::Stream routes, and tells the handler when the
// client has gone.
class Http1BodyStream final : public BodyStream, public ClientPresence {
 public:
  Http1BodyStream(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>&& hp,
                  bool expects_continue, std::chrono::milliseconds body_timeout, WriteGuard& guard)
      : stream_(stream),
        buffer_(buffer),
        parser_(std::move(hp)),
        send_continue_(expects_continue),
        body_timeout_(body_timeout),
        guard_(guard) {
    parser_.body_limit(boost::none);
    done_ = parser_.is_done();
  }

  asio::awaitable<std::optional<std::string>> next() override {
    if (done_ || !alive_) co_return std::nullopt;
    if (send_continue_) {
      // The client waits for this before it sends a body it announced with Expect: 100-continue.
      send_continue_ = false;
      if (!co_await send_continue(stream_, guard_)) throw std::runtime_error("connection closed");
    }
    std::string chunk(kStreamReadChunk, '\0');
    while (true) {
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      stream_.expires_after(body_timeout_);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, tuple_awaitable);
      stream_.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      std::size_t produced = chunk.size() - parser_.get().body().size;
      done_ = parser_.is_done();
      if (produced > 0) {
        chunk.resize(produced);
        co_return chunk;
      }
      if (done_) co_return std::nullopt;
    }
  }

  // Readable with nothing to peek means the client closed its side, an error that it reset the
  // connection. Bytes it sends meanwhile (a pipelined request) stay for the connection, and from
  // then on nothing more is told.
  asio::awaitable<void> departure() override {
    auto& sock = stream_.socket();
    for (;;) {
      auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, tuple_awaitable);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return;
      char probe;
      const ssize_t n = ::recv(sock.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) co_return;
      asio::steady_timer never(sock.get_executor(), asio::steady_timer::time_point::max());
      auto [tec] = co_await never.async_wait(tuple_awaitable);
      throw boost::system::system_error(tec ? tec : asio::error::operation_aborted);
    }
  }

  bool finished() const { return done_; }
  void invalidate() { alive_ = false; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body> parser_;
  bool send_continue_;
  std::chrono::milliseconds body_timeout_;
  WriteGuard& guard_;
  bool done_ = false;
  bool alive_ = true;
};

// While a sized body is read, the socket becomes readable only once a good piece of it has arrived
// (or the connection ends): a body that comes in network-sized segments would otherwise wake the
// reader, through another thread, for each of them. Put back to a byte when done, for the next head.
class ReadLowWater {
 public:
  explicit ReadLowWater(int fd) : fd_(fd) {}
  ~ReadLowWater() { set(1); }
  ReadLowWater(const ReadLowWater&) = delete;
  ReadLowWater& operator=(const ReadLowWater&) = delete;
  void set(std::size_t bytes) {
    const int want = static_cast<int>(std::max<std::size_t>(bytes, 1));
    if (want == current_) return;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) current_ = want;
  }

 private:
  int fd_;
  int current_ = 1;
};

// Reads the whole body of a buffered route when the router asks for it, i.e. only once the layers
// have let the request through. The socket is read directly in large pieces, and only an empty socket
// waits for the reactor: an asynchronous read per piece hands each one to another thread, which cost
// far more than the bytes. Bodies of callers that count against the shared bound are charged as
// their bytes arrive.
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>&& hp,
                  bool expects_continue, const ConnectionOptions& options, BodyBudget::Pool pool, WriteGuard& guard)
      : stream_(stream),
        buffer_(buffer),
        parser_(std::move(hp)),
        send_continue_(expects_continue),
        body_timeout_(options.body_timeout),
        whole_timeout_(options.body_whole_timeout),
        budget_(options.body_budget),
        pool_(pool),
        guard_(guard) {}

  asio::awaitable<void> read(Request& req, std::size_t limit) override {
    auto cl = parser_.content_length();
    if (cl && *cl > limit) {
      req.body_too_large = true;
      co_return;
    }
    std::shared_ptr<BodyBudget::Hold> hold;
    if (budget_ && body_needs_budget(req)) {
      // A byte is held from the head on, so a peer (or a server) with no room left is refused before
      // the client sends its body; the rest is charged as it arrives.
      hold = budget_->take(req.peer.ip, 1, pool_);
      if (!hold) throw Rejection(503, std::string(kBodyBudgetFullText), kBodyBudgetRetrySeconds);
      req.body_budget_hold = hold;
    }
    if (send_continue_ && !co_await send_continue(stream_, guard_)) {
      failed_ = true;
      throw Rejection(400, "connection closed");
    }
    auto& p = parser_;
    p.body_limit(limit);
    p.eager(true);
    auto& sock = stream_.socket();
    const int fd = sock.native_handle();
    // Each wait lasts at most the no-progress time, and all of them together the whole-body time.
    const auto whole_deadline = std::chrono::steady_clock::now() + whole_timeout_;
    ReadLowWater low_water(fd);
    while (true) {
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        buffer_.consume(p.put(buffer_.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec == http::error::body_limit) {
          req.body_too_large = true;
          co_return;
        }
        if (ec) throw Rejection(400, "Malformed request body");
        const std::size_t got = p.get().body().size();
        if (hold && got > hold->bytes() && !hold->grow(got - hold->bytes()))
          throw Rejection(503, std::string(kBodyBudgetFullText), kBodyBudgetRetrySeconds);
        if (p.is_done()) break;
      }
      // What the parser still needs: the rest of a sized body, else a piece of the chunks.
      std::size_t want = kBodyReadPiece;
      if (cl) want = std::clamp<std::size_t>(static_cast<std::size_t>(*cl) - p.get().body().size(), 1, kBodyReadPiece);
      const auto dst = buffer_.prepare(want);
      const ssize_t n = ::recv(fd, dst.data(), dst.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        failed_ = true;
        throw Rejection(400, n == 0 ? "connection closed" : core::os_error_text(errno));
      }
      if (cl) low_water.set(std::min<std::size_t>(static_cast<std::size_t>(*cl) - p.get().body().size(), kLowWater));
      guard_.watch.arm_until(std::min(std::chrono::steady_clock::now() + body_timeout_, whole_deadline));
      auto [wec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, tuple_awaitable);
      guard_.watch.disarm();
      if (wec) {
        failed_ = true;
        throw Rejection(400, wec.message());
      }
    }
    req.body = std::move(p.get().body());
    // A large piece buffer is not kept for the rest of the connection.
    if (buffer_.capacity() > kKeptBufferCapacity) buffer_.shrink_to_fit();
    if (!hold) req.body_budget_hold = std::make_shared<HeldMemory>(req.body.capacity());
    complete_ = true;
  }

  // The whole body was read: the connection is in step for the next request.
  bool complete() const { return complete_; }
  // The connection failed or timed out while reading: nothing more can be written on it.
  bool failed() const { return failed_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body> parser_;
  bool send_continue_;
  std::chrono::milliseconds body_timeout_;
  std::chrono::milliseconds whole_timeout_;
  std::shared_ptr<BodyBudget> budget_;
  BodyBudget::Pool pool_;  // the open routes draw on their own
  WriteGuard& guard_;  // and its watch: the connection's, which outlive its requests
  bool complete_ = false;
  bool failed_ = false;
};

// What the head alone already refuses: a transfer coding other than a lone "chunked" (501), and a
// missing (HTTP/1.1) or repeated Host (400).
std::optional<unsigned> framing_refusal(const http::request_header<>& h) {
  auto hosts = h.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return 400;
  std::vector<std::string_view> codings;
  auto [first, last] = h.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view c = v.substr(0, comma);
      while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
      while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
      if (!c.empty()) codings.push_back(c);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (first != last && !(codings.size() == 1 && iequals(codings[0], "chunked")))
    return 501;
  return std::nullopt;
}

bool expects_continue(const Request& req) {
  auto expect = req.header("Expect");
  return expect && iequals(*expect, "100-continue");
}

void fill_request(Request& req, const http::request_header<>& h, const PeerAddress& peer) {
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  std::string_view t = req.target;
  auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) {
    req.has_query = true;
    req.query = std::string(t.substr(q + 1));
  }
  req.version = h.version();
  for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.peer = peer;
}

template <class Body>
void copy_head(http::response<Body>& out, const Response& r, bool keep_alive) {
  out.result(r.status);
  auto reason = core::reason_phrase(static_cast<std::uint16_t>(r.status));
  out.reason(reason.empty() ? std::string_view("<unknown status code>") : reason);
  for (const auto& [name, value] : r.headers.fields()) {
    // The connection owns framing.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) continue;
    out.insert(name, value);
  }
  if (!r.headers.contains("Date")) out.set(http::field::date, current_http_date());
  out.keep_alive(keep_alive);
}

// Appends the head of a string or file answer to `out`: byte for byte what Beast's serializer writes
// for the message copy_head builds (status line with the reason given there, the handler's fields
// in order with their values' outer blanks trimmed and the framing ones left out, Date unless the
// handler set one, the Connection token that `keep_alive` asks for, then Content-Length), without
// the field container's allocation per field. `out` is the connection's, reused from answer to answer.
void append_head(std::string& out, const Response& r, int version, bool keep_alive,
                 std::optional<std::uint64_t> content_length) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ", 2);
    out.append(value);
    out.append("\r\n", 2);
  };
  const unsigned code = r.status;
  const char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                         static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                         static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  auto reason = core::reason_phrase(static_cast<std::uint16_t>(code));
  out.append(reason.empty() ? std::string_view("<unknown status code>") : reason);
  out.append("\r\n", 2);
  bool has_date = false;
  for (const auto& [name, value] : r.headers.fields()) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) continue;
    has_date = has_date || iequals(name, "Date");
    field(name, trim(value));
  }
  if (!has_date) field("Date", current_http_date_view());
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  if (content_length) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *content_length);
    field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  out.append("\r\n", 2);
}

// Writes `head` and then `body` (either may be empty): as much as the socket takes at once with one
// sendmsg, the rest with an async write. `more_follows` as in write_message.
asio::awaitable<bool> write_head_and_body(beast::tcp_stream& stream, std::string_view head, std::string_view body,
                                          bool more_follows, WriteGuard& guard) {
  const int fd = stream.socket().native_handle();
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0));
  } while (n < 0 && errno == EINTR);
  std::size_t sent = 0;
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    co_return false;
  }
  if (sent == head.size() + body.size()) co_return true;
  const std::size_t head_left = sent < head.size() ? head.size() - sent : 0;
  const std::size_t body_from = sent > head.size() ? sent - head.size() : 0;
  std::array<asio::const_buffer, 2> rest = {asio::buffer(head.data() + (head.size() - head_left), head_left),
                                            asio::buffer(body.data() + body_from, body.size() - body_from)};
  auto [ec, written] = co_await guard.write(stream, rest);
  co_return !ec;
}

asio::awaitable<bool> send_file(beast::tcp_stream& stream, const FileBody& f, WriteGuard& guard) {
  auto& sock = stream.socket();
  // Once is enough: asking again is an ioctl per answer.
  if (!sock.native_non_blocking()) sock.native_non_blocking(true);
  off_t off = static_cast<off_t>(f.offset);
  std::uint64_t remaining = f.length;
  FileHandle::Lease file;
  while (remaining > 0) {
    if (file.fd() < 0) {
      file = f.file->acquire();
      if (file.fd() < 0) co_return false;  // gone or changed since the head went out
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1u << 20));
    ssize_t n = ::sendfile(sock.native_handle(), file.fd(), &off, want);
    if (n > 0) {
      remaining -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // While the peer does not read, the descriptor may be closed for others (a caller on
      // another machine); the next piece opens the file again.
      file.reset();
      if (co_await guard.writable(sock)) co_return false;
      continue;
    }
    co_return false;  // the file shrank (n == 0) or the peer went away
  }
  co_return true;
}

// Watches a streaming connection for the client going away, to cancel the wait for the next piece.
struct DisconnectWatch {
  asio::cancellation_signal on_gone;   // cancels the pending ChunkSource::next
  asio::cancellation_signal stop;      // ends the watch
  bool gone = false;
};

asio::awaitable<void> watch_disconnect(asio::ip::tcp::socket& sock, std::shared_ptr<DisconnectWatch> w) {
  while (true) {
    auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read,
                                         asio::bind_cancellation_slot(w->stop.slot(), tuple_awaitable));
    if (ec) co_return;  // stopped
    char probe;
    ssize_t n = ::recv(sock.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return;  // the client sent more (a pipelined request): read after the stream
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;  // no data after all
    w->gone = true;
    w->on_gone.emit(asio::cancellation_type::terminal);
    co_return;
  }
}

// The pieces after the head, to the end of the body or of the client. One task for the whole body:
// the client's departure cancels its wait for the next piece, and no task is started per piece
// (each start is a round through the scheduler, often to another thread).
asio::awaitable<bool> pump_stream(beast::tcp_stream& stream, const StreamBody& body, bool chunked,
                                  std::shared_ptr<DisconnectWatch> watch, std::uint64_t& left, WriteGuard& guard) {
  auto failed = [&watch](const std::exception& e) {
    if (!watch->gone) core::log::warn("tessara_lib::server::http1_session", "[Server] Response stream failed: {}", e.what());
    return false;
  };
  auto* direct = dynamic_cast<DirectChunkSource*>(body.source.get());
  if (direct && !chunked && body.length && left > 0) {
    // A source that can write to the socket itself (a relayed body) does so.
    auto& sock = stream.socket();
    std::optional<std::uint64_t> wrote;
    try {
      wrote = co_await direct->write_to(sock.native_handle(), left, [&sock, &guard]() -> asio::awaitable<bool> {
        co_return !co_await guard.writable(sock);
      });
    } catch (const std::exception& e) {
      co_return failed(e);
    }
    if (wrote) {
      left -= std::min(*wrote, left);
      co_return left == 0;
    }
  }
  while (!body.length || left > 0) {
    // The watch may have seen the client go while no wait was pending (during a write): its
    // cancellation reached nothing then.
    if (watch->gone) co_return false;
    std::optional<std::string> piece;
    try {
      piece = co_await body.source->next();
    } catch (const std::exception& e) {
      co_return failed(e);
    }
    if (!piece) co_return true;
    if (piece->empty()) continue;
    bool fits = true;
    if (body.length) {
      // More than announced cannot be framed: send what fits, then end the connection.
      if (piece->size() > left) {
        piece->resize(static_cast<std::size_t>(left));
        fits = false;
      }
      left -= piece->size();
    }
    boost::system::error_code wec;
    std::size_t n = 0;
    if (chunked) {
      std::tie(wec, n) = co_await guard.write(stream, http::make_chunk(asio::buffer(*piece)));
    } else {
      std::tie(wec, n) = co_await guard.write(stream, asio::buffer(*piece));
    }
    if (wec || !fits) co_return false;
  }
  co_return true;
}

// Writes the head and then the pieces: as chunks, or as they are up to the announced length.
asio::awaitable<bool> send_stream(beast::tcp_stream& stream, http::response<http::empty_body>& head,
                                  const StreamBody& body, bool chunked, WriteGuard& guard) {
  auto ex = co_await asio::this_coro::executor;
  if (chunked) head.chunked(true);
  http::response_serializer<http::empty_body> sr{head};
  if (co_await write_message(stream, sr, guard, true)) co_return false;

  auto watch = std::make_shared<DisconnectWatch>();
  auto watcher = watch_disconnect(stream.socket(), watch);
  asio::co_spawn(ex, std::move(watcher), asio::detached);
  std::uint64_t left = body.length.value_or(0);
  bool ok = false;
  try {
    ok = co_await asio::co_spawn(ex, pump_stream(stream, body, chunked, watch, left, guard),
                                 asio::bind_cancellation_slot(watch->on_gone.slot(), use_awaitable));
  } catch (const std::exception&) {
    ok = false;  // cancelled between waits: the client has gone
  }
  watch->stop.emit(asio::cancellation_type::terminal);
  // A body that ended short of its announced length leaves the client waiting for the rest.
  if (left > 0) ok = false;
  if (ok && chunked) {
    auto [lec, ln] = co_await guard.write(stream, http::make_chunk_last());
    ok = !lec;
  }
  co_return ok;
}

// Writes `r`; false when the connection must end. `head` is the connection's buffer for the head.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Request& req, Response& r, bool keep_alive,
                                     std::string& head, WriteGuard& guard) {
  const bool head_only = req.method == "HEAD" || status_has_no_body(r.status);
  if (auto* text = std::get_if<std::string>(&r.body)) {
    head.clear();
    std::optional<std::uint64_t> length;
    if (!status_has_no_body(r.status)) length = text->size();
    append_head(head, r, req.version, keep_alive, length);
    co_return co_await write_head_and_body(stream, head, head_only ? std::string_view() : std::string_view(*text),
                                           false, guard);
  }
  if (auto* file = std::get_if<FileBody>(&r.body)) {
    head.clear();
    std::optional<std::uint64_t> length;
    if (!status_has_no_body(r.status)) length = file->length;
    append_head(head, r, req.version, keep_alive, length);
    if (!co_await write_head_and_body(stream, head, {}, !head_only && file->length > 0, guard)) co_return false;
    if (head_only) co_return true;
    co_return co_await send_file(stream, *file, guard);
  }
  http::response<http::empty_body> res;
  res.version(req.version);
  auto& body = std::get<StreamBody>(r.body);
  // A known length frames the body; otherwise chunks do, and HTTP/1.0 has none: the body ends
  // with the connection.
  const bool sized = body.length.has_value() && !status_has_no_body(r.status);
  const bool chunked = !sized && req.version >= 11;
  copy_head(res, r, keep_alive && (sized || chunked));
  if (sized) res.content_length(*body.length);
  if (head_only || !body.source || (sized && *body.length == 0)) {
    if (!body.source && !head_only) res.content_length(0);
    http::response_serializer<http::empty_body> sr{res};
    co_return !co_await write_message(stream, sr, guard);
  }
  bool ok = co_await send_stream(stream, res, body, chunked, guard);
  co_return ok && (sized || chunked);
}

asio::awaitable<void> write_simple(beast::tcp_stream& stream, unsigned status, int version, WriteGuard& guard) {
  Response r(status);
  Request dummy;
  dummy.version = version;
  std::string head;
  co_await write_response(stream, dummy, r, false, head, guard);
}

// Reads and drops what the client still sends, so closing does not reset the answer away.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  std::size_t total = 0;
  std::string sink(64 * 1024, '\0');
  while (total < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
    total += n;
  }
  stream.socket().close(ec);
}

}  // namespace

asio::awaitable<void> serve_http1(Socket socket, std::string initial, std::shared_ptr<const Router> router,
                                  PeerAddress peer, const ConnectionOptions& options,
                                  std::shared_ptr<ConnectionActivity> activity) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  std::string head_buffer;  // each answer's head, its capacity kept from one answer to the next
  if (!initial.empty()) {
    auto dst = buffer.prepare(initial.size());
    std::memcpy(dst.data(), initial.data(), initial.size());
    buffer.commit(initial.size());
  }

  // Set when an answer went out while the client may still be sending: drop what comes, then close.
  bool linger = false;
  bool handed_over = false;
  auto idle = std::make_shared<IdleWatch>(stream.socket());
  struct StopWatch {
    IdleWatch& w;
    ~StopWatch() { w.stop(); }
  } stop_idle{*idle};
  std::optional<WatchedSocket> watched(std::in_place, activity.get(), stream.socket());
  WriteGuard writes{*idle, options.write_stall_timeout, activity.get()};
  // The peer is on another machine: the files of its answers may be closed while they wait for it.
  const std::shared_ptr<DescriptorBudget> file_budget =
      access_scope_for_ip(peer.ip) != kScopeLocalhost ? options.descriptor_budget : nullptr;
  while (true) {
    if (buffer.size() == 0) {
      // Between requests: a kept-alive connection may stay quiet for the idle time.
      idle->arm(options.idle_timeout);
      auto [iec, in] = co_await stream.socket().async_read_some(buffer.prepare(4096), tuple_awaitable);
      idle->disarm();
      if (iec) break;
      buffer.commit(in);
    }
    http::request_parser<http::empty_body> hp;
    hp.header_limit(kHeadLimit);
    hp.body_limit(boost::none);
    // A head that has arrived whole is parsed at once; the rest of one is read with the time limit.
    boost::system::error_code ec;
    hp.eager(false);  // the head only, as async_read_header reads it
    if (buffer.size() > 0) {
      const std::size_t used = hp.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !hp.is_header_done()) {
      stream.expires_after(options.head_timeout);
      std::size_t n = 0;
      std::tie(ec, n) = co_await http::async_read_header(stream, buffer, hp, tuple_awaitable);
    }
    stream.expires_never();  // also the idle time limit of the read above
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await write_simple(stream, 431, 11, writes);
        linger = true;
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
                 ec != beast::error::timeout && buffer.size() > 0) {
        co_await write_simple(stream, 400, 11, writes);
        linger = true;
      }
      break;
    }

    const auto& h = hp.get();
    if (auto refused = framing_refusal(h)) {
      co_await write_simple(stream, *refused, 11, writes);
      linger = true;
      break;
    }
    if (activity) activity->progressed();
    Request req;
    fill_request(req, h, peer);
    if (file_budget) req.file_budget = FileBudgetRef{file_budget, peer.ip};
    bool keep_alive = h.keep_alive();
    std::optional<http::request<http::empty_body>> upgrade_head;
    if (beast::websocket::is_upgrade(h) || h.find(http::field::upgrade) != h.end()) upgrade_head.emplace(h);

    std::shared_ptr<Http1BodyStream> body_stream;
    std::shared_ptr<Http1BodyReader> body_reader;
    if (!hp.is_done()) {
      const RouteOptions route = router->body_options(req.method, req.path);
      if (route.body == BodyMode::Stream) {
        body_stream = std::make_shared<Http1BodyStream>(stream, buffer, std::move(hp), expects_continue(req),
                                                        options.body_timeout, writes);
        req.body_stream = body_stream;
      } else {
        body_reader = std::make_shared<Http1BodyReader>(stream, buffer, std::move(hp), expects_continue(req), options,
                                                        body_pool_for_limit(route.body_limit), writes);
        req.body_reader = body_reader;
      }
    }

    // Busy from here until the answer is whole: an answer that streams (an event stream, a file or a
    // video) keeps the connection busy until it is sent or the connection ends.
    std::optional<ConnectionActivity::Busy> busy(std::in_place, activity.get());
    Response res = co_await router->dispatch(req);
    req.body_reader.reset();
    if (body_reader && body_reader->failed()) break;

    if (res.upgrade && upgrade_head) {
      idle->stop();  // the socket moves to the upgraded connection
      watched.reset();
      if (body_stream) body_stream->invalidate();
      UpgradedConnection conn{std::move(stream), std::move(buffer), std::move(*upgrade_head), peer};
      const WatchedSocket watched_upgrade(activity.get(), conn.stream.socket());
      auto handler = res.upgrade;
      try {
        co_await (*handler)(conn);
      } catch (const std::exception& e) {
        core::log::warn("tessara_lib::server::http1_session", "[Server] Upgraded connection ended: {}", e.what());
      }
      handed_over = true;
      break;
    }
    if (res.upgrade) res = Response(400);

    // A body left unread (refused before it was read, over the limit, malformed) ends the
    // connection once the answer is out.
    bool body_unread = body_reader && !body_reader->complete();
    if (body_stream) {
      body_unread = !body_stream->finished();
      body_stream->invalidate();
    }
    if (body_unread) keep_alive = false;

    if (auto* file = std::get_if<FileBody>(&res.body); file && file->file && file_budget)
      file_budget->enroll(*file->file, peer.ip);
    // An answer held whole in memory is done with: its peer may read it and reuse the connection
    // before this coroutine runs again, and by then the connection must already count as idle.
    if (res.text_body()) busy.reset();
    bool ok = co_await write_response(stream, req, res, keep_alive, head_buffer, writes);
    if (!ok) break;
    if (!keep_alive) {
      if (body_unread) {
        linger = true;
      } else {
        boost::system::error_code sec;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, sec);
      }
      break;
    }
  }
  if (handed_over) co_return;
  if (linger) co_await linger_close(stream);
  boost::system::error_code cec;
  stream.socket().close(cec);
}

}  // namespace tessara::server::detail
