#include "server/loopback_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "core/header_value.h"
#include "core/sync.h"
#include "server/relay_thread.h"

namespace tessara::server {
namespace {

// Aliases of their own: this file is compiled in one batch with others that declare the usual ones.
namespace lbeast = boost::beast;
namespace lhttp = boost::beast::http;
using ltcp = boost::asio::ip::tcp;

constexpr auto relay_tuple = asio::as_tuple(asio::use_awaitable);

// The relay's socket is in non-blocking mode and each step is tried at once: only a step that
// would block waits for the reactor. An async operation that completes at once still resumes its
// coroutine through the scheduler, often on another thread, which costs more here than the step.
bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Waits until `socket` is readable; false when the wait failed (the socket was shut down or closed).
asio::awaitable<bool> wait_readable(ltcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(ltcp::socket::wait_read, relay_tuple);
  co_return !ec;
}

// A head as large as libcurl takes.
constexpr std::uint32_t kRelayHeadLimit = 100 * 1024;
// Bytes a piece of a body read through the parser holds at most.
constexpr std::size_t kRelayPiece = 256 * 1024;
// What the pipe between the two sockets is asked to hold; the system's default when refused.
constexpr int kRelayPipeSize = 1 << 20;
// Bytes waited for on the sidecar's socket before the relay is woken.
constexpr std::uint64_t kRelayWakeAt = 256 * 1024;

struct LoopbackTarget {
  ltcp::endpoint endpoint;
  std::string host;      // the Host header: the address's host and port as written
  std::string resource;  // path and query, exactly as written
};

std::optional<LoopbackTarget> loopback_target(std::string_view text) {
  const auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme() != "http" || url->has_userinfo() || url->has_fragment()) return std::nullopt;
  asio::ip::address address;
  if (url->host_type() == boost::urls::host_type::ipv4) {
    address = asio::ip::address_v4(url->host_ipv4_address().to_bytes());
  } else if (url->host_type() == boost::urls::host_type::ipv6) {
    address = asio::ip::address_v6(url->host_ipv6_address().to_bytes());
  } else {
    return std::nullopt;
  }
  if (!address.is_loopback()) return std::nullopt;
  std::uint16_t port = 80;
  if (url->has_port()) {
    port = url->port_number();
    if (port == 0) return std::nullopt;
  }
  LoopbackTarget target{{address, port}, std::string(url->encoded_host_and_port()), std::string(url->encoded_target())};
  if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");
  return target;
}

// Moves a body of known length from the sidecar's socket to the client's through a pipe, on a
// thread of its own that waits with poll(2): each wake-up goes straight to the thread that acts on
// it, where the server's shared io threads would hand every wait's completion to another thread.
// What came with the head is sent first. Ends at the body's end, when either socket fails (the
// client going away is seen while waiting for either side), or when stopped.
class SpliceThread final : public StoppableRelay {
 public:
  SpliceThread(int from, int to, std::uint64_t length, std::string first, std::shared_ptr<core::Wakeup> done)
      : from_(from), to_(to), length_(length), first_(std::move(first)), done_(std::move(done)) {}
  ~SpliceThread() override {
    stop();
    for (const int fd : {pipe_read_, pipe_write_, stop_fd_})
      if (fd >= 0) ::close(fd);
  }
  SpliceThread(const SpliceThread&) = delete;
  SpliceThread& operator=(const SpliceThread&) = delete;

  // False when the pipe, the stop signal or the thread could not be made; nothing was moved then.
  bool start() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    pipe_read_ = ends[0];
    pipe_write_ = ends[1];
    ::fcntl(pipe_write_, F_SETPIPE_SZ, kRelayPipeSize);  // the default size when refused
    const int size = ::fcntl(pipe_write_, F_GETPIPE_SZ);
    pipe_size_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return false;
    try {
      thread_ = std::thread([this] {
        run();
        done_->signal();
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void stop() override {
    std::lock_guard lock(stop_mu_);
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }

  // After the thread ended: the bytes written to the client, and whether the sidecar's side ended
  // before the body's length.
  std::uint64_t written() const { return written_; }
  bool cut() const { return cut_; }

 private:
  void run() {
    std::uint64_t unread = length_;
    std::size_t in_pipe = 0;
    std::size_t first_sent = 0;
    int wake_at = 1;
    // Off once a read took less than asked: what arrives next waits for the batched wake-up
    // instead of going out in small splices.
    bool read_more = true;
    while ((unread > 0 && !cut_) || in_pipe > 0 || first_sent < first_.size()) {
      bool moved = false;
      bool client_full = false;
      const std::size_t room = pipe_size_ - in_pipe;
      if (read_more && unread > 0 && !cut_ && room > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(unread, room));
        const ssize_t n = ::splice(from_, nullptr, pipe_write_, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          unread -= static_cast<std::uint64_t>(n);
          in_pipe += static_cast<std::size_t>(n);
          moved = true;
          read_more = static_cast<std::size_t>(n) == want;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          cut_ = true;
          moved = true;
        } else if (errno != EINTR) {
          read_more = false;
        }
      }
      const bool sending_first = first_sent < first_.size();
      if (sending_first || in_pipe > 0) {
        const unsigned more = unread > 0 && !cut_ ? SPLICE_F_MORE : 0u;
        const ssize_t n =
            sending_first
                ? ::send(to_, first_.data() + first_sent, first_.size() - first_sent, MSG_DONTWAIT | MSG_NOSIGNAL)
                : ::splice(pipe_read_, nullptr, to_, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
        if (n > 0) {
          if (sending_first)
            first_sent += static_cast<std::size_t>(n);
          else
            in_pipe -= static_cast<std::size_t>(n);
          written_ += static_cast<std::uint64_t>(n);
          moved = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          client_full = true;
        } else if (n == 0 || errno != EINTR) {
          return;  // the client's socket failed
        }
      }
      if (moved) continue;
      read_more = true;
      // Waits for room at the client when it is full, otherwise (the pipe is empty then) for the
      // sidecar: the pipe's room is not known exactly (a splice fills it by pages, not bytes), so
      // waiting for both could wake at once again and again while the client reads nothing. The
      // client closing or failing its socket ends the transfer whatever is awaited (as the
      // server's other streamed bodies treat a client's end of sending as its departure).
      const bool want_from = !client_full;
      if (want_from) {
        // Woken once a good share has arrived (or the rest, or the end), not for every segment.
        const int lowat = static_cast<int>(std::min<std::uint64_t>({unread, kRelayWakeAt, pipe_size_}));
        if (lowat != wake_at) {
          ::setsockopt(from_, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
          wake_at = lowat;
        }
      }
      pollfd fds[3] = {{stop_fd_, POLLIN, 0},
                       {to_, static_cast<short>(POLLRDHUP | (client_full ? POLLOUT : 0)), 0},
                       {want_from ? from_ : -1, POLLIN, 0}};
      const int ready = ::poll(fds, 3, -1);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;  // stopped
      if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0) return;  // the client has gone
    }
  }

  const int from_;
  const int to_;
  const std::uint64_t length_;
  const std::string first_;
  const std::shared_ptr<core::Wakeup> done_;
  int pipe_read_ = -1;
  int pipe_write_ = -1;
  std::size_t pipe_size_ = 0;
  int stop_fd_ = -1;
  std::uint64_t written_ = 0;
  bool cut_ = false;
  std::mutex stop_mu_;
  std::thread thread_;
};

// The body of an answer from a loopback sidecar, on the connection that brought its head.
class LoopbackBody final : public online::RemoteBodyStream {
 public:
  LoopbackBody(lbeast::tcp_stream stream, bool head_only) : stream_(std::move(stream)), head_only_(head_only) {}

  // Reads heads until one that is not an interim 1xx answer.
  asio::awaitable<online::RemoteResponse> read_head() {
    while (true) {
      parser_.emplace();
      parser_->header_limit(kRelayHeadLimit);
      parser_->body_limit(boost::none);
      if (head_only_) parser_->skip(true);
      auto& socket = stream_.socket();
      boost::system::error_code ec;
      while (true) {
        lhttp::read_header(socket, buffer_, *parser_, ec);
        if (!would_block(ec)) break;
        if (!co_await wait_readable(socket)) break;
      }
      if (ec) throw online::RemoteSendError(ec.message(), true);
      const auto& head = parser_->get();
      const unsigned status = head.result_int();
      if (status >= 100 && status <= 199 && status != 101) continue;
      online::RemoteResponse out;
      out.status = static_cast<int>(status);
      for (const auto& field : head) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (!parser_->is_done() && !parser_->chunked() && parser_->content_length())
        declared_ = *parser_->content_length();
      co_return out;
    }
  }

  ~LoopbackBody() override {
    if (moved_fd_ >= 0) ::close(moved_fd_);
  }

  void abandon() override {
    // Safe from any thread: the descriptor stays open until this object goes, and a wait on it ends.
    if (moved_fd_ >= 0)
      ::shutdown(moved_fd_, SHUT_RDWR);
    else if (stream_.socket().is_open())
      ::shutdown(stream_.socket().native_handle(), SHUT_RDWR);
  }

  asio::awaitable<std::optional<std::string>> next() override {
    taken_ = true;
    if (!parser_ || parser_->is_done()) co_return std::nullopt;
    // No larger than what is left of a body of known length: a small answer costs a small buffer.
    std::size_t size = kRelayPiece;
    if (const auto left = parser_->content_length_remaining(); left && *left > 0)
      size = static_cast<std::size_t>(std::min<std::uint64_t>(*left, size));
    std::string piece(size, '\0');
    auto& socket = stream_.socket();
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = piece.data();
      body.size = piece.size();
      boost::system::error_code ec;
      lhttp::read_some(socket, buffer_, *parser_, ec);
      if (ec == lhttp::error::need_buffer) ec = {};
      if (would_block(ec)) {
        if (piece.size() != body.size) {
          ec = {};  // what was parsed goes out first
        } else if (co_await wait_readable(socket)) {
          continue;
        } else {
          ec = asio::error::operation_aborted;
        }
      }
      if (ec) throw online::RemoteSendError(ec.message(), false);
      const std::size_t got = piece.size() - body.size;
      if (got > 0) {
        piece.resize(got);
        co_return piece;
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::uint64_t>> write_to(int fd, std::uint64_t limit,
                                                         WaitWritable /*wait_writable*/) override {
    if (taken_ || !declared_ || *declared_ == 0) co_return std::nullopt;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0))
      co_return std::nullopt;
    // The socket becomes the thread's: out of the shared loop's reactor, whose waits it would
    // otherwise wake as well. It goes back when no thread can be made.
    auto& upstream = stream_.socket();
    boost::system::error_code ec;
    const auto protocol = upstream.local_endpoint(ec).protocol();
    if (ec) co_return std::nullopt;
    const int from = upstream.release(ec);
    if (ec) co_return std::nullopt;
    moved_fd_ = from;
    auto give_back = [&] {
      moved_fd_ = -1;
      boost::system::error_code ignored;
      upstream.assign(protocol, from, ignored);
      if (ignored) ::close(from);
    };
    const int from_flags = ::fcntl(from, F_GETFL);
    if (from_flags < 0 || ((from_flags & O_NONBLOCK) == 0 && ::fcntl(from, F_SETFL, from_flags | O_NONBLOCK) != 0)) {
      give_back();
      co_return std::nullopt;
    }

    const std::uint64_t total = std::min(limit, *declared_);
    const auto data = buffer_.cdata();
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), total));
    const auto ex = co_await asio::this_coro::executor;
    // The wake-up's channel is made before the service that stops the thread, so that the service
    // is shut down first.
    auto done = std::make_shared<core::Wakeup>(ex);
    auto mover = std::make_shared<SpliceThread>(from, fd, total - first,
                                                std::string(static_cast<const char*>(data.data()), first), done);
    if (!mover->start()) {
      give_back();
      co_return std::nullopt;
    }
    taken_ = true;
    buffer_.consume(first);
    watch_relay(ex, mover);
    bool ended = false;
    try {
      co_await done->wait();
      ended = true;
    } catch (...) {
    }
    mover->stop();
    if (!ended) throw online::RemoteSendError("the relay was cancelled", false);
    if (mover->cut()) throw online::RemoteSendError("the answer ended before its announced length", false);
    co_return mover->written();
  }

 private:
  lbeast::tcp_stream stream_;
  lbeast::flat_buffer buffer_;
  std::optional<lhttp::response_parser<lhttp::buffer_body>> parser_;
  bool head_only_;
  std::optional<std::uint64_t> declared_;  // a plain Content-Length body not yet read
  bool taken_ = false;                     // the body has begun to be read
  std::atomic<int> moved_fd_{-1};          // the socket, once taken out of the io context
};

}  // namespace

bool is_loopback_http(std::string_view url) { return loopback_target(url).has_value(); }

asio::awaitable<online::RemoteStreamResponse> open_loopback_relay(const online::RemoteRequest& request,
                                                          std::chrono::milliseconds connect_timeout) {
  if (request.build_error) throw online::RemoteSendError(*request.build_error, true);
  const auto target = loopback_target(request.url);
  if (!target) throw online::RemoteSendError("Not a loopback address", true);
  if (request.body_source || !request.body.empty() || (request.method != "GET" && request.method != "HEAD"))
    throw online::RemoteSendError("Only GET and HEAD are relayed this way", true);
  std::string text = request.method + " " + target->resource + " HTTP/1.1\r\nHost: " + target->host + "\r\n";
  for (const auto& h : request.headers) {
    if (h.name.empty() || !core::is_header_value_text(h.name) || h.name.find(':') != std::string::npos ||
        !core::is_header_value_text(h.value))
      throw online::RemoteSendError("Invalid request header", true);
    text += h.name + ": " + h.value + "\r\n";
  }
  text += "\r\n";

  const auto ex = co_await asio::this_coro::executor;
  lbeast::tcp_stream stream(ex);
  auto& socket = stream.socket();
  boost::system::error_code ec;
  // Connected before the reactor sees the socket: an unconnected one reads as hung up, which would
  // wake the reactor's thread for nothing. A connection on loopback is usually made by the time
  // connect returns; otherwise it is waited for, up to the time-out.
  const int fd = ::socket(target->endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw online::RemoteSendError(std::strerror(errno), true);
  const int rc = ::connect(fd, target->endpoint.data(), static_cast<socklen_t>(target->endpoint.size()));
  const int connect_error = rc == 0 ? 0 : errno;
  socket.assign(target->endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw online::RemoteSendError(ec.message(), true);
  }
  socket.non_blocking(true, ec);
  if (ec) throw online::RemoteSendError(ec.message(), true);
  if (connect_error != 0 && connect_error != EINPROGRESS) throw online::RemoteSendError(std::strerror(connect_error), true);
  if (connect_error != 0) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) <= 0) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer limit(ex, connect_timeout);
      const auto first = co_await (socket.async_wait(ltcp::socket::wait_write, relay_tuple) ||
                                   limit.async_wait(relay_tuple));
      if (first.index() == 1) throw online::RemoteSendError("Connection timed out", true);
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) throw online::RemoteSendError(std::strerror(error), true);
  }
  socket.set_option(ltcp::no_delay(true), ec);
  // The request is small: it goes out whole at once unless the socket is full.
  const bool sent = co_await online::send_all_to(fd, text, [&socket]() -> asio::awaitable<bool> {
    auto [wec] = co_await socket.async_wait(ltcp::socket::wait_write, relay_tuple);
    co_return !wec;
  });
  if (!sent) throw online::RemoteSendError("The request could not be sent", true);

  auto body = std::make_unique<LoopbackBody>(std::move(stream), request.method == "HEAD");
  online::RemoteStreamResponse out;
  out.head = co_await body->read_head();
  out.body = std::move(body);
  co_return out;
}

}  // namespace tessara::server
