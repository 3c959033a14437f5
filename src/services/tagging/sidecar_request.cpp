/*
 * Sends one blocking request to a sidecar through libcurl and reports the outcome as a value. The
 * overload taking a time-out builds a client and passes it to the second, which ends in
 * send_sidecar_request, where the transfer happens. A caller must look at client_error and
 * transfer_error before trusting the reply; an HTTP error status sets neither.
 */
#include "services/tagging/sidecar_request.h"

#include <curl/curl.h>

#include <exception>
#include <memory>

#include "services/net/http_client.h"

namespace tessara::services {

// Avoids a doubled slash: "base//" with "/predict" gives "base/predict". The path must bring its
// own leading slash.
std::string sidecar_endpoint(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out += path;
  return out;
}

bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

namespace {

struct Sink {
  std::string* body;
};

// libcurl may call this many times per answer. The size is tested before appending, so the body
// never exceeds the limit, and one of exactly 33554432 bytes still passes.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  // Returning less than was handed over makes libcurl stop with a write error.
  if (sink->body->size() + bytes > kSidecarReplyLimit) return 0;
  sink->body->append(data, bytes);
  return bytes;
}

}  // namespace

SidecarPost post_sidecar_json(const std::string& url, const std::string& json_body, std::chrono::milliseconds timeout) {
  std::shared_ptr<HttpClient> client;
  try {
    // A failed build is turned into client_error here, so callers need no separate catch for it.
    client = HttpClient::build({std::nullopt, timeout});
  } catch (const std::exception& e) {
    SidecarPost out;
    out.client_error = e.what();
    return out;
  }
  return post_sidecar_json(*client, url, json_body);
}

SidecarPost post_sidecar_json(const HttpClient& client, const std::string& url, const std::string& json_body) {
  return send_sidecar_request(client, url, &json_body);
}

SidecarPost send_sidecar_request(const HttpClient& client, const std::string& url, const std::string* json_body) {
  SidecarPost out;
  CurlEasy handle = client.make_handle();
  if (!handle) {
    out.client_error = "libcurl could not create a transfer handle";
    return out;
  }
  CURL* h = static_cast<CURL*>(handle.get());
  // Zeroed so that an empty first character shows libcurl left no detail, in which case the
  // generic text for the code is used.
  char error_buffer[CURL_ERROR_SIZE] = {};
  // libcurl does not copy the header list, so it has to live until the transfer is over; the
  // unique_ptr then frees it on each return path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  Sink sink{&out.reply.body};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The sidecars listen on loopback: a proxy from the environment must not stand in between.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (json_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The pointer is kept, not the text, so json_body must stay unchanged during the transfer. The
    // explicit size below spares libcurl from measuring it with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    // The write callback refuses data only at the size limit, so this code is reported as an
    // oversized answer.
    if (rc == CURLE_WRITE_ERROR) text = "answer larger than " + std::to_string(kSidecarReplyLimit) + " bytes";
    out.transfer_error = std::move(text);
    // The status is still 0 here, but the body may hold the part received before the failure.
    return out;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.reply.status = static_cast<std::uint16_t>(status);
  return out;
}

}  // namespace tessara::services
