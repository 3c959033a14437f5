/*
 * Reads JSON documents and media files from a remote source, walking redirects hop by hop. Each
 * hop's URL goes through validate_source_url first, and the request then goes to the target
 * accepted for exactly that URL. The credential is loaded once per fetch and offered again at each
 * hop, where send_hop decides by origin whether to attach it. A 3xx answer yields the next URL
 * through redirect_target, and any other status outside 2xx ends the walk with an error. Documents
 * are read and parsed here, while media is handed back with its body unread.
 */
#include "online/remote_fetch.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <boost/url/parse.hpp>

#include "core/app_error.h"
#include "core/runtime.h"
#include "online/credentials.h"

namespace tessara::online {
namespace {

namespace urls = boost::urls;
using core::AppError;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7f can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint16_t> effective_port(urls::url_view u) {
  if (u.has_port() && !u.port().empty()) return u.port_number();
  const std::string scheme = lower(u.scheme());
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Visible ASCII or tab only: what a header value may hold to be used.
bool plain_header_value(std::string_view v) {
  // An empty value passes, so a caller that cannot use one has to test for it, as
  // fetch_remote_asset does for the range.
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// The declared body size; a number too large for 64 bits counts as the largest.
std::optional<std::uint64_t> declared_length(const RemoteResponse& head) {
  const auto length = head.header("Content-Length");
  if (!length) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
  // Reporting the largest number lets a size limit refuse the answer; nullopt would make it look
  // as if no length had been declared.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  // std::from_chars skips no blanks and takes no plus sign, so " 5" and "+5" fail here, and the
  // end test refuses "12abc".
  if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  return value;
}

AppError unavailable(std::string text) { return AppError::service_unavailable(std::move(text)); }

// Where a redirect points, resolved against the URL that answered it.
urls::url redirect_target(const RemoteResponse& head, const urls::url& current) {
  const auto location = head.header("Location");
  if (!location || !plain_header_value(*location)) throw unavailable("Remote redirect omitted Location");
  auto ref = urls::parse_uri_reference(*location);
  urls::url next;
  if (!ref || !urls::resolve(current, *ref, next)) throw unavailable("Remote redirect was invalid");
  // Never leave the two protocols the policy and the client know.
  const std::string scheme = lower(next.scheme());
  if (scheme != "http" && scheme != "https") throw unavailable("Remote redirect was invalid");
  return next;
}

boost::asio::awaitable<std::optional<StoredCredential>> credential_of(const std::filesystem::path& data_dir,
                                                                      const std::string& source_id) {
  // Capturing by reference works because this coroutine stays suspended, with its caller's
  // arguments alive, until the job is done.
  auto job = [&data_dir, &source_id] { return load_source_credential(data_dir, source_id); };
  co_return co_await core::run_blocking(job);
}

urls::url parse_base(const std::string& base) {
  auto parsed = urls::parse_uri(base);
  if (!parsed) throw AppError::bad_request("Invalid source URL");
  return urls::url(*parsed);
}

// One request of a walk: a client of its own, the credential only on the source's origin.
boost::asio::awaitable<RemoteStreamResponse> send_hop(const urls::url& current, const AcceptedTarget& target,
                                                      const std::optional<StoredCredential>& credential,
                                                      const urls::url& base, const std::optional<std::string>& range,
                                                      TransferKind kind, const RemoteFetchOptions& options) {
  // This reference to the client is gone once the function returns, while the body may still be
  // unread, so the returned stream must not count on it.
  auto client = build_remote_client(options.client);
  RemoteRequest request;
  request.url = std::string(current.buffer());
  if (range) request.headers.push_back({"Range", *range});
  remote_auth_headers(request, same_origin(current, base) ? credential : std::nullopt);
  co_return co_await client->open_async(request, target, kind);
}

// A document hop: a send that fails before its answer is the source's request failure.
boost::asio::awaitable<RemoteStreamResponse> send_document_hop(const urls::url& current, const AcceptedTarget& target,
                                                               const std::optional<StoredCredential>& credential,
                                                               const urls::url& base, const RemoteFetchOptions& options) {
  try {
    // Awaited inside the try block, since the exception is raised while the hop runs; handing the
    // awaitable on would let it pass the handler. Policy and credential errors are of another type
    // and go through unchanged.
    co_return co_await send_hop(current, target, credential, base, std::nullopt, TransferKind::Document, options);
  } catch (const RemoteSendError& e) {
    throw unavailable(std::string("Remote source request failed: ") + e.what());
  }
}

// The body of a 2xx document answer, within `limit` bytes, parsed.
boost::asio::awaitable<RemoteJson> read_json_document(RemoteStreamResponse response, std::size_t limit) {
  RemoteJson out;
  // An unusable ETag is dropped and does not fail the document.
  if (auto etag = response.head.header("ETag"); etag && plain_header_value(*etag)) out.etag = std::move(*etag);
  std::string body;
  // One allocation of the declared size (within the limit) instead of repeated growth.
  if (auto declared = declared_length(response.head); declared && *declared <= limit)
    body.reserve(static_cast<std::size_t>(*declared));
  while (true) {
    std::optional<std::string> piece;
    try {
      piece = co_await response.body->next();
    } catch (const RemoteSendError& e) {
      throw unavailable(e.what());
    }
    if (!piece) break;
    // Tested before appending, so the body never grows past the limit. With a limit of 10 and 8
    // bytes held, a piece of 2 fits and a piece of 3 fails.
    if (body.size() + piece->size() > limit) throw unavailable("Remote response exceeded size limit");
    body += *piece;
  }
  auto value = core::parse_lenient(body);
  if (!value) throw unavailable("Remote source returned invalid JSON");
  out.value = std::move(*value);
  co_return out;
}

}  // namespace

bool same_origin(urls::url_view a, urls::url_view b) {
  return lower(a.scheme()) == lower(b.scheme()) && a.has_authority() == b.has_authority() &&
         lower(a.host()) == lower(b.host()) && effective_port(a) == effective_port(b);
}

boost::asio::awaitable<RemoteJson> fetch_remote_json(urls::url url, RemoteSource source, std::filesystem::path data_dir,
                                                     RemoteFetchOptions options) {
  AcceptedTarget target = co_await validate_source_url(url, source.allow_local_network, options.resolver);
  const std::optional<StoredCredential> credential = co_await credential_of(data_dir, source.source_id);
  const urls::url base = parse_base(source.normalized_base_url);
  urls::url current = std::move(url);
  // `target` must belong to `current` whenever the loop starts again, so the redirect branch
  // replaces both. A fourth redirect still has its URL validated before the loop runs out.
  for (int attempt = 0; attempt < kMaxRemoteRequests; ++attempt) {
    RemoteStreamResponse response =
        co_await send_document_hop(current, target, credential, base, options);
    const int status = response.head.status;
    // The whole 3xx range counts as a redirect, so a 304 without a Location ends in
    // redirect_target's error.
    if (status >= 300 && status <= 399) {
      urls::url next = redirect_target(response.head, current);
      target = co_await validate_source_url(next, source.allow_local_network, options.resolver);
      current = std::move(next);
      continue;
    }
    if (status < 200 || status > 299)
      throw unavailable("Remote source returned " + core::status_line_text(static_cast<std::uint16_t>(status)));
    co_return co_await read_json_document(std::move(response), options.max_json_bytes);
  }
  throw unavailable("Remote source exceeded redirect limit");
}

boost::asio::awaitable<RemoteStreamResponse> fetch_remote_asset(std::filesystem::path data_dir, RemoteSource source,
                                                                std::string asset_url, std::optional<std::string> range,
                                                                RemoteFetchOptions options) {
  auto parsed = urls::parse_uri(asset_url);
  if (!parsed) throw AppError::bad_request("Invalid remote asset URL");
  urls::url current(*parsed);
  const urls::url base = parse_base(source.normalized_base_url);
  const std::optional<StoredCredential> credential = co_await credential_of(data_dir, source.source_id);
  // A range that does not qualify is dropped without an error, and the whole file is requested.
  // The prefix is matched exactly: "bytes=0-99" is kept, "Bytes=0-99" is not.
  if (range && (range->empty() || !plain_header_value(*range) || range->rfind("bytes=", 0) != 0)) range.reset();
  for (int hops = 0;; ++hops) {
    // Tested before the policy check, so a fifth URL is not even looked up.
    if (hops >= kMaxRemoteRequests) throw unavailable("Remote media exceeded redirect limit");
    const AcceptedTarget target = co_await validate_source_url(current, source.allow_local_network, options.resolver);
    RemoteStreamResponse response;
    // Covers the sending alone; a failure while the caller reads the body later is not translated
    // here.
    try {
      response = co_await send_hop(current, target, credential, base, range, TransferKind::Media, options);
    } catch (const RemoteSendError& e) {
      throw unavailable(e.what());
    }
    const int status = response.head.status;
    if (status >= 300 && status <= 399) {
      current = redirect_target(response.head, current);
      continue;
    }
    if (status < 200 || status > 299)
      throw unavailable("Remote media returned " + core::status_line_text(static_cast<std::uint16_t>(status)));
    // For a range answer this is the length of the part sent, not of the whole file.
    if (auto declared = declared_length(response.head); declared && *declared > options.max_asset_bytes)
      throw unavailable("Remote media exceeds size limit");
    co_return response;
  }
}

// No coroutine itself: the arguments and the temporary options are passed by value into the frame
// of the coroutine it returns, so nothing dangles after the return.
boost::asio::awaitable<RemoteJson> fetch_remote_json(urls::url url, RemoteSource source, std::filesystem::path data_dir) {
  return fetch_remote_json(std::move(url), std::move(source), std::move(data_dir), RemoteFetchOptions{});
}

boost::asio::awaitable<RemoteStreamResponse> fetch_remote_asset(std::filesystem::path data_dir, RemoteSource source,
                                                                std::string asset_url, std::optional<std::string> range) {
  return fetch_remote_asset(std::move(data_dir), std::move(source), std::move(asset_url), std::move(range),
                            RemoteFetchOptions{});
}

}  // namespace tessara::online
