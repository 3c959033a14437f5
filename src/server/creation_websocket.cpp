#include "server/creation_websocket.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "core/async_locks.h"
#include "core/sync.h"
#include "server/relay_thread.h"
#include "server/upgrade.h"

namespace tessara::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Upstream = std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The buffer the upstream connection masks outgoing frames in.
constexpr std::size_t kMaskBuffer = 64 * 1024;

// How long ending the relay waits for a peer's reply to its close frame.
constexpr auto kCloseWait = std::chrono::seconds(2);

std::string replace_first(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

bool has_token(const Request& req, std::string_view name, std::string_view token) {
  for (auto value : req.headers.all(name)) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view t = value.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (iequals(t, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Each relayed connection runs on an event loop of its own (RelayThread). On the shared io threads
// every read and write completion of a relayed message is handed to another thread (a wake-up of
// its own, several per 4 KiB frame), which costs more than moving the bytes. Both sockets belong to
// the relay's loop from the start: the upstream is dialled on it (its handshake driven from the
// request's strand) and the browser's socket moves over once upgraded.

// One candidate as the handshake needs it.
struct Dial {
  bool tls = false;
  std::string host;       // for resolution and the TLS server name
  std::string port;
  std::string authority;  // the Host header: host and port as written, no user-info
  std::string target;     // path and query
};

// nullopt: the URL cannot become a handshake request. A scheme other than ws/wss is a failed
// attempt instead, told apart by `scheme_ok`.
std::optional<Dial> dial_of(const std::string& url, bool& scheme_ok) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  const auto& u = *parsed;
  Dial d;
  const std::string scheme(u.scheme());
  scheme_ok = scheme == "ws" || scheme == "wss";
  d.tls = scheme == "wss";
  d.host = u.host_address();
  d.port = u.has_port() ? std::string(u.port()) : (d.tls ? "443" : "80");
  d.authority = std::string(u.encoded_host_and_port());
  d.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) d.target += "?" + std::string(u.encoded_query());
  return d;
}

struct Outcome {
  enum class Kind { Connected, Refused, Failed } kind = Kind::Failed;
  unsigned status = 0;
  Upstream upstream;
};

// The handshake request carries exactly the RFC 6455 headers and these.
template <class Ws>
void decorate(Ws& ws, const std::optional<std::string>& prefix, const std::optional<std::string>& authorization) {
  ws.set_option(websocket::stream_base::decorator([prefix, authorization](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (prefix) req.set("x-bhz-studio-prefix", *prefix);
    if (authorization) req.set(http::field::authorization, *authorization);
  }));
  ws.read_message_max(kUpstreamMessageLimit);
  // As the client side this end masks what it sends, through a buffer of this size: each buffer
  // is one write to the socket (the default of 4 KiB makes a 200 KB frame fifty of them).
  ws.write_buffer_bytes(kMaskBuffer);
  // A message goes on as one frame: cut at the buffer's size, every frame costs the reader a
  // header read and a wake-up of its own.
  ws.auto_fragment(false);
}

// Resolution, TCP, TLS and the handshake of one candidate within `limit`. Runs on the request's
// strand, as the timer does, so the deadline never races the attempt.
asio::awaitable<Outcome> attempt(const Dial& dial, const std::optional<std::string>& prefix,
                                 const std::optional<std::string>& authorization,
                                 const CreationWebSocketOptions& options, const asio::any_io_executor& home) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    tcp::resolver resolver;
    asio::steady_timer timer;
    beast::tcp_stream* stream = nullptr;
    bool expired = false;
    bool settled = false;
    explicit Shared(const asio::any_io_executor& e) : resolver(e), timer(e) {}
  };
  auto shared = std::make_shared<Shared>(ex);
  shared->timer.expires_after(options.connect_timeout);
  shared->timer.async_wait([shared](boost::system::error_code ec) {
    if (ec || shared->settled) return;
    shared->expired = true;
    shared->resolver.cancel();
    if (shared->stream) {
      boost::system::error_code ignored;
      shared->stream->socket().close(ignored);
    }
  });
  struct Settle {
    std::shared_ptr<Shared> s;
    ~Settle() {
      s->settled = true;
      s->stream = nullptr;
      s->timer.cancel();
    }
  } settle{shared};

  Outcome out;
  auto [rec, endpoints] = co_await shared->resolver.async_resolve(dial.host, dial.port, tuple_awaitable);
  if (rec || shared->expired) co_return out;

  websocket::response_type answer;
  boost::system::error_code ec;
  if (dial.tls) {
    // The stream keeps what it needs of the context (OpenSSL counts its references).
    ssl::context ctx(ssl::context::tls_client);
    if (options.ca_file.empty())
      ctx.set_default_verify_paths(ec);
    else
      ctx.load_verify_file(options.ca_file.string(), ec);
    if (ec) co_return out;
    auto ws = std::make_unique<TlsWs>(home, ctx);
    ws->next_layer().set_verify_mode(ssl::verify_peer);
    ws->next_layer().set_verify_callback(ssl::host_name_verification(dial.host));
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    shared->stream = &tcp_layer;
    std::tie(ec, std::ignore) = co_await tcp_layer.async_connect(endpoints, tuple_awaitable);
    if (ec || shared->expired) co_return out;
    // Frames are relayed as they come: without this the tail of each frame waits for the peer's
    // delayed acknowledgement (tens of milliseconds per frame).
    tcp_layer.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), dial.host.c_str())) co_return out;
    std::tie(ec) = co_await ws->next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (ec || shared->expired) co_return out;
    decorate(*ws, prefix, authorization);
    std::tie(ec) = co_await ws->async_handshake(answer, dial.authority, dial.target, tuple_awaitable);
    if (!ec && !shared->expired) {
      out.kind = Outcome::Kind::Connected;
      out.upstream = std::move(ws);
    }
  } else {
    auto ws = std::make_unique<PlainWs>(home);
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    shared->stream = &tcp_layer;
    std::tie(ec, std::ignore) = co_await tcp_layer.async_connect(endpoints, tuple_awaitable);
    if (ec || shared->expired) co_return out;
    // Frames are relayed as they come: without this the tail of each frame waits for the peer's
    // delayed acknowledgement (tens of milliseconds per frame).
    tcp_layer.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    decorate(*ws, prefix, authorization);
    std::tie(ec) = co_await ws->async_handshake(answer, dial.authority, dial.target, tuple_awaitable);
    if (!ec && !shared->expired) {
      out.kind = Outcome::Kind::Connected;
      out.upstream = std::move(ws);
    }
  }
  if (out.kind != Outcome::Kind::Connected && ec == websocket::error::upgrade_declined && !shared->expired &&
      answer.result_int() != 101) {
    out.kind = Outcome::Kind::Refused;
    out.status = answer.result_int();
  }
  co_return out;
}

// ---- the relay ----

// What goes out to one side: messages and forwarded pings and pongs, one write at a time. A ping or
// pong seen while a message was read goes out before that message.
struct Outbox {
  core::AsyncMutex writing;
  std::deque<std::pair<websocket::frame_type, websocket::ping_data>> controls;
};

// Both sides of one relayed connection; everything runs on its relay thread.
template <class Up>
struct Relay {
  websocket::stream<beast::tcp_stream> browser;
  std::unique_ptr<Up> upstream;
  Outbox to_browser, to_upstream;
  bool ended = false;

  Relay(beast::tcp_stream&& s, std::unique_ptr<Up> up) : browser(std::move(s)), upstream(std::move(up)) {}
};

template <class Up>
asio::awaitable<void> end_relay(std::shared_ptr<Relay<Up>> r) {
  if (r->ended) co_return;
  r->ended = true;
  const websocket::stream_base::timeout wait{kCloseWait, websocket::stream_base::none(), false};
  // Close frames carry no status: the browser sees 1005 whatever the upstream said, and back.
  if (r->upstream->is_open()) {
    r->upstream->set_option(wait);
    co_await r->upstream->async_close(websocket::close_reason{}, tuple_awaitable);
  }
  if (r->browser.is_open()) {
    r->browser.set_option(wait);
    co_await r->browser.async_close(websocket::close_reason{}, tuple_awaitable);
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(*r->upstream).socket().close(ignored);
  beast::get_lowest_layer(r->browser).socket().close(ignored);
}

// Sends the pings and pongs queued for `to`; the caller holds its outbox's lock.
template <class To>
asio::awaitable<boost::system::error_code> send_controls(Outbox& box, To& to) {
  while (!box.controls.empty()) {
    const auto [kind, data] = box.controls.front();
    box.controls.pop_front();
    boost::system::error_code ec;
    if (kind == websocket::frame_type::ping)
      std::tie(ec) = co_await to.async_ping(data, tuple_awaitable);
    else
      std::tie(ec) = co_await to.async_pong(data, tuple_awaitable);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// Queues a ping or pong the reading side saw for the other side and sends it as soon as nothing
// else is being written there.
template <class Up, class To>
void forward_control(std::shared_ptr<Relay<Up>> r, To& to, Outbox& box, websocket::frame_type kind,
                     beast::string_view payload) {
  if (kind == websocket::frame_type::close) return;
  box.controls.emplace_back(kind, websocket::ping_data(payload.begin(), payload.end()));
  auto job = [r, &to, &box]() -> asio::awaitable<void> {
    auto guard = co_await box.writing.lock();
    if (r->ended) co_return;
    const auto ec = co_await send_controls(box, to);
    guard.release();
    if (ec) co_await end_relay(r);
  };
  asio::co_spawn(r->browser.get_executor(), job, asio::detached);
}

// Reads messages from `from` and writes each to `to`, until either side fails or closes.
template <class Up, class From, class To>
asio::awaitable<void> copy_messages(std::shared_ptr<Relay<Up>> r, From& from, To& to, Outbox& box) {
  beast::flat_buffer buffer;
  while (!r->ended) {
    auto [rec, n] = co_await from.async_read(buffer, tuple_awaitable);
    if (rec || r->ended) break;
    auto guard = co_await box.writing.lock();
    if (r->ended) break;
    if (co_await send_controls(box, to)) break;
    to.text(from.got_text());
    auto [wec, wn] = co_await to.async_write(buffer.data(), tuple_awaitable);
    guard.release();
    buffer.consume(buffer.size());
    if (wec) break;
  }
  co_await end_relay(r);
}

template <class Up>
asio::awaitable<void> relay(beast::tcp_stream browser, websocket::request_type upgrade, std::unique_ptr<Up> upstream) {
  auto r = std::make_shared<Relay<Up>>(std::move(browser), std::move(upstream));
  r->browser.read_message_max(kBrowserMessageLimit);
  // Whole messages as one frame and one gathered write: by default the server side cuts them
  // into 4 KiB frames, one write each (fifty for a 200 KB preview image).
  r->browser.auto_fragment(false);
  r->browser.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  auto [aec] = co_await r->browser.async_accept(upgrade, tuple_awaitable);
  if (aec) co_return;  // the upstream goes with `r`, without a close frame
  beast::get_lowest_layer(r->browser).expires_never();
  beast::get_lowest_layer(*r->upstream).expires_never();
  r->browser.control_callback([weak = std::weak_ptr(r)](websocket::frame_type kind, beast::string_view payload) {
    if (auto rr = weak.lock()) forward_control(rr, *rr->upstream, rr->to_upstream, kind, payload);
  });
  r->upstream->control_callback([weak = std::weak_ptr(r)](websocket::frame_type kind, beast::string_view payload) {
    if (auto rr = weak.lock()) forward_control(rr, rr->browser, rr->to_browser, kind, payload);
  });
  auto ex = co_await asio::this_coro::executor;
  auto up_to_browser = copy_messages(r, *r->upstream, r->browser, r->to_browser);
  asio::co_spawn(ex, std::move(up_to_browser), asio::detached);
  co_await copy_messages(r, r->browser, *r->upstream, r->to_upstream);
  // Both loops end once the sockets are closed; the callbacks hold the relay only weakly.
  r->browser.control_callback();
  r->upstream->control_callback();
}

// A relay thread for a connection served on `ex`, and what its relay's end is told with.
struct RelayHome {
  std::shared_ptr<core::Wakeup> ended;
  std::shared_ptr<RelayThread> thread;
};

RelayHome start_relay_thread(const asio::any_io_executor& ex) {
  RelayHome home;
  home.ended = std::make_shared<core::Wakeup>(ex);  // the loop's channel service first
  home.thread = std::make_shared<RelayThread>();
  watch_relay(ex, home.thread);
  return home;
}

// What the 101 answer hands to the upgraded connection. The upstream goes before its thread.
struct Connected {
  RelayHome home;
  Upstream upstream;
};

// Moves the browser's socket to the relay thread and runs the relay there until it ends.
asio::awaitable<void> relay_on_own_thread(UpgradedConnection& conn, std::shared_ptr<Connected> connected) {
  const auto home = connected->home.thread->executor();
  boost::system::error_code ec;
  tcp::socket socket = conn.stream.release_socket();
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return;
  const auto native = socket.release(ec);
  if (ec) co_return;
  tcp::socket moved(home);
  moved.assign(local.protocol(), native, ec);
  if (ec) {
    ::close(native);
    co_return;
  }
  auto signal = [ended = connected->home.ended](std::exception_ptr) { ended->signal(); };
  beast::tcp_stream browser(std::move(moved));
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&connected->upstream))
    asio::co_spawn(home, relay(std::move(browser), std::move(conn.request), std::move(*plain)), signal);
  else
    asio::co_spawn(home,
                   relay(std::move(browser), std::move(conn.request),
                         std::move(std::get<std::unique_ptr<TlsWs>>(connected->upstream))),
                   signal);
  co_await connected->home.ended->wait();
}

}  // namespace

bool is_websocket_upgrade(const Request& req) {
  return req.method == "GET" && req.version == 11 && has_token(req, "Connection", "upgrade") &&
         has_token(req, "Upgrade", "websocket");
}

asio::awaitable<Response> connect_creation_websocket(const Request& upgrade, std::vector<std::string> candidates,
                                                     std::optional<std::string> prefix,
                                                     std::optional<std::string> token,
                                                     const CreationWebSocketOptions& options) {
  (void)upgrade;
  if (candidates.empty()) co_return empty_response(502);
  std::optional<std::string> authorization;
  RelayHome home;
  for (const auto& candidate : candidates) {
    const std::string url = replace_first(replace_first(candidate, "https://", "wss://"), "http://", "ws://");
    bool scheme_ok = false;
    const auto dial = dial_of(url, scheme_ok);
    if (!dial) co_return empty_response(502);
    if (prefix && !is_header_value_text(*prefix)) co_return empty_response(400);
    if (token) {
      authorization = "Bearer " + *token;
      if (!is_header_value_text(*authorization)) co_return empty_response(502);
    }
    if (!scheme_ok) continue;
    if (!home.thread) home = start_relay_thread(co_await asio::this_coro::executor);
    Outcome outcome = co_await attempt(*dial, prefix, authorization, options, home.thread->executor());
    // The attempt resumed this coroutine from inside the completion of an operation on the relay
    // thread's sockets, which lets go of that thread's loop only once it returns: leave it first,
    // as the thread may be stopped below.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (outcome.kind == Outcome::Kind::Refused) co_return empty_response(outcome.status);
    if (outcome.kind != Outcome::Kind::Connected) continue;

    Response res(101);
    // Held until the connection switches; dropped with the handler when it never does.
    auto held = std::make_shared<Connected>(Connected{std::move(home), std::move(outcome.upstream)});
    res.upgrade = std::make_shared<UpgradeHandler>(
        [held](UpgradedConnection& conn) -> asio::awaitable<void> { co_await relay_on_own_thread(conn, held); });
    co_return res;
  }
  co_return text_response(502, "Creation connection unavailable");
}

}  // namespace tessara::server
