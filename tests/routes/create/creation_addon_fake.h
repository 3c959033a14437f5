#pragma once
// A stand-in for the creation add-on on a free loopback port: every HTTP request and WebSocket
// handshake is recorded; HTTP requests are answered by a handler, WebSocket handshakes are accepted
// (messages echoed) or refused with a chosen status. One thread per connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessara::testing {

struct AddonExchange {
  std::string method;
  std::string target;
  // Header fields as received, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool websocket = false;

  std::optional<std::string> header(const std::string& lower_name) const;
};

struct AddonAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  std::string body = R"({"ok":true})";
};

class CreationAddonFake {
 public:
  using Handler = std::function<AddonAnswer(const AddonExchange&)>;

  explicit CreationAddonFake(Handler handler = {});
  ~CreationAddonFake();
  CreationAddonFake(const CreationAddonFake&) = delete;
  CreationAddonFake& operator=(const CreationAddonFake&) = delete;

  std::uint16_t port() const;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Every exchange so far, in arrival order.
  std::vector<AddonExchange> seen() const;
  std::size_t count() const;
  // Handshakes are refused with this status from now on (nullopt: accepted).
  void refuse_websocket(std::optional<int> status);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessara::testing
