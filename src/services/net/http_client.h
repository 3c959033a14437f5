#pragma once
// The HTTP client shared by every handler and service that calls out: one set of settings (a
// 5-second connect time-out, no overall request time-out, no user agent of its own) and easy
// handles configured with them. Requests run on the blocking pool.
#include <chrono>
#include <memory>
#include <optional>

namespace tessara::services {

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct CurlEasyDeleter {
  void operator()(void* handle) const;
};
// A libcurl easy handle (CURL*).
using CurlEasy = std::unique_ptr<void, CurlEasyDeleter>;

class HttpClient {
 public:
  // Initialises libcurl once per process. Throws std::runtime_error when that fails.
  static std::shared_ptr<HttpClient> build(HttpClientOptions options);
  // The client with libcurl's own defaults (when build failed).
  static std::shared_ptr<HttpClient> with_defaults();

  const HttpClientOptions& options() const { return options_; }
  // A fresh easy handle carrying the client's settings; null when libcurl cannot make one.
  CurlEasy make_handle() const;

 private:
  explicit HttpClient(HttpClientOptions o) : options_(o) {}
  HttpClientOptions options_;
};

inline constexpr std::chrono::seconds kHttpConnectTimeout{5};

}  // namespace tessara::services
