#pragma once
// A minimal HTTP/2 client with prior knowledge (nghttp2) for the listener tests: the curl of this
// system does not reuse prior-knowledge connections, and several streams on one connection, held
// uploads and stream resets need the frames themselves.
#include <nghttp2/nghttp2.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "server_fixture.h"

namespace tessara::server::testing {

class H2Client {
 public:
  // `from`: the loopback address to connect from (see lan_peers); `initial_window`: the stream
  // window it announces (0: the server can send no answer's DATA).
  explicit H2Client(std::uint16_t port, const char* from = nullptr, std::uint32_t initial_window = 65535)
      : socket_(io_) {
    if (from) {
      socket_.open(asio::ip::tcp::v4());
      socket_.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(from), 0));
    }
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Without it Nagle's delay meets the server's delayed acknowledgements on every window.
    socket_.set_option(asio::ip::tcp::no_delay(true));
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, initial_window == 65535 ? 0 : 1);
    // A larger window opens the connection's as wide.
    if (initial_window > 65535)
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(initial_window));
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  struct Answer {
    std::string status;
    std::map<std::string, std::string> headers;  // names in lower case, as sent
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // of RST_STREAM
  };

  std::int32_t submit_get(const std::string& path) { return submit("GET", path, nullptr); }

  // A request whose body is `body` (kept alive by the caller), or whose body never comes when
  // `stall` is set; `extra` header fields follow the usual ones.
  std::int32_t submit(const std::string& method, const std::string& path, const std::string* body,
                      bool stall = false, const std::string& content_type = "application/json",
                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path",
                             kType = "content-type";
    std::string scheme = "http", authority = "127.0.0.1";
    std::vector<nghttp2_nv> hdrs = {nv(kMethod, method), nv(kScheme, scheme), nv(kAuthority, authority),
                                    nv(kPath, path)};
    if (body || stall) hdrs.push_back(nv(kType, content_type));
    for (const auto& [n, v] : extra) hdrs.push_back(nv(n, v));
    std::int32_t id;
    if (body || stall) {
      auto upload = std::make_unique<Upload>(Upload{body, 0, stall});
      nghttp2_data_provider prd;
      prd.source.ptr = upload.get();
      prd.read_callback = read_upload;
      id = nghttp2_submit_request(session_, nullptr, hdrs.data(), hdrs.size(), &prd, nullptr);
      uploads_.push_back(std::move(upload));
    } else {
      id = nghttp2_submit_request(session_, nullptr, hdrs.data(), hdrs.size(), nullptr, nullptr);
    }
    answers_[id];
    return id;
  }

  // Reads until the server closes the connection; false if it sends a response frame first.
  bool wait_closed() {
    char buf[16384];
    boost::system::error_code ec;
    while (true) {
      std::size_t got = socket_.read_some(asio::buffer(buf), ec);
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), got) < 0) return false;
    }
  }

  // Runs the session until every submitted stream has closed.
  void run() {
    char buf[16384];
    while (!all_closed()) {
      const std::uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) asio::write(socket_, asio::buffer(data, n));
      std::size_t got = socket_.read_some(asio::buffer(buf));
      ASSERT_GE(nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), got), 0);
    }
  }

  // Exchanges frames until `done` holds (true) or `max_ms` have passed (false). For streams that
  // stay open, which run() would wait for.
  bool run_until(const std::function<bool()>& done, int max_ms = 120000) {
    char buf[16384];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (true) {
      const std::uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) asio::write(socket_, asio::buffer(data, n));
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      boost::system::error_code ec;
      const std::size_t got = socket_.read_some(asio::buffer(buf), ec);
      if (ec) return done();
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), got) < 0) return false;
    }
  }
  // Sends what the session has queued, reading nothing (a peer that stops reading).
  void send_only() {
    const std::uint8_t* data;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) asio::write(socket_, asio::buffer(data, n));
  }
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }
  // Whether the server has ended the connection, without waiting: what has arrived is taken in.
  bool server_closed() {
    char buf[16384];
    for (pollfd p{socket_.native_handle(), POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
      boost::system::error_code ec;
      const std::size_t got = socket_.read_some(asio::buffer(buf), ec);
      if (ec || nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), got) < 0) return true;
    }
    return false;
  }
  // Ends stream `id` from this side (RST_STREAM CANCEL), sent by the next exchange.
  void cancel(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // Announces a new stream window (SETTINGS_INITIAL_WINDOW_SIZE), which moves the window of every
  // open stream by the difference: a client that kept it shut opens it. Sent by the next exchange.
  void set_stream_window(std::uint32_t size) {
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, size};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  }

  // Streams whose answer's head has arrived.
  std::size_t answered() const {
    return static_cast<std::size_t>(
        std::count_if(answers_.begin(), answers_.end(), [](const auto& a) { return !a.second.status.empty(); }));
  }
  // Streams closed with RST_STREAM `error`.
  std::size_t closed_with(std::uint32_t error) const {
    return static_cast<std::size_t>(std::count_if(answers_.begin(), answers_.end(), [&](const auto& a) {
      return a.second.closed && a.second.status.empty() && a.second.error == error;
    }));
  }

  std::map<std::int32_t, Answer> answers_;

 private:
  bool all_closed() const {
    for (const auto& [id, a] : answers_)
      if (!a.closed) return false;
    return true;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t nl,
                       const std::uint8_t* value, std::size_t vl, std::uint8_t, void* u) {
    auto& a = static_cast<H2Client*>(u)->answers_[f->hd.stream_id];
    const std::string_view n(reinterpret_cast<const char*>(name), nl);
    const std::string v(reinterpret_cast<const char*>(value), vl);
    if (n == ":status") {
      a.status = v;
    } else {
      a.headers[std::string(n)] = v;
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t n, void* u) {
    static_cast<H2Client*>(u)->answers_[id].body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* u) {
    auto& a = static_cast<H2Client*>(u)->answers_[id];
    a.closed = true;
    a.error = error;
    return 0;
  }

  struct Upload {
    const std::string* body;
    std::size_t sent;
    bool stall;
  };
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* up = static_cast<Upload*>(source->ptr);
    if (up->stall) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(length, up->body->size() - up->sent);
    std::memcpy(buf, up->body->data() + up->sent, n);
    up->sent += n;
    if (up->sent == up->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  std::vector<std::unique_ptr<Upload>> uploads_;

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
};

}  // namespace tessara::server::testing
