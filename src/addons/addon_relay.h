#pragma once
// One request relayed to a running add-on's sidecar through the shared HTTP client, its answer read
// whole, with a failure before the answer's head told apart from one while its body was read.
// Blocking: callers run it on the blocking pool.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::services {
class HttpClient;
}

namespace tessara::addons {

struct RelayCall {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "name: value" lines
  std::string body;
  // A limit on the whole request; none: only the client's connect time-out applies.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

struct RelayAnswer {
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
  std::string body;
  // The transfer failed before the head of the final answer arrived, or while its body was read
  // (`status` is then the final answer's).
  std::optional<std::string> reach_error;
  std::optional<std::string> read_error;
};

RelayAnswer relay_to_addon(const services::HttpClient& client, const RelayCall& call);

}  // namespace tessara::addons
