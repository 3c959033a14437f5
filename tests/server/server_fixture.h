#pragma once
// The real listener on a free loopback port, and a small blocking HTTP/1.1 client (Beast).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "server/listener.h"

namespace tessara::server::testing {

namespace asio = boost::asio;

// Runs serve_http with `config` (port 0 unless set) on its own runtime and waits until it listens.
// `configure` changes the rest of the server's configuration last (its test seams).
class TestServer {
 public:
  explicit TestServer(RouterConfig router, std::function<PeerAddress(const PeerAddress&)> peer_override = {},
                      ConnectionOptions connection = {}, std::uint16_t port = 0,
                      const std::function<void(ServerConfig&)>& configure = {});
  ~TestServer();
  std::uint16_t port() const { return port_; }
  core::Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<core::Runtime> runtime_;
  std::atomic<std::uint16_t> port_{0};
};

struct ClientResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int version = 11;
  bool keep_alive = true;

  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// One connection; requests are sent one after another on it (keep-alive).
class HttpClient {
 public:
  // `from`: the loopback address to connect from (127.0.0.x), so that a peer override can tell
  // clients apart.
  explicit HttpClient(std::uint16_t port, const char* from = nullptr);
  ~HttpClient();
  ClientResponse request(std::string method, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});
  ClientResponse get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request("GET", std::move(target), std::move(headers));
  }
  // Local port of the connection (to tell whether it was reused).
  std::uint16_t local_port() const;
  // Sends raw bytes and reads one response.
  void send_raw(const std::string& bytes);
  ClientResponse read_response(bool head = false);
  // Reads until the server closes: bytes after the last response (an upgraded connection's).
  std::string read_to_end();
  // True when the server has closed the connection (reads EOF).
  bool server_closed();
  asio::ip::tcp::socket& socket() { return *socket_; }

 private:
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::string buffer_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
ClientResponse fetch(std::uint16_t port, std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

// A config whose data dir is `data_dir` and that adds `extra` to the main router.
RouterConfig config_with(const std::filesystem::path& data_dir, std::function<void(Router&)> extra = {});

// A peer override for tests: connections from 127.0.0.2 and 127.0.0.3 (connect from them with
// HttpClient's `from`) carry the LAN addresses kLanPeer and kOtherLanPeer, the rest their own.
inline constexpr const char* kLanPeer = "192.168.1.50";
inline constexpr const char* kOtherLanPeer = "192.168.1.51";
PeerAddress lan_peers(const PeerAddress& real);

// Descriptors open in this process.
std::size_t open_descriptors();
// Resident memory of this process, in bytes.
std::size_t resident_bytes();

// Waits until `pred` is true; returns its last value. The bound only turns a hang into a failure.
bool wait_until(const std::function<bool()>& pred, int max_ms = 120000);

}  // namespace tessara::server::testing
