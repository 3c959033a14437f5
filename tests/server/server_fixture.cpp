/*
 * Runs the server inside the test process on its own runtime and talks to it through blocking
 * loopback sockets. Construction returns only after the readiness flag is set, and clients connect
 * to the port reported by the listener. Each client keeps one connection and one read buffer, so
 * bytes received beyond a response remain for the next read. The remaining helpers map loopback
 * addresses to LAN peers, measure process resources and poll for conditions.
 */
#include "server_fixture.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tessara::server::testing {

namespace beast = boost::beast;
namespace http = beast::http;

TestServer::TestServer(RouterConfig router, std::function<PeerAddress(const PeerAddress&)> peer_override,
                       ConnectionOptions connection, std::uint16_t port,
                       const std::function<void(ServerConfig&)>& configure)
    : runtime_(std::make_unique<core::Runtime>(2)) {
  ServerConfig cfg;
  cfg.port = port;
  cfg.connection = connection;
  cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
  cfg.router = std::move(router);
  cfg.peer_override = std::move(peer_override);
  // Port 0 lets the system choose, so the real port is known only from this callback. It writes
  // through `this` from the server's side, hence the atomic member.
  cfg.on_listening = [this](std::uint16_t p) { port_ = p; };
  if (configure) configure(cfg);
  // Copied after configure, which may have replaced the flag, and before cfg is moved away.
  auto ready = cfg.server_ready;
  spawn_serve_http(runtime_->executor(), std::move(cfg));
  if (!wait_until([&] { return ready->load(); })) throw std::runtime_error("test server did not start");
}

// Stops the runtime while port_ still exists; members are destroyed in reverse order, port_ before
// runtime_.
TestServer::~TestServer() { runtime_->stop(); }

// Returns the first match when a field is repeated; header_count tells whether there are more.
std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t ClientResponse::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) ++n;
  return n;
}

struct HttpClient::Impl {
  beast::flat_buffer buffer;
};

HttpClient::HttpClient(std::uint16_t port, const char* from) : impl_(std::make_unique<Impl>()) {
  socket_ = std::make_unique<asio::ip::tcp::socket>(io_);
  if (from) {
    socket_->open(asio::ip::tcp::v4());
    // Binding needs an open socket, and port 0 leaves the choice of local port to the system.
    socket_->bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(from), 0));
  }
  socket_->connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

HttpClient::~HttpClient() = default;

std::uint16_t HttpClient::local_port() const { return socket_->local_endpoint().port(); }

ClientResponse HttpClient::request(std::string method, std::string target,
                                   std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host = has_host || iequals(k, "Host");
  // The default is added only when the caller gave no Host, because insert below appends and would
  // send a second one.
  if (!has_host) req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.insert(k, v);
  // An empty POST or PUT still gets "Content-Length: 0". Other requests without a body skip this
  // step, so framing headers passed by the caller go out unchanged.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  http::write(*socket_, req);
  return read_response(method == "HEAD");
}

void HttpClient::send_raw(const std::string& bytes) { asio::write(*socket_, asio::buffer(bytes)); }

ClientResponse HttpClient::read_response(bool head) {
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  // A HEAD response may announce a length but carries no body; without skip the read would wait
  // for bytes that never come.
  p.skip(head);
  http::read(*socket_, impl_->buffer, p);
  auto& res = p.get();
  ClientResponse out;
  out.status = res.result_int();
  out.version = res.version();
  out.keep_alive = res.keep_alive();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

std::string HttpClient::read_to_end() {
  // Bytes already read past the last response come first; then the socket is read until any error,
  // end of stream included.
  std::string out = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) {
    auto n = socket_->read_some(asio::buffer(buf), ec);
    out.append(buf, n);
  }
  return out;
}

bool HttpClient::server_closed() {
  // Unread bytes count as not closed. Otherwise the call blocks until the server sends or closes,
  // and a byte that arrives is consumed.
  if (impl_->buffer.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  socket_->read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

PeerAddress lan_peers(const PeerAddress& real) {
  const auto ip = real.ip.to_string();
  if (ip == "127.0.0.2") return PeerAddress{asio::ip::make_address(kLanPeer), real.port};
  if (ip == "127.0.0.3") return PeerAddress{asio::ip::make_address(kOtherLanPeer), real.port};
  return real;
}

// The count includes the descriptor that the iteration itself opens, so compare two results
// instead of relying on one.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  // The first two fields of statm are total and resident size in pages: 1000 resident pages of
  // 4096 bytes give 4096000.
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

ClientResponse fetch(std::uint16_t port, std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  HttpClient c(port);
  return c.request(std::move(method), std::move(target), std::move(headers), std::move(body));
}

RouterConfig config_with(const std::filesystem::path& data_dir, std::function<void(Router&)> extra) {
  RouterConfig cfg;
  cfg.data_dir = data_dir;
  // An empty function is left out, since calling it would throw std::bad_function_call.
  if (extra) cfg.main_routes.push_back(std::move(extra));
  return cfg;
}

bool wait_until(const std::function<bool()>& pred, int max_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and makes max_ms 0 test once.
  return pred();
}

}  // namespace tessara::server::testing
