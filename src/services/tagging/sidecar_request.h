#pragma once
// One JSON POST to a local add-on sidecar, the body read whole: as the tag and age_detect tasks send
// it (a fresh HTTP client per call with one total time-out) or through a client the caller holds.
// Blocking: callers run it on the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::services {

class HttpClient;

// The base URL without its trailing "/" characters, then `path` ("/predict").
std::string sidecar_endpoint(std::string_view base_url, std::string_view path);

struct SidecarReply {
  std::uint16_t status = 0;
  std::string body;  // the bytes as received
};

struct SidecarPost {
  // Set when the client could not be built; nothing was sent.
  std::optional<std::string> client_error;
  // Set when the request was not sent, refused or timed out.
  std::optional<std::string> transfer_error;
  SidecarReply reply;
};

// An answer larger than this ends the transfer as failed rather than filling memory.
inline constexpr std::size_t kSidecarReplyLimit = 32u << 20;

SidecarPost post_sidecar_json(const std::string& url, const std::string& json_body, std::chrono::milliseconds timeout);
// The same POST through a client the caller holds (its time-outs apply).
SidecarPost post_sidecar_json(const HttpClient& client, const std::string& url, const std::string& json_body);
// A POST of `json_body`, or a GET when it is null.
SidecarPost send_sidecar_request(const HttpClient& client, const std::string& url, const std::string* json_body);

// 200 to 299.
bool is_success_status(std::uint16_t status);

}  // namespace tessara::services
