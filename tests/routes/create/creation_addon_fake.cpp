/*
 * Acts as a small HTTP and WebSocket server on loopback that records each request it reads, then
 * sends the handler's answer or echoes WebSocket messages. One thread accepts connections and
 * hands each to a thread of its own, which uses blocking calls. The mutex guards the records,
 * descriptors, threads and refusal status that these threads share with the test. Destruction has
 * to wake and join all of them before the shared state goes away.
 */
#include "creation_addon_fake.h"

#include <sys/socket.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tessara::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Names are stored in lower case, so the argument must be too; the first match wins.
std::optional<std::string> AddonExchange::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

struct CreationAddonFake::Impl {
  // Called from connection threads without the mutex held, so it must do its own locking.
  Handler handler;
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which port() reads back.
  tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread accept_thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::vector<AddonExchange> seen;
  std::optional<int> refuse;

  void accept_loop() {
    while (true) {
      tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      // The destructor's wake-up connection is accepted without an error, so the flag must be
      // checked as well.
      if (stop || ec) return;
      std::lock_guard lock(mu);
      // Noted before the socket moves into its thread, so the destructor can still shut it down.
      fds.push_back(s.native_handle());
      threads.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket s) {
    // Kept across requests, because a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u * 1024 * 1024);
      parser.header_limit(1024 * 1024);
      http::read(s, buffer, parser, ec);
      if (ec) return;
      auto req = parser.release();
      AddonExchange ex;
      ex.method = std::string(req.method_string());
      ex.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ex.headers.emplace_back(std::move(name), std::string(f.value()));
      }
      ex.websocket = websocket::is_upgrade(req);
      if (!ex.websocket) ex.body = std::move(req.body());
      std::optional<int> refuse_now;
      {
        std::lock_guard lock(mu);
        // Recorded before the reply is sent, so a test that has its response will find the request
        // in seen().
        seen.push_back(ex);
        refuse_now = refuse;
      }
      if (ex.websocket) {
        if (refuse_now) {
          http::response<http::string_body> res{static_cast<http::status>(*refuse_now), 11};
          res.body() = R"({"detail":"refused"})";
          res.prepare_payload();
          http::write(s, res, ec);
          return;
        }
        return echo(std::move(s), req);
      }
      AddonAnswer answer = handler ? handler(ex) : AddonAnswer{};
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      for (const auto& [n, v] : answer.headers) res.insert(n, v);
      res.body() = std::move(answer.body);
      // A HEAD reply announces the body's length without sending it: a 5-byte body gives
      // Content-Length 5 and nothing after the header.
      if (ex.method == "HEAD") {
        res.content_length(res.body().size());
        http::response_serializer<http::string_body> sr{res};
        sr.split(true);
        http::write_header(s, sr, ec);
      } else {
        res.prepare_payload();
        http::write(s, res, ec);
      }
      if (ec || !req.keep_alive()) return;
    }
  }

  void echo(tcp::socket s, const http::request<http::string_body>& req) {
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.read_message_max(64 * 1024 * 1024);
    boost::system::error_code ec;
    ws.accept(req, ec);
    while (!ec) {
      // A fresh buffer for each message; with a shared one, "ab" then "cd" would echo "abcd" the
      // second time.
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec) break;
      // Sends text back as text and binary as binary.
      ws.text(ws.got_text());
      ws.write(msg.data(), ec);
    }
  }
};

CreationAddonFake::CreationAddonFake(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

CreationAddonFake::~CreationAddonFake() {
  impl_->stop = true;
  {
    // Wakes the blocking accept.
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(impl_->acceptor.local_endpoint(), ec);
  }
  // Once this thread has ended, no further descriptors or threads can be added.
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Makes blocked reads return, so the connection threads can finish.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(impl_->threads);
  }
  // Joined without the mutex, since a connection thread may still need it to record a request.
  for (auto& t : threads) t.join();
}

std::uint16_t CreationAddonFake::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<AddonExchange> CreationAddonFake::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t CreationAddonFake::count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

// Affects upgrades handled from now on, not open ones; nullopt restores the echo.
void CreationAddonFake::refuse_websocket(std::optional<int> status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = status;
}

}  // namespace tessara::testing
