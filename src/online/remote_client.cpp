/*
 * Sends HTTP requests through libcurl to a target accepted beforehand, and puts stored credentials
 * on requests. The blocking and the awaitable send share their steps: take a handle, configure it
 * together with a Transfer on the local frame, run it, and let finish turn the result code and
 * that Transfer into the answer or an error. They differ in who waits, and in the stall check that
 * the awaitable one adds for media.
 */
#include "online/remote_client.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include "core/app_error.h"
#include "core/header_value.h"
#include "online/curl_io.h"
#include "online/remote_transfer.h"

namespace tessara::online {

using detail::Clock;
using detail::configure;
using detail::finish;
using detail::iequals;
using detail::Transfer;

boost::asio::awaitable<std::optional<std::uint64_t>> RemoteBodyStream::write_to(int, std::uint64_t, WaitWritable) {
  co_return std::nullopt;
}

boost::asio::awaitable<bool> send_all_to(int fd, std::string_view data, const RemoteBodyStream::WaitWritable& wait) {
  while (!data.empty()) {
    // MSG_DONTWAIT makes a full socket report EAGAIN instead of blocking the thread, and
    // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE. EINTR matches no branch
    // below, so the same bytes are sent again.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await wait()) co_return false;
    } else if (n == 0 || errno != EINTR) {
      co_return false;
    }
  }
  co_return true;
}

std::optional<std::string> RemoteResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

RemoteClient::RemoteClient(RemoteClientSettings settings)
    : settings_(std::move(settings)),
      http_(services::HttpClient::build({settings_.connect_timeout, std::nullopt})) {}

std::shared_ptr<RemoteClient> build_remote_client(RemoteClientSettings settings) {
  try {
    return std::make_shared<RemoteClient>(std::move(settings));
  } catch (const std::runtime_error& e) {
    throw core::AppError::internal(e.what());
  }
}

std::shared_ptr<RemoteClient> addon_stream_client() {
  static std::mutex mu;
  static std::shared_ptr<RemoteClient> client;
  // Held over both the test and the creation, so two first callers cannot make two clients. If the
  // constructor throws, `client` stays empty and the next call tries again.
  std::lock_guard lock(mu);
  if (!client) {
    RemoteClientSettings settings;
    settings.connect_timeout = services::kHttpConnectTimeout;
    client = std::make_shared<RemoteClient>(std::move(settings));
  }
  return client;
}

RemoteResponse RemoteClient::send(const RemoteRequest& request, const AcceptedTarget& target, TransferKind kind,
                                  const BodySink& sink) const {
  services::CurlEasy handle = http_->make_handle();
  if (!handle) throw RemoteSendError("cannot create an HTTP transfer", true);
  CURL* h = static_cast<CURL*>(handle.get());
  Transfer t;
  configure(h, t, request, request.body, &target, kind, settings_, sink);
  const CURLcode rc = curl_easy_perform(h);
  return finish(h, rc, t);
}

boost::asio::awaitable<RemoteResponse> RemoteClient::send_async(const RemoteRequest& request,
                                                                const AcceptedTarget& target, TransferKind kind,
                                                                BodySink sink) const {
  // `request` and `target` are references, so the caller must keep both alive until this coroutine
  // ends; `sink` is a copy in its own frame.
  services::CurlEasy handle = http_->make_handle();
  if (!handle) throw RemoteSendError("cannot create an HTTP transfer", true);
  CURL* h = static_cast<CURL*>(handle.get());
  Transfer t;
  configure(h, t, request, request.body, &target, kind, settings_, sink);
  // The stall limit is checked a few times per period, so it is overrun by a quarter at most.
  std::optional<std::chrono::milliseconds> stall_check;
  // At 20000 ms the check runs every 5000 ms, so a stall is noticed by about 25000 ms. The floor
  // of 10 ms matters for limits below 40 ms: 20 / 4 would give 5. Documents get no check.
  if (kind == TransferKind::Media)
    stall_check = std::max(settings_.stall_timeout / 4, std::chrono::milliseconds(10));
  const CURLcode rc = co_await run_on_io(h, stall_check, [&t] {
    // Periodic check of the media stall limit between socket events.
    if (Clock::now() - t.last_move_at >= t.settings->stall_timeout) t.stalled = true;
    return t.stalled;
  });
  co_return finish(h, rc, t);
}

void remote_auth_headers(RemoteRequest& request, const std::optional<StoredCredential>& credential) {
  if (!credential) return;
  if (credential->auth_kind == "bearer") {
    // Never sent: a control byte would end the header line early. The send fails with this text,
    // which names the header and not its value.
    if (!core::is_header_value_text(credential->secret))
      request.build_error = "failed to parse header value: Authorization holds a control byte";
    else
      request.headers.push_back({"Authorization", "Bearer " + credential->secret, true});
    return;
  }
  if (credential->auth_kind == "api_key_header") {
    // Fails at once, unlike a bad bearer secret, which is noted in build_error and surfaces when
    // the request is sent.
    if (!core::is_header_value_text(credential->secret))
      throw core::AppError::bad_request("Credential contains invalid header bytes");
    request.headers.push_back({"x-api-key", credential->secret, true});
    return;
  }
  throw core::AppError::bad_request("Unsupported remote authentication kind");
}

}  // namespace tessara::online
