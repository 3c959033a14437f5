#pragma once
// The one HTTP client of remote sources. Every request goes to a target the address policy
// accepted and connects to those addresses only: the name is pinned to them for the request and
// every socket the client opens is checked against them. The client speaks http and https only,
// never follows a redirect, sends its own user agent and never writes verbose output (headers
// carry secrets). Limits are constructor parameters with the production values as defaults.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "online/credentials.h"
#include "online/security.h"
#include "services/net/http_client.h"

namespace tessara::online {

inline constexpr std::string_view kRemoteUserAgent = "BrindleHub/2.1.0";

struct RemoteHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // a secret: never logged, never in an error text
};

// A request body produced while it is sent, of a length known before the first byte. read() fills
// up to `n` bytes and returns how many (0 only at the end); an exception it throws stops the
// transfer before anything more is sent and leaves send with that exception. rewind() starts
// over when the transfer has to send the body again.
class RemoteBodySource {
 public:
  virtual ~RemoteBodySource() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::size_t read(char* buffer, std::size_t n) = 0;
  virtual void rewind() = 0;
};

// One request as it is being built.
struct RemoteRequest {
  std::string method = "GET";
  std::string url;
  std::vector<RemoteHeader> headers;
  std::string body;
  // Sent in place of `body` (POST), read on the sending thread.
  std::shared_ptr<RemoteBodySource> body_source;
  // Answer bytes kept at most; a longer answer ends the transfer and comes back with an empty
  // body and `body_over_limit` (plain send without a sink only).
  std::optional<std::size_t> body_limit;
  // A header the client cannot send: the send fails with this text, before connecting.
  std::optional<std::string> build_error;
};

struct RemoteResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                         // empty when a sink took the body
  bool body_over_limit = false;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// The body of an answer that is still on the wire, read piece by piece. The transfer waits while
// the reader is behind by more than a small buffer; dropping the reader ends the transfer.
class RemoteBodyStream {
 public:
  virtual ~RemoteBodyStream() = default;
  // The next piece; nullopt at the end. Throws RemoteSendError when the transfer fails.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Ends the transfer from any thread, as dropping the reader does, while a next() may be waiting:
  // that wait then ends soon, with what was already received or the transfer's failure.
  virtual void abandon() = 0;

  // Awaited when the socket takes no more bytes; false: it never will (the peer has gone).
  using WaitWritable = std::function<boost::asio::awaitable<bool>()>;
  // Writes the rest of the body, at most `limit` bytes, to the connected socket `fd` from the
  // transfer's own callback: no piece is handed over to the reader. `wait_writable` runs on the
  // caller's executor; nothing else may write to `fd` until this returns, and nothing is written
  // to it afterwards. Returns the bytes written (short of `limit` when the body ended early).
  // Throws RemoteSendError when the transfer fails or runs past `limit`. nullopt: not supported,
  // nothing was read; use next().
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> write_to(int fd, std::uint64_t limit,
                                                                        WaitWritable wait_writable);
};

// Sends all of `data` to the non-blocking socket `fd`, awaiting `wait` whenever it is full; false
// when the socket failed or its peer left.
boost::asio::awaitable<bool> send_all_to(int fd, std::string_view data, const RemoteBodyStream::WaitWritable& wait);

// An answer whose head has arrived (`head.body` stays empty) and whose body is `body`.
struct RemoteStreamResponse {
  RemoteResponse head;
  std::unique_ptr<RemoteBodyStream> body;
};

// JSON documents are cut at the whole-request limit; media transfers have none but fail when no
// byte moves in either direction for the stall limit.
enum class TransferKind { Document, Media };


// A send that did not complete. `before_status` tells a failure before the status line (connect,
// TLS, time limit) from one while the body was read.
class RemoteSendError : public std::runtime_error {
 public:
  RemoteSendError(std::string text, bool before_status) : std::runtime_error(std::move(text)), before_status_(before_status) {}
  bool before_status() const { return before_status_; }

 private:
  bool before_status_;
};

struct RemoteClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds document_timeout{20000};
  std::chrono::milliseconds stall_timeout{20000};
  // PEM bundle of trusted authorities; empty: the system's bundle.
  std::filesystem::path ca_file;
  // Relays only (open_relay_async): the proxy the environment names (http_proxy, HTTPS_PROXY,
  // ALL_PROXY, with NO_PROXY) is used, as the shared client uses it, for a server the user chose
  // himself that his network may only reach through it. Off: every connection is direct.
  bool system_proxy = false;
  // Tests only: a pinned (address, port) reached at another one, so a public-looking address can
  // stand for a loopback fixture. Production leaves it empty.
  std::map<std::pair<IpAddress, std::uint16_t>, std::pair<IpAddress, std::uint16_t>> connect_map;
};

// How a relay treats the address it is given and the redirects of the answer.
struct RelayOptions {
  // Off: a redirect is the answer, passed back like any other.
  bool follow_redirects = true;
  // On: the path goes out exactly as written, "." and ".." segments included, so that a caller's
  // path cannot climb above the prefix the relay put in front of it.
  bool path_as_is = false;
};

class RemoteClient {
 public:
  explicit RemoteClient(RemoteClientSettings settings);
  const RemoteClientSettings& settings() const { return settings_; }

  // Receives the body piece by piece. An exception it throws stops the transfer and leaves send.
  using BodySink = std::function<void(std::string_view piece)>;

  // Sends `request` to `target` (the policy's answer for the request's URL) and waits for the
  // whole answer. Blocking: run it on the blocking pool. Throws RemoteSendError.
  RemoteResponse send(const RemoteRequest& request, const AcceptedTarget& target, TransferKind kind,
                      const BodySink& sink = {}) const;
  // The same driven by the caller's io context: no thread waits for the transfer, so a long
  // media stream holds nothing of the blocking pool. The sink runs on an io thread and must not
  // block.
  boost::asio::awaitable<RemoteResponse> send_async(const RemoteRequest& request, const AcceptedTarget& target,
                                                    TransferKind kind, BodySink sink = {}) const;
  // Sends on the caller's io context and returns once the head has arrived. Throws
  // RemoteSendError (before_status) when no head comes.
  boost::asio::awaitable<RemoteStreamResponse> open_async(const RemoteRequest& request, const AcceptedTarget& target,
                                                          TransferKind kind) const;
  // The same for a relay to a server the user chose himself (the desktop's remote server), not a
  // source the policy judged: no user agent and no Accept, Content-Type or Expect of the client's
  // own, redirects followed (at most 10), no time limit once connected (the reader paces the
  // body). `body` is sent as it is, also by a second attempt, without a copy.
  boost::asio::awaitable<RemoteStreamResponse> open_relay_async(const RemoteRequest& request,
                                                                std::shared_ptr<const std::string> body,
                                                                RelayOptions options = {}) const;

 private:
  RemoteClientSettings settings_;
  std::shared_ptr<const services::HttpClient> http_;
};

// Internal error with the HTTP library's own message when the client cannot be made.
std::shared_ptr<RemoteClient> build_remote_client(RemoteClientSettings settings = {});

// The process's one client for streams from the local add-ons (open_relay_async): the shared
// client's connect time-out and nothing else, read on the io context so that no stream holds a
// thread of the blocking pool. Made on first use.
std::shared_ptr<RemoteClient> addon_stream_client();

// Puts the credential on the request: "Authorization: Bearer {}" (sensitive; a secret that is not
// a valid header value makes the send fail) or "x-api-key". BadRequest "Credential contains
// invalid header bytes" for an API key holding a control byte other than tab, "Unsupported remote
// authentication kind" for another kind; both before anything is sent.
void remote_auth_headers(RemoteRequest& request, const std::optional<StoredCredential>& credential);

}  // namespace tessara::online
