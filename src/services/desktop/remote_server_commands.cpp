/*
 * Asks a remote server whether it answers, verifies a handshake with it, and sets the target of
 * the remote proxy. The first two build a CallSpec, run perform on the blocking pool and turn the
 * resulting Exchange into a JSON reply, so a failed transfer is data for the caller and not an
 * exception. set_remote_proxy makes no request: it changes the shared target under the proxy's
 * lock, putting a new object in place so that earlier copies of the pointer stay as they were.
 */
#include "services/desktop/remote_server_commands.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/base64.h"
#include "core/debug_text.h"
#include "core/header_value.h"
#include "core/log.h"
#include "core/runtime.h"
#include "services/net/http_client.h"
#include "services/net/remote_proxy.h"

namespace tessara::services {

namespace {

constexpr const char* kCommandsTarget = "tessara_lib::commands";

// What one exchange with the remote server gave: an HTTP answer or the client's failure text.
struct Exchange {
  long status = 0;
  std::optional<std::string> failure;
  std::string body;
};

// Owns its strings because a copy of it travels with the job to the blocking pool, after the
// coroutine has suspended.
struct CallSpec {
  std::string url;
  bool post = false;
  std::string body;
  std::optional<std::string> authorization;
  bool verify_certificate = true;
  bool read_body = false;
};

bool has_http_scheme(std::string_view url) {
  auto starts = [url](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

std::size_t keep_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Stops the transfer at the first byte of the answer body: only the status is wanted.
std::size_t stop_at_body(char*, std::size_t, std::size_t, void*) { return 0; }

Exchange perform(const HttpClient& client, const CallSpec& spec) {
  Exchange out;
  // libcurl would guess a scheme for an address without one; such an address is no URL here.
  if (!has_http_scheme(spec.url)) {
    out.failure = fmt::format("builder error: relative URL without a base: {}", spec.url);
    return out;
  }
  // The header line is built from this text as it stands, so a value unfit for a header is refused
  // first.
  if (spec.authorization && !core::is_header_value_text(*spec.authorization)) {
    out.failure = "builder error: failed to parse header value";
    return out;
  }
  CurlEasy handle = client.make_handle();
  if (!handle) {
    out.failure = "builder error: cannot create an HTTP transfer";
    return out;
  }
  CURL* h = static_cast<CURL*>(handle.get());
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  if (spec.authorization) list = curl_slist_append(list, ("Authorization: " + *spec.authorization).c_str());
  if (spec.post) list = curl_slist_append(list, "Content-Type: application/json");
  // A header with no value removes libcurl's own, here the "Expect: 100-continue" it can add to a
  // POST and then wait on.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Credentials travel in these headers: no verbose output.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, spec.verify_certificate ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, spec.verify_certificate ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (spec.post) {
    // libcurl keeps this pointer and doesn't copy the body, so spec must stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, spec.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
  }
  if (spec.read_body) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &stop_at_body);
  }
  const CURLcode rc = curl_easy_perform(h);
  // stop_at_body ends a status-only transfer with CURLE_WRITE_ERROR, so that code counts as an
  // answer there. An answer without a body ends with CURLE_OK instead. With read_body a write
  // error stays a failure.
  const bool answered = rc == CURLE_OK || (!spec.read_body && rc == CURLE_WRITE_ERROR);
  if (!answered) {
    out.failure = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return out;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

std::shared_ptr<HttpClient> call_client(const RemoteCommandOptions& options) {
  // The only failure that rejects the call.
  return HttpClient::build({std::nullopt, options.total_timeout});
}

std::string status_text(long status) {
  const auto reason = core::reason_phrase(static_cast<std::uint16_t>(status));
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// Sorts the outcome into a failed transfer, an unreadable body, a 2xx answer or another status, in
// that order. The body is parsed before the status is looked at, so a 502 with an HTML page gives
// the decoding error and not the status.
core::OrderedJson handshake_reply(const Exchange& ex) {
  core::OrderedJson reply;
  reply["success"] = false;
  if (ex.failure) {
    reply["error"] = *ex.failure;
    return reply;
  }
  core::Json body;
  try {
    body = core::Json::parse(ex.body);
  } catch (const std::exception& e) {
    reply["error"] = fmt::format("error decoding response body: {}", e.what());
    return reply;
  }
  auto text_member = [&body](const char* name) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (ex.status >= 200 && ex.status <= 299) {
    // A body that is no object, or an empty one, leaves success false with no error text.
    if (!body.is_object() || body.empty()) return reply;
    const auto token = text_member("token");
    const auto success = body.find("success");
    // A boolean success decides; without one the token does. {"token":"abc"} gives true,
    // {"success":"yes"} gives false, and {"success":false,"token":"abc"} gives false with the
    // token still passed on.
    reply["success"] = success != body.end() && success->is_boolean() ? success->get<bool>() : token.has_value();
    if (token) reply["token"] = *token;
    if (auto id = text_member("serverId")) reply["serverId"] = *id;
    if (auto name = text_member("serverName")) reply["serverName"] = *name;
    return reply;
  }
  std::optional<std::string> error;
  // A detail member wins even when it is not text: {"detail":[],"error":"x"} gives the "HTTP" text
  // with the status, not "x".
  if (body.is_object() && body.contains("detail"))
    error = text_member("detail");
  else
    error = text_member("error");
  reply["error"] = error.value_or("HTTP " + status_text(ex.status));
  return reply;
}

}  // namespace

boost::asio::awaitable<core::OrderedJson> test_remote_server(std::string url, std::optional<std::string> username,
                                                             std::optional<std::string> password,
                                                             std::optional<std::string> token,
                                                             RemoteCommandOptions options) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  CallSpec spec;
  spec.url = url + "/api";
  // A token wins over a username and password, and a username without a password sends no header.
  if (token)
    spec.authorization = "Bearer " + *token;
  else if (username && password)
    spec.authorization = "Basic " + core::base64_encode_padded(*username + ":" + *password);
  // Without any credential the probe only asks whether something answers; with one, the server
  // must prove who it is before the credential is sent.
  spec.verify_certificate = username || password || token;
  std::shared_ptr<HttpClient> client = call_client(options);
  // The job holds its own copies of the client pointer and the spec, so both last as long as the
  // blocking work.
  auto job = [client, spec] { return perform(*client, spec); };
  const Exchange ex = co_await core::run_blocking(job);

  core::OrderedJson reply;
  // networkFailure tells an exchange that gave no answer from one in which the server answered and
  // refused.
  if (ex.failure) {
    reply["success"] = false;
    reply["error"] = *ex.failure;
    reply["networkFailure"] = true;
  } else if (ex.status == 401) {
    reply["success"] = false;
    reply["error"] = "Authentication required";
    reply["networkFailure"] = false;
  } else if (ex.status >= 200 && ex.status <= 299) {
    reply["success"] = true;
    reply["networkFailure"] = false;
  } else {
    reply["success"] = false;
    reply["error"] = "Server returned " + status_text(ex.status);
    reply["networkFailure"] = false;
  }
  co_return reply;
}

boost::asio::awaitable<core::OrderedJson> verify_remote_handshake(std::string url, std::string nonce,
                                                                  RemoteCommandOptions options) {
  CallSpec spec;
  spec.url = url + "/api/network/verify-handshake";
  spec.post = true;
  spec.body = core::Json{{"nonce", nonce}}.dump();
  spec.read_body = true;
  // The QR code pins no certificate, so the server's is checked the usual way.
  spec.verify_certificate = true;
  std::shared_ptr<HttpClient> client = call_client(options);
  auto job = [client, spec] { return perform(*client, spec); };
  const Exchange ex = co_await core::run_blocking(job);
  co_return handshake_reply(ex);
}

boost::asio::awaitable<void> set_remote_proxy(RemoteProxy& proxy, std::optional<std::string> url,
                                              std::optional<std::string> fallback_url,
                                              std::optional<std::string> token,
                                              std::optional<std::string> expected_url) {
  core::log::info(kCommandsTarget, "[Proxy] Setting remote proxy to: {} (fallback: {})", core::debug_text_option(url),
                  core::debug_text_option(fallback_url));
  // Held until the coroutine ends, so no other holder of this lock can change the target between
  // the comparison with expected_url and the replacement.
  auto guard = co_await proxy.lock().lock();
  auto& target = proxy.target();
  // Without expected_url the target is replaced outright, and a missing url clears it.
  if (!expected_url) {
    target = url ? std::make_shared<RemoteProxyTarget>(RemoteProxyTarget{*url, fallback_url, token}) : nullptr;
    co_return;
  }
  // With expected_url, url is ignored and only the fallback changes, provided address and token
  // still match. If the target has moved from A to B, a call expecting A changes nothing.
  if (target && target->url == *expected_url && target->token == token) {
    // A fresh value, so a request that copied the old one is not disturbed.
    auto updated = std::make_shared<RemoteProxyTarget>(*target);
    updated->fallback_url = fallback_url;
    target = std::move(updated);
  }
}

}  // namespace tessara::services
