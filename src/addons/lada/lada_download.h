#pragma once
// The network side of the restoration add-on: addresses that must be https, and an HTTP GET that
// watches the operation's cancellation flag while it waits, so a cancel takes effect within about
// half a second even while a server stays silent. Transfers run on the blocking pool in slices.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

namespace tessara::addons {

inline constexpr const char* kLadaCancelledText = "LADA installation was cancelled";

// "Invalid {label} URL: {parser text}" when the text is no absolute URL; "{label} URL must use
// HTTPS" when its scheme is not exactly "https" or it has no host.
std::variant<boost::urls::url, std::string> parse_https_url(std::string_view text, std::string_view label);

// The HTTP client of one restoration operation. A transfer may take as long as it needs while
// bytes keep coming; one that stays under `low_speed_limit` bytes/s for `low_speed_time` ends.
struct LadaHttpClient {
  std::optional<std::filesystem::path> ca_file;  // PEM of the trusted authorities; nullopt: the system's
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::seconds low_speed_time{60};
  long low_speed_limit = 1;
  long max_redirects = 10;  // over http and https
  std::chrono::milliseconds wait_slice{500};
};

struct LadaTransfer;

// One piece of a body, or its end.
struct LadaChunk {
  std::string bytes;
  bool end = false;
};

// What one bounded read of a body gave: bytes, the end of the body, nothing within the wait slice,
// or the client's error text.
struct LadaRead {
  enum class Kind { Data, End, Idle, Failed };
  Kind kind = Kind::Idle;
  std::size_t size = 0;
  std::string error;
};

// A response whose head has arrived; its body is read chunk by chunk. Dropping it abandons the
// transfer. At most one chunk is buffered at a time: the transfer pauses until it is taken.
class LadaResponse {
 public:
  explicit LadaResponse(std::shared_ptr<LadaTransfer> t);
  LadaResponse(LadaResponse&&) noexcept;
  LadaResponse& operator=(LadaResponse&&) noexcept;
  ~LadaResponse();

  int status() const;
  // The address after every redirect the client followed.
  const std::string& final_url() const;
  // The declared body length, when the response gave one.
  std::optional<std::uint64_t> content_length() const;

  // The next chunk, the end of the body, or a failure: "LADA installation was cancelled" when the
  // flag is set before a wait, "Failed to read {label}: {client text}" for a transfer error.
  boost::asio::awaitable<std::variant<LadaChunk, std::string>> next_chunk(const std::atomic<bool>& cancel,
                                                                          std::string_view label);

  // Blocking (run it on the blocking pool): waits at most one wait slice for body bytes, then
  // copies into `out` what has arrived, up to `max`, without waiting for more. Bytes held back
  // by the client are never lost between calls.
  LadaRead read_some(char* out, std::size_t max);

 private:
  std::shared_ptr<LadaTransfer> t_;
};

// Sends a GET and waits for the response head in slices, looking at `cancel` after each. Failures:
// "LADA installation was cancelled"; "Failed to download {label}: {client text}" for a transport
// error and for a 400-599 status ("HTTP status 404 Not Found").
boost::asio::awaitable<std::variant<LadaResponse, std::string>> send_cancellable(const LadaHttpClient& client,
                                                                                 std::string url,
                                                                                 const std::atomic<bool>& cancel,
                                                                                 std::string_view label);

}  // namespace tessara::addons
