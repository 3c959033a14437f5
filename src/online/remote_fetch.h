#pragma once
// The two roads by which anything is read from a remote source: JSON documents and media files.
// Both follow redirects themselves, so every hop passes the address policy again and connects only
// where the policy looked, and both send the source's stored credential only to the source's own
// origin (again after a redirect back to it). Only http and https are ever followed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "core/json.h"
#include "online/remote_client.h"
#include "online/security.h"
#include "online/sources.h"

namespace tessara::online {

inline constexpr std::size_t kMaxRemoteJsonBytes = 8388608;          // 8 MiB, inclusive
inline constexpr std::uint64_t kMaxRemoteAssetBytes = 2147483648ull;  // 2 GiB, inclusive
inline constexpr int kMaxRemoteRequests = 4;                          // the first and 3 redirects

// Production defaults; tests lower the limits and inject the resolver and the client settings.
struct RemoteFetchOptions {
  RemoteClientSettings client;
  Resolver resolver;  // empty: the system's
  std::size_t max_json_bytes = kMaxRemoteJsonBytes;
  std::uint64_t max_asset_bytes = kMaxRemoteAssetBytes;
};

struct RemoteJson {
  core::Json value;
  std::optional<std::string> etag;  // only when every byte is visible ASCII or tab
};

// Same scheme, host and effective port (an absent port is the scheme's default: 80 for http, 443
// for https; a scheme without a default has none). Scheme and host compare without letter case.
bool same_origin(boost::urls::url_view a, boost::urls::url_view b);

// GET of a JSON document of the source. Errors: the address policy's; the credential's; 400
// "Invalid source URL"; 503 "Remote source request failed: {}", "Remote redirect omitted
// Location", "Remote redirect was invalid", "Remote source exceeded redirect limit", "Remote source
// returned {code reason}", "Remote response exceeded size limit", the client's text for a failed
// body, "Remote source returned invalid JSON".
boost::asio::awaitable<RemoteJson> fetch_remote_json(boost::urls::url url, RemoteSource source,
                                                     std::filesystem::path data_dir, RemoteFetchOptions options);
// With the production options. (A plain function: GCC 12 mishandles default arguments of coroutines.)
boost::asio::awaitable<RemoteJson> fetch_remote_json(boost::urls::url url, RemoteSource source,
                                                     std::filesystem::path data_dir);

// GET of a media file of the source, returned as soon as its head has arrived with the body unread.
// A range value is forwarded (on every hop) only when it is visible ASCII or tab and starts with
// "bytes=". Errors: 400 "Invalid remote asset URL", "Invalid source URL"; the policy's and the
// credential's; 503 with the client's own text for a failed send, "Remote redirect omitted
// Location", "Remote redirect was invalid", "Remote media exceeded redirect limit", "Remote media
// exceeds size limit" (declared length), "Remote media returned {code reason}". A body cut off later
// surfaces from the stream as RemoteSendError.
boost::asio::awaitable<RemoteStreamResponse> fetch_remote_asset(std::filesystem::path data_dir, RemoteSource source,
                                                                std::string asset_url, std::optional<std::string> range,
                                                                RemoteFetchOptions options);
boost::asio::awaitable<RemoteStreamResponse> fetch_remote_asset(std::filesystem::path data_dir, RemoteSource source,
                                                                std::string asset_url, std::optional<std::string> range);

}  // namespace tessara::online
