// HTTP/2 over plain TCP with prior knowledge (nghttp2), served by the same router as HTTP/1.1.
// Everything of one connection (reads, writes, the streams' handlers) runs on the connection's
// strand, so the nghttp2 session is never touched from two threads.
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "server/access_scope.h"
#include "server/body_budget.h"
#include "server/connection.h"
#include "server/descriptor_budget.h"
#include "server/memory_return.h"
#include "server/peer_shares.h"

namespace tessara::server::detail {

namespace {

constexpr const char* kH2SessionTarget = "tessara_lib::server::h2_session";
constexpr auto h2_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadPiece = 16 * 1024;
// Reads in a row before the reader lets the connection's other work (writes, handlers) run.
constexpr int kReadsBeforeYield = 16;
// About what an open stream takes besides its header fields (its state, the request and the
// frames of the handler waiting on it): what a stream of a caller without a credential is charged
// from its first frame, and what every stream counts for the trim after a burst.
constexpr std::size_t kStreamMemory = 8 * 1024;
// What each header field counts besides its name and value (the table entry overhead of HPACK).
constexpr std::size_t kHeaderFieldOverhead = 32;
// About what a session takes besides its streams (nghttp2's state and tables, the read buffer):
// counted for as long as the session object lives, which can be a little after its connection.
constexpr std::size_t kSessionMemory = 64 * 1024;

// Wakes one waiting coroutine on the same strand (a timer that is cancelled to notify).
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : timer_(ex) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(h2_tuple_awaitable);
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// How a request body ended as the session saw it (END_STREAM, or a reset), and the waiter to wake.
class BodyEnd {
 public:
  explicit BodyEnd(const asio::any_io_executor& ex) : notifier_(ex) {}
  void end(bool reset) {
    ended_ = true;
    reset_ = reset;
    notifier_.notify();
  }

 protected:
  Notifier notifier_;
  bool ended_ = false;
  bool reset_ = false;
};

// The body of a BodyMode::Stream request. nghttp2 acknowledges DATA as it arrives (automatic
// window updates), so pieces the handler has not read yet wait here in memory.
class H2BodyStream final : public BodyStream, public BodyEnd {
 public:
  // `hold`: what the queued pieces are charged to, while they are.
  // `refused`: whether the body must be refused now that the layers have decided (no room was
  // left for it and no credential lifted that).
  H2BodyStream(const asio::any_io_executor& ex, std::weak_ptr<BodyBudget::Hold> hold, std::function<bool()> refused)
      : BodyEnd(ex), hold_(std::move(hold)), refused_(std::move(refused)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (refused_ && refused_()) throw Rejection(503, std::string(kBodyBudgetFullText), kBodyBudgetRetrySeconds);
    while (chunks_.empty() && !ended_) co_await notifier_.wait();
    if (chunks_.empty()) {
      if (reset_) throw std::runtime_error("stream reset by peer");
      co_return std::nullopt;
    }
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    queued_ -= c.size();
    if (auto hold = hold_.lock()) hold->shrink(c.size());
    co_return c;
  }
  void push(std::string c) {
    queued_ += c.size();
    chunks_.push_back(std::move(c));
    notifier_.notify();
  }
  // Bytes received and not yet taken by the handler.
  std::size_t queued() const { return queued_; }

 private:
  std::weak_ptr<BodyBudget::Hold> hold_;
  std::function<bool()> refused_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
};

// The body of a buffered route: the session appends DATA to the request as it arrives; reading
// waits for its end. Requests are dispatched as soon as their head is complete, so the layers
// decide before any of this is awaited, and until then the route's own limit applies.
class H2BodyReader final : public BodyReader, public BodyEnd {
 public:
  H2BodyReader(const asio::any_io_executor& ex, std::size_t route_limit) : BodyEnd(ex), limit_(route_limit) {}

  asio::awaitable<void> read(Request& req, std::size_t limit) override {
    // The limit for this caller is known now (the router lowers it for callers without a
    // credential): what arrived already is measured against it, what follows as it comes.
    limit_ = limit;
    if (unfunded_ && body_needs_budget(req)) {
      over_budget_ = true;
      if (on_too_large_) on_too_large_();  // nothing of it is kept
    }
    if (!req.body_too_large && !over_budget_ && std::max(announced_, req.body.size()) > limit) {
      req.body_too_large = true;
      std::string().swap(req.body);
      if (on_too_large_) on_too_large_();
    }
    // A body refused from its Content-Length is dropped as it comes, and answered once it has
    // ended: clients take an answer before the end of their upload as a broken stream.
    while (!ended_ && !over_budget_) co_await notifier_.wait();
    if (over_budget_) {
      std::string().swap(req.body);
      throw Rejection(503, std::string(kBodyBudgetFullText), kBodyBudgetRetrySeconds);
    }
    if (reset_) throw Rejection(400, "stream reset");
  }

  // The shared bound had no room for bytes that arrived: the reader answers 503.
  void refuse() {
    over_budget_ = true;
    notifier_.notify();
  }
  std::size_t limit() const { return limit_; }
  void set_announced(std::uint64_t n) { announced_ = n; }
  // The stream found no room in the bound: its body is refused (503) unless a credential of the
  // caller is accepted.
  void set_unfunded() { unfunded_ = true; }
  // Called when read() refuses the body (over this caller's limit, or no room for it): the session
  // drops what comes.
  void on_too_large(std::function<void()> f) { on_too_large_ = std::move(f); }

 private:
  std::size_t limit_;
  std::uint64_t announced_ = 0;
  bool unfunded_ = false;
  bool over_budget_ = false;
  std::function<void()> on_too_large_;
};

using Clock = std::chrono::steady_clock;

// The calling thread's read buffer. Neither inlined nor analysed: a session resumes on any thread,
// and an address of a thread's own computed before a wait must not be used after it.
[[gnu::noipa]] char* thread_read_buffer() {
  thread_local std::array<char, kReadPiece> buf;
  return buf.data();
}

// The Content-Length a request announced; 0 when none or unreadable (its DATA is counted instead).
std::uint64_t announced_length(const Request& r) {
  auto v = r.header("content-length");
  if (!v) return 0;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

struct H2Stream {
  std::int32_t id = 0;
  HeldMemory memory{kStreamMemory};
  StreamBudget::Place place;  // of a caller on another machine
  // What the stream holds of the shared bound (callers on other machines, until a credential of
  // theirs is accepted); declared before the request, so given back after its memory.
  std::shared_ptr<BodyBudget::Hold> hold;
  Request request;
  std::size_t header_bytes = 0;  // of all its header blocks (trailers too)
  bool dispatched = false;
  // No room was left in the shared bound when its head ended, but it named a credential: it is
  // served if the credential is accepted, its body refused otherwise.
  bool unfunded = false;
  bool closed = false;
  bool head_complete = false;
  bool request_ended = false;  // END_STREAM received
  bool discard_body = false;   // answered without reading the body: what still arrives is dropped
  std::size_t body_limit = kBodyLimit;  // buffered routes: the route's own
  Clock::time_point last_progress = Clock::now();
  Clock::time_point head_done_at;
  std::shared_ptr<H2BodyStream> body_stream;  // BodyMode::Stream routes
  std::shared_ptr<H2BodyReader> body_reader;  // buffered routes, until the body has ended
  // The answer being sent.
  Response response;
  std::string_view text_left;  // string bodies
  std::uint64_t file_offset = 0, file_left = 0;
  std::deque<std::string> pieces;  // stream bodies
  std::size_t piece_pos = 0;
  bool pieces_ended = false;
  bool answering = false;  // the answer has been submitted
  bool answer_sent = false;  // ... and its end has gone out
  Clock::time_point last_sent;  // when a frame of the answer last went out
  asio::cancellation_signal cancel_pump;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_connection_header(std::string_view name) {
  return iequals(name, "Connection") || iequals(name, "Keep-Alive") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Upgrade") || iequals(name, "Proxy-Connection") || iequals(name, "Content-Length");
}

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(Socket socket, std::shared_ptr<const Router> router, PeerAddress peer, const ConnectionOptions& options,
            std::shared_ptr<ConnectionActivity> activity)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        peer_(std::move(peer)),
        options_(options),
        budgeted_peer_(options.body_budget && access_scope_for_ip(peer_.ip) != kScopeLocalhost),
        file_budget_(access_scope_for_ip(peer_.ip) != kScopeLocalhost ? options.descriptor_budget : nullptr),
        activity_(std::move(activity)),
        stream_budget_(access_scope_for_ip(peer_.ip) != kScopeLocalhost ? options.stream_budget : nullptr),
        writer_wake_(socket_.get_executor()),
        watchdog_timer_(socket_.get_executor()) {}

  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    if (!init()) co_return;
    const WatchedSocket watched(activity_.get(), socket_);
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), writer(self), asio::detached);
    asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
    if (!initial.empty() && !feed(initial.data(), initial.size())) {
      stop();
      co_return;
    }
    // What has arrived is taken at once; only an empty socket waits for the reactor (a completion
    // per read would hand every piece to another thread).
    const int fd = socket_.native_handle();
    int reads = 0;
    while (!closing_) {
      // Each piece is taken in before anything awaits, so the buffer can be the thread's: thousands
      // of connections that wait would otherwise keep one each.
      char* const buf = thread_read_buffer();
      const ssize_t n = ::recv(fd, buf, kReadPiece, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        reads = 0;
        auto [ec] = co_await socket_.async_wait(Socket::wait_read, h2_tuple_awaitable);
        if (ec) break;
        continue;
      }
      if (n <= 0) break;
      if (!feed(buf, static_cast<std::size_t>(n))) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      if (++reads == kReadsBeforeYield) {
        reads = 0;
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      }
    }
    stop();
  }

 private:
  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    // By default the library keeps up to as many closed streams as may be open (about 300 bytes
    // each) for the priority tree: a peer whose streams are refused or reset again and again would
    // make every connection hold a hundred of them.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_closed_streams(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeadLimit}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  bool feed(const char* data, std::size_t n) {
    if (activity_) activity_->progressed();
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) {
      core::log::debug(kH2SessionTarget, "[Server] HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    writer_wake_.notify();
    return true;
  }

  void stop() {
    closing_ = true;
    writer_wake_.notify();
    watchdog_timer_.cancel();  // so the session goes now, not at the watchdog's next tick
    // The streams stay in the map: nghttp2 may still read their bodies while the last bytes go out.
    for (auto& [id, s] : streams_) end_stream(*s, true);
  }

  // The stream is gone (closed, reset, or the connection ends): wake whatever waits on it.
  static void end_stream(H2Stream& s, bool reset) {
    s.closed = true;
    if (s.body_stream) s.body_stream->end(reset);
    if (s.body_reader) s.body_reader->end(reset);
    s.cancel_pump.emit(asio::cancellation_type::terminal);
  }

  // Request body bytes held for handlers that have not taken them yet.
  std::size_t buffered_bytes() const {
    std::size_t total = 0;
    for (const auto& [id, s] : streams_) {
      total += s->request.body.size();
      if (s->body_stream) total += s->body_stream->queued();
    }
    return total;
  }

  static void drop_body(H2Stream& s) {
    s.discard_body = true;
    std::string().swap(s.request.body);
  }

  // Charges `bytes` that arrived for `s` to the shared bound; false when they do not fit. A stream
  // whose credential has been accepted meanwhile gives back what it held and is charged no more.
  static bool charge(H2Stream& s, std::size_t bytes) {
    if (!s.hold) return true;
    if (s.request.credential_accepted) {
      s.hold.reset();
      return true;
    }
    return s.hold->grow(bytes);
  }

  // Charges a stream of a caller without a credential, whose body is still to come, for its head
  // and state while it waits for that body (the open routes from their own pool). Without room: a
  // stream that names a credential goes on unfunded (the layers decide), any other is refused for
  // the client to retry later. A request without a body is handed to its handler at once and
  // holds nothing.
  bool fund(H2Stream& s, const RouteOptions& route) {
    const auto pool = body_pool_for_limit(route.body == BodyMode::Stream ? kBodyLimit : route.body_limit);
    s.hold = options_.body_budget->take(peer_.ip, kStreamMemory + s.header_bytes, pool);
    if (s.hold) return true;
    if (s.request.headers.contains("Authorization")) {
      s.unfunded = true;
      return true;
    }
    reset_stream(s, NGHTTP2_REFUSED_STREAM);
    return false;
  }

  void reset_stream(H2Stream& s, std::uint32_t code) {
    drop_body(s);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    end_stream(s, true);
    writer_wake_.notify();
  }

  // Whether the answer of `s` has bytes (or its end) ready that nghttp2 could not send: an event
  // stream waiting for its next event has none.
  static bool answer_waiting(const H2Stream& s) {
    if (!s.answering || s.closed || s.answer_sent) return false;
    if (std::holds_alternative<std::string>(s.response.body)) return !s.text_left.empty();
    if (std::holds_alternative<FileBody>(s.response.body)) return s.file_left > 0;
    return !s.pieces.empty() || s.pieces_ended;
  }

  // Whether the peer's flow control lets nothing of the stream's answer go (a full socket is the
  // connection's matter).
  bool window_shut(const H2Stream& s) const {
    return nghttp2_session_get_stream_remote_window_size(session_, s.id) <= 0 ||
           nghttp2_session_get_remote_window_size(session_) <= 0;
  }

  // Ends what waits too long: an HTTP/2 connection without open streams after the idle time, a
  // stream whose request head or body makes no progress, an answer that can send nothing (the
  // peer keeps its window shut: the stream; the peer reads nothing: the connection). An answer
  // with nothing to send (an event stream between events) is never cut.
  static asio::awaitable<void> watchdog(std::shared_ptr<H2Session> self) {
    const auto& o = self->options_;
    auto shortest = std::min({o.head_timeout, o.idle_timeout, o.body_timeout, o.write_stall_timeout});
    auto tick = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                      std::chrono::milliseconds(1000));
    auto& timer = self->watchdog_timer_;
    while (!self->closing_) {
      timer.expires_after(tick);
      co_await timer.async_wait(h2_tuple_awaitable);
      if (self->closing_) break;
      auto now = Clock::now();
      if (self->writing_ && now - self->last_write_progress_ >= o.write_stall_timeout) {
        core::log::debug(kH2SessionTarget, "[Server] HTTP/2 peer stopped reading; closing the connection");
        boost::system::error_code ec;
        self->socket_.cancel(ec);
        self->stop();
        break;
      }
      if (self->streams_.empty()) {
        if (now - self->idle_since_ >= o.idle_timeout) {
          nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
          self->writer_wake_.notify();
          break;
        }
        continue;
      }
      std::vector<std::shared_ptr<H2Stream>> stalled;
      for (const auto& [id, s] : self->streams_) {
        if (answer_waiting(*s) && self->window_shut(*s) && now - s->last_sent >= o.write_stall_timeout) {
          stalled.push_back(s);  // the peer keeps the window shut
          continue;
        }
        if (s->closed || s->request_ended) continue;
        auto limit = s->head_complete ? o.body_timeout : o.head_timeout;
        if (now - s->last_progress >= limit) {
          stalled.push_back(s);
        } else if (s->body_reader && now - s->head_done_at >= o.body_whole_timeout) {
          stalled.push_back(s);  // a buffered body that trickles
        }
      }
      for (const auto& s : stalled) self->reset_stream(*s, NGHTTP2_CANCEL);
    }
  }

  static asio::awaitable<void> writer(std::shared_ptr<H2Session> self) {
    std::string out;
    while (true) {
      out.clear();
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(self->session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        // Each piece the socket takes is progress; the watchdog ends a write that makes none.
        self->writing_ = true;
        self->last_write_progress_ = Clock::now();
        auto [ec, n] = co_await asio::async_write(
            self->socket_, asio::buffer(out),
            [&self](const boost::system::error_code& wec, std::size_t done) {
              self->last_write_progress_ = Clock::now();
              if (self->activity_) self->activity_->progressed();
              return asio::transfer_all()(wec, done);
            },
            h2_tuple_awaitable);
        self->writing_ = false;
        if (ec) break;
        continue;
      }
      if (self->closing_) break;
      if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) break;
      co_await self->writer_wake_.wait();
    }
    boost::system::error_code ec;
    self->socket_.shutdown(Socket::shutdown_both, ec);
    self->socket_.close(ec);
    if (!self->closing_) self->stop();
  }

  // ---- nghttp2 callbacks (called from inside mem_recv / mem_send, on the strand) -------------

  static H2Session* me(void* user) { return static_cast<H2Session*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = me(user);
    auto refuse = [&] {
      // The client may retry the stream later.
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      // Nothing of its header block is decoded for a callback: the library skips the rest.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    };
    // Bodies already fill this connection's share.
    if (self->buffered_bytes() >= self->options_.h2_buffered_body_limit) return refuse();
    // Streams of machines on the network already hold what they may.
    std::optional<StreamBudget::Place> place;
    if (self->stream_budget_ && !(place = self->stream_budget_->take(self->peer_.ip))) return refuse();
    // The head is not charged while it is decoded: a connection decodes one header block at a time,
    // and its fields are bounded like an HTTP/1.1 head's. What a caller without a credential holds
    // afterwards, while its body is awaited, is charged when the head ends.
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    if (place) s->place = std::move(*place);
    s->request.version = 20;
    s->request.peer = me(user)->peer_;
    if (me(user)->file_budget_) s->request.file_budget = FileBudgetRef{me(user)->file_budget_, me(user)->peer_.ip};
    me(user)->streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = me(user);
    auto s = self->find(frame->hd.stream_id);
    // A failure here makes the library reset the stream and decode the rest of the block without
    // checking or delivering its fields.
    if (!s || s->closed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s->header_bytes += namelen + valuelen + kHeaderFieldOverhead;
    if (s->header_bytes > kHeadLimit) {
      // HPACK lets a few bytes on the wire name a long field again and again: the bound (which
      // the SETTINGS announce) is enforced at the first field past it, and a connection that keeps
      // sending such blocks is ended.
      self->reset_stream(*s, NGHTTP2_ENHANCE_YOUR_CALM);
      s->request.headers = Headers();
      if (++self->oversized_heads_ >= self->options_.h2_oversized_heads_per_connection) {
        core::log::debug(kH2SessionTarget, "[Server] HTTP/2 peer keeps sending oversized header blocks");
        nghttp2_session_terminate_session(self->session_, NGHTTP2_ENHANCE_YOUR_CALM);
        if (self->options_.peer_limiter)
          self->options_.peer_limiter->cool_down(self->peer_.ip, self->options_.oversized_heads_cool_down);
        self->writer_wake_.notify();
      }
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (s->dispatched) return 0;  // trailers: counted, not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = s->request;
    if (n == ":method") {
      r.method = std::move(v);
    } else if (n == ":path") {
      r.target = v;
      auto q = v.find('?');
      r.path = v.substr(0, q);
      if (q != std::string::npos) {
        r.has_query = true;
        r.query = v.substr(q + 1);
      }
    } else if (n == ":authority") {
      if (!r.headers.contains("Host")) r.headers.add("host", std::move(v));
    } else if (!n.empty() && n.front() != ':') {
      r.headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = me(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto s = self->find(frame->hd.stream_id);
    if (!s || s->closed) return 0;
    s->last_progress = Clock::now();
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->dispatched) {
      // The head is complete: the request is dispatched now, before its body, so the layers decide
      // from the head alone.
      s->head_complete = true;
      s->head_done_at = Clock::now();
      s->request_ended = end;
      if (!end) {
        RouteOptions route = self->router_->body_options(s->request.method, s->request.path);
        if (self->budgeted_peer_ && !self->fund(*s, route)) return 0;
        if (route.body == BodyMode::Stream) {
          s->body_stream = std::make_shared<H2BodyStream>(
              self->socket_.get_executor(), s->hold, [w = std::weak_ptr<H2Stream>(s)] {
                auto st = w.lock();
                return st && st->unfunded && body_needs_budget(st->request);
              });
          s->request.body_stream = s->body_stream;
        } else {
          s->body_limit = route.body_limit;
          s->body_reader = std::make_shared<H2BodyReader>(self->socket_.get_executor(), route.body_limit);
          s->body_reader->set_announced(announced_length(s->request));
          if (s->unfunded) s->body_reader->set_unfunded();
          s->body_reader->on_too_large([w = std::weak_ptr<H2Stream>(s)] {
            if (auto st = w.lock()) drop_body(*st);
          });
          s->request.body_reader = s->body_reader;
          if (announced_length(s->request) > s->body_limit) {
            // Refused from the head: nothing of the body is kept.
            s->request.body_too_large = true;
            drop_body(*s);
          }
        }
      }
      self->dispatch(s);
      return 0;
    }
    if (end) {
      s->request_ended = true;
      if (s->body_stream) s->body_stream->end(false);
      if (s->body_reader) s->body_reader->end(false);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto* self = me(user);
    auto s = self->find(stream_id);
    if (!s || s->closed) return 0;
    s->last_progress = Clock::now();
    if (s->discard_body) return 0;
    if (self->buffered_bytes() + len > self->options_.h2_buffered_body_limit) {
      self->reset_stream(*s, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    if (s->body_stream) {
      if (!charge(*s, len)) {
        self->reset_stream(*s, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      s->body_stream->push(std::string(reinterpret_cast<const char*>(data), len));
    } else if (!s->request.body_too_large) {
      const std::size_t limit = s->body_reader ? s->body_reader->limit() : s->body_limit;
      if (s->request.body.size() + len > limit) {
        // Answered 413 from the flag; the partial body is not kept.
        s->request.body_too_large = true;
        drop_body(*s);
      } else if (!charge(*s, len)) {
        drop_body(*s);
        if (s->body_reader) s->body_reader->refuse();  // answered 503 by the reader
      } else {
        s->request.body.append(reinterpret_cast<const char*>(data), len);
      }
    }
    return 0;
  }

  // A complete answer to a request whose body is still coming and will not be read (refused from
  // its head): tell the client to stop sending it.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = me(user)->find(frame->hd.stream_id);
    if (s) s->last_sent = Clock::now();
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (s) s->answer_sent = true;
    if (s && s->discard_body && !s->request_ended)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = me(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    end_stream(*s, true);
    self->streams_.erase(it);
    if (self->streams_.empty()) self->idle_since_ = Clock::now();
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    if (std::holds_alternative<std::string>(s->response.body)) {
      std::size_t n = std::min(length, s->text_left.size());
      std::memcpy(buf, s->text_left.data(), n);
      s->text_left.remove_prefix(n);
      if (s->text_left.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (auto* f = std::get_if<FileBody>(&s->response.body)) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, s->file_left));
      ssize_t n = want ? f->file->read_at(buf, want, s->file_offset) : 0;
      if (n < 0 || (n == 0 && want > 0)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      s->file_offset += static_cast<std::uint64_t>(n);
      s->file_left -= static_cast<std::uint64_t>(n);
      if (s->file_left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return n;
    }
    std::size_t written = 0;
    while (written < length && !s->pieces.empty()) {
      auto& front = s->pieces.front();
      std::size_t n = std::min(length - written, front.size() - s->piece_pos);
      std::memcpy(buf + written, front.data() + s->piece_pos, n);
      written += n;
      s->piece_pos += n;
      if (s->piece_pos == front.size()) {
        s->pieces.pop_front();
        s->piece_pos = 0;
      }
    }
    if (s->pieces.empty() && s->pieces_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(written);
    }
    if (written == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(written);
  }

  // ---- requests ------------------------------------------------------------------------------

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void dispatch(const std::shared_ptr<H2Stream>& s) {
    s->dispatched = true;
    asio::co_spawn(socket_.get_executor(), handle(shared_from_this(), s), asio::detached);
  }

  static asio::awaitable<void> handle(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> s) {
    Response res;
    {
      const ConnectionActivity::Busy busy(self->activity_.get());
      res = co_await self->router_->dispatch(s->request);
    }
    // The request has been handled: what it held of the shared bound goes back, so an answer that
    // waits for the peer's window holds none, and its body (and what of it still comes, when it was
    // answered without it) is dropped.
    s->request.body_reader.reset();
    s->hold.reset();
    drop_body(*s);
    if (s->closed || self->closing_) co_return;
    if (res.upgrade) res = Response(400);
    if (auto* file = std::get_if<FileBody>(&res.body); file && file->file && self->file_budget_)
      self->file_budget_->enroll(*file->file, self->peer_.ip);
    s->response = std::move(res);
    self->submit(s);
    if (auto* body = std::get_if<StreamBody>(&s->response.body); body && body->source && !s->closed &&
                                                                  body_length(s->response).value_or(1) != 0 &&
                                                                  s->request.method != "HEAD" &&
                                                                  !status_has_no_body(s->response.status)) {
      co_await pump(self, s, body->source);
    }
  }

  void submit(const std::shared_ptr<H2Stream>& s) {
    s->answering = true;
    s->last_sent = Clock::now();
    Response& r = s->response;
    std::vector<std::string> store;
    store.reserve(2 * r.headers.fields().size() + 6);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string name, std::string value) {
      store.push_back(std::move(name));
      store.push_back(std::move(value));
      const std::string& n = store[store.size() - 2];
      const std::string& v = store.back();
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", std::to_string(r.status));
    for (const auto& [name, value] : r.headers.fields())
      if (!is_connection_header(name)) add(lower(name), value);
    if (!r.headers.contains("Date")) add("date", current_http_date());
    auto len = body_length(r);
    if (len && !status_has_no_body(r.status)) add("content-length", std::to_string(*len));

    bool no_body = s->request.method == "HEAD" || status_has_no_body(r.status) ||
                   (std::holds_alternative<StreamBody>(r.body) && !std::get<StreamBody>(r.body).source) ||
                   (len && *len == 0);
    int rv;
    if (no_body) {
      rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), nullptr);
    } else {
      if (auto* t = std::get_if<std::string>(&r.body)) s->text_left = *t;
      if (auto* f = std::get_if<FileBody>(&r.body)) {
        s->file_offset = f->offset;
        s->file_left = f->length;
      }
      nghttp2_data_provider prd;
      prd.source.ptr = s.get();
      prd.read_callback = read_body;
      rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), &prd);
    }
    if (rv != 0) {
      core::log::debug(kH2SessionTarget, "[Server] HTTP/2 submit failed: {}", nghttp2_strerror(rv));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
    // nghttp2 reads the body through the stream object: keep it alive until the stream closes.
    writer_wake_.notify();
  }

  static asio::awaitable<void> pump(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> s,
                                    std::shared_ptr<ChunkSource> source) {
    auto ex = self->socket_.get_executor();
    while (!s->closed) {
      std::optional<std::string> piece;
      try {
        piece = co_await asio::co_spawn(ex, source->next(),
                                        asio::bind_cancellation_slot(s->cancel_pump.slot(), asio::use_awaitable));
      } catch (const std::exception& e) {
        if (!s->closed) {
          core::log::warn(kH2SessionTarget, "[Server] Response stream failed: {}", e.what());
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
          self->writer_wake_.notify();
        }
        co_return;
      }
      if (s->closed) co_return;
      // The wait for the peer's window starts with the first piece (or end) it could take.
      if (s->pieces.empty() && !s->pieces_ended && (!piece || !piece->empty())) s->last_sent = Clock::now();
      if (!piece) {
        s->pieces_ended = true;
      } else if (!piece->empty()) {
        s->pieces.push_back(std::move(*piece));
      }
      nghttp2_session_resume_data(self->session_, s->id);
      self->writer_wake_.notify();
      if (!piece) co_return;
    }
  }

  Socket socket_;
  std::shared_ptr<const Router> router_;
  PeerAddress peer_;
  ConnectionOptions options_;
  // The peer is on another machine: its streams count against the shared bound until a credential
  // of theirs is accepted.
  bool budgeted_peer_;
  // The peer is on another machine: the files of its answers may be closed while they wait for it.
  std::shared_ptr<DescriptorBudget> file_budget_;
  // The connection's record in the listener's count (null for loopback).
  std::shared_ptr<ConnectionActivity> activity_;
  // The peer is on another machine: its open streams count against the shared bound.
  std::shared_ptr<StreamBudget> stream_budget_;
  Clock::time_point idle_since_ = Clock::now();
  nghttp2_session* session_ = nullptr;
  Notifier writer_wake_;
  asio::steady_timer watchdog_timer_;
  HeldMemory memory_{kSessionMemory};
  bool closing_ = false;
  bool writing_ = false;  // a write waits for the socket
  Clock::time_point last_write_progress_;
  unsigned oversized_heads_ = 0;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
};

}  // namespace

asio::awaitable<void> serve_h2(Socket socket, std::string initial, std::shared_ptr<const Router> router,
                               PeerAddress peer, const ConnectionOptions& options,
                               std::shared_ptr<ConnectionActivity> activity) {
  auto session = std::make_shared<H2Session>(std::move(socket), std::move(router), std::move(peer), options,
                                             std::move(activity));
  co_await session->run(std::move(initial));
}

}  // namespace tessara::server::detail
