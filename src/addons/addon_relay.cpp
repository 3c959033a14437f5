/*
 * Performs one HTTP request with libcurl and sorts a failed transfer into not reached or broken
 * off. relay_to_addon sets up a handle from the shared client and blocks in curl_easy_perform,
 * which calls on_header for each header line and on_relay_body for each piece of body. Both write
 * through one Transfer on relay_to_addon's stack, and its head_done flag decides afterwards which
 * error field gets the text.
 */
#include "addons/addon_relay.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "services/net/http_client.h"

namespace tessara::addons {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The back also loses CR and LF, so the bare line end that closes a head trims to an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Watches the heads libcurl reports (interim and redirect answers included) to tell a failure
// before the final answer's head from one while its body is read.
struct Transfer {
  RelayAnswer* out;
  long status = 0;
  bool location = false;
  bool head_done = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  std::string_view line(data, bytes);
  // libcurl passes the heads of successive answers in turn, so a status line clears what the
  // previous head left: after a 302 with text/html and a 200 with image/png, only image/png stays.
  if (line.starts_with("HTTP/")) {
    t->head_done = false;
    t->location = false;
    t->status = 0;
    t->out->content_type.reset();
    t->out->content_disposition.reset();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      // "HTTP/1.1 404 Not Found" yields "404", built up as 4, 40, 404.
      for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : v;
      t->status = v;
    }
    return bytes;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    const bool interim = t->status < 200;
    // A 302 with Location gets followed, so failing to connect to its target still counts as not
    // reached; a 304 without Location is final.
    const bool followed = t->status >= 300 && t->status <= 399 && t->location;
    if (!interim && !followed) t->head_done = true;
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "location")) t->location = true;
  // Within one head the first of repeated lines wins.
  if (iequals(name, "content-type") && !t->out->content_type) t->out->content_type = std::string(value);
  if (iequals(name, "content-disposition") && !t->out->content_disposition)
    t->out->content_disposition = std::string(value);
  return bytes;
}

std::size_t on_relay_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->out->body.append(data, size * n);
  return size * n;
}

}  // namespace

RelayAnswer relay_to_addon(const services::HttpClient& client, const RelayCall& call) {
  RelayAnswer out;
  services::CurlEasy handle = client.make_handle();
  if (!handle) {
    out.reach_error = "libcurl could not create a transfer handle";
    return out;
  }
  CURL* h = static_cast<CURL*>(handle.get());
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const auto& line : call.headers) list = curl_slist_append(list, line.c_str());
  // libcurl keeps only the pointer to the list, so the list has to live until the transfer ends.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  Transfer transfer{&out};

  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // The sidecars listen on loopback: a proxy from the environment must not stand in between.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With HEAD set as a mere method word, libcurl would wait for a body that the answer never
  // carries.
  if (call.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (call.method == "GET" && call.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!call.body.empty()) {
      // libcurl does not copy these bytes, so call.body must outlive the transfer; the explicit
      // size lets zero bytes through. This option also makes the request a POST, until
      // CUSTOMREQUEST below puts the caller's method word in its place.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_relay_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  if (call.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout->count()));
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so a non-zero first byte means libcurl wrote a more detailed text
    // than the generic one.
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    (transfer.head_done ? out.read_error : out.reach_error) = std::move(text);
    // A body that broke off still came with its answer's status.
    if (transfer.head_done) out.status = transfer.status;
    return out;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}


}  // namespace tessara::addons
