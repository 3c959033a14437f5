/*
 * Sets libcurl up once per process and hands out easy handles that carry the client's time-outs.
 * build reports a failed setup by throwing; with_defaults does not attempt it, so there a failure
 * shows only as a null handle from make_handle.
 */
#include "services/net/http_client.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

namespace tessara::services {

void CurlEasyDeleter::operator()(void* handle) const { curl_easy_cleanup(static_cast<CURL*>(handle)); }

namespace {

CURLcode global_init() {
  // The first caller's result is kept: a failed setup is not retried, and later calls get the same
  // code.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::build(HttpClientOptions options) {
  if (CURLcode rc = global_init(); rc != CURLE_OK)
    throw std::runtime_error(std::string("cannot initialise the HTTP client: ") + curl_easy_strerror(rc));
  return std::shared_ptr<HttpClient>(new HttpClient(options));
}

std::shared_ptr<HttpClient> HttpClient::with_defaults() { return std::shared_ptr<HttpClient>(new HttpClient({})); }

CurlEasy HttpClient::make_handle() const {
  if (global_init() != CURLE_OK) return nullptr;
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  // Signals are not for libcurl's resolver time-outs in a threaded program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An unset time-out leaves libcurl's own default in force.
  if (options_.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
  if (options_.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  return CurlEasy(h);
}

}  // namespace tessara::services
