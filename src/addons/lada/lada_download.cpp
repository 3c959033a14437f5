/*
 * Runs an HTTP GET on libcurl from coroutines without holding a thread for the whole transfer.
 * send_cancellable prepares one LadaTransfer and pumps it in slices until the response head is
 * settled; the LadaResponse it returns pumps the same transfer further for the body. libcurl's
 * callbacks run inside those pumps and fill the shared state, where the single pending buffer
 * holds the connection back until the reader has emptied it. Nothing locks that state, so one read
 * must finish before the next begins.
 */
#include "addons/lada/lada_download.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/core.h>

#include "core/app_error.h"
#include "core/runtime.h"
#include "services/net/http_client.h"

namespace tessara::addons {
namespace {

// libcurl passes header lines one at a time with their line ending, so a line made of the ending
// alone closes a head.
bool is_blank_line(const char* data, std::size_t n) {
  return (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
}

// Header names ignore case, and `data` has no terminating zero, so the length test must come
// before the loop reads nine bytes.
bool starts_with_location(const char* data, std::size_t n) {
  static constexpr std::string_view kName = "location:";
  if (n <= kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char c = data[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

std::variant<boost::urls::url, std::string> parse_https_url(std::string_view text, std::string_view label) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fmt::format("Invalid {} URL: {}", label, parsed.error().message());
  // The parse result only views `text`; this copy owns its characters and may outlive the
  // argument.
  boost::urls::url url(*parsed);
  if (url.scheme() != "https" || !url.has_authority() || url.encoded_host().empty())
    return fmt::format("{} URL must use HTTPS", label);
  return url;
}

// One transfer on a multi handle of its own, driven in slices by blocking-pool jobs, never by two
// at once.
struct LadaTransfer {
  services::CurlEasy easy;
  CURLM* multi = nullptr;
  // libcurl writes here through a raw pointer, so the buffer has to live as long as the handle
  // uses it.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::chrono::milliseconds slice{500};

  bool head_done = false;
  bool saw_location = false;
  int status = 0;
  std::string final_url;
  std::optional<std::uint64_t> content_length;

  std::string pending;  // the one chunk not yet taken, from `pending_at` on
  std::size_t pending_at = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // The easy handle must leave the multi handle before either is freed; `easy` itself goes after
  // this body, as a member.
  ~LadaTransfer() {
    if (multi) {
      curl_multi_remove_handle(multi, easy.get());
      curl_multi_cleanup(multi);
    }
  }

  CURL* handle() const { return static_cast<CURL*>(easy.get()); }

  // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
  // the result code stands in.
  std::string error_text() const {
    return error_buffer[0] ? std::string(error_buffer.data()) : std::string(curl_easy_strerror(result));
  }

  // Copies what the response accessors need, so they never touch the handle. The URL is copied
  // because libcurl owns the pointer. An unknown length comes back as -1 and leaves the optional
  // empty, while a declared 0 is kept as 0.
  void finish_head() {
    head_done = true;
    long code = 0;
    curl_easy_getinfo(handle(), CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    char* url = nullptr;
    if (curl_easy_getinfo(handle(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) final_url = url;
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      content_length = static_cast<std::uint64_t>(length);
  }

  // Runs for each line of each head on the way: interim answers, redirects and the final response.
  // Returning anything but `n` would abort the transfer.
  static std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<LadaTransfer*>(user);
    if (t.head_done) return n;  // trailers
    if (!is_blank_line(data, n)) {
      if (starts_with_location(data, n)) t.saw_location = true;
      return n;
    }
    long code = 0;
    curl_easy_getinfo(t.handle(), CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    // A redirect the client is about to follow is not the response.
    const bool followed = code >= 300 && code < 400 && t.saw_location;
    // The flag belongs to one head only. With a 302 carrying Location and then a 200, the first
    // blank line clears it and leaves the head open, and the second settles it with 200. A 302
    // without Location counts as the response itself.
    t.saw_location = false;
    if (!interim && !followed) t.finish_head();
    return n;
  }

  static std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<LadaTransfer*>(user);
    if (!t.head_done) t.finish_head();
    if (t.has_pending()) {
      // The reader has not taken the last chunk: hold this one in the client until it does.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // `data` is valid only during the callback, so the bytes are copied.
    t.pending.assign(data, n);
    t.pending_at = 0;
    return n;
  }

  // Lets the client act on what the connection holds, without waiting; notes the transfer's end.
  void perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // The end is read from the message queue rather than from `running`, because only the message
    // carries the result code.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // Drives the transfer until `ready` holds, it ends, or one slice has passed.
  template <class Ready>
  void pump(Ready ready) {
    // The deadline is fixed once, so frequent wake-ups cannot stretch the slice: after 120 ms of a
    // 500 ms slice the next poll gets at most 380 ms.
    const auto deadline = std::chrono::steady_clock::now() + slice;
    for (;;) {
      perform();
      if (ready() || done) return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      // This call sleeps even when there is no socket to watch yet, which keeps the loop from
      // spinning.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
    }
  }

  bool has_pending() const { return pending.size() > pending_at; }

  void resume() {
    if (paused) {
      // Must be cleared before the call below: on_body may run inside it and pause again, and a
      // later reset would wipe out that new pause.
      paused = false;
      // The held chunk may be handed over from inside this call.
      curl_easy_pause(handle(), CURLPAUSE_CONT);
    }
  }

  void take_chunk(std::string& out) {
    out.assign(pending, pending_at);
    // The buffer is emptied before resume(), which may refill it at once; clearing afterwards
    // would lose those bytes.
    pending.clear();
    pending_at = 0;
    resume();
  }

  // Copies up to `max` pending bytes into `out`; the rest stays for the next call.
  std::size_t take_into(char* out, std::size_t max) {
    const std::size_t n = std::min(max, pending.size() - pending_at);
    std::memcpy(out, pending.data() + pending_at, n);
    // With 10 bytes pending and `max` 4, three calls give 4, 4 and 2, and only the last one
    // resumes the transfer.
    pending_at += n;
    if (pending_at == pending.size()) {
      pending.clear();
      pending_at = 0;
      resume();
    }
    return n;
  }
};

LadaResponse::LadaResponse(std::shared_ptr<LadaTransfer> t) : t_(std::move(t)) {}
// A moved-from response holds no transfer, so it may only be assigned to or destroyed.
LadaResponse::LadaResponse(LadaResponse&&) noexcept = default;
LadaResponse& LadaResponse::operator=(LadaResponse&&) noexcept = default;
LadaResponse::~LadaResponse() = default;

int LadaResponse::status() const { return t_->status; }
const std::string& LadaResponse::final_url() const { return t_->final_url; }
std::optional<std::uint64_t> LadaResponse::content_length() const { return t_->content_length; }

boost::asio::awaitable<std::variant<LadaChunk, std::string>> LadaResponse::next_chunk(const std::atomic<bool>& cancel,
                                                                                      std::string_view label) {
  // Keeps the transfer alive if the response is moved or dropped while this coroutine is
  // suspended. `cancel` and the text behind `label` must outlast it as well.
  std::shared_ptr<LadaTransfer> t = t_;
  for (;;) {
    // Buffered bytes go first, so the last chunk is delivered even when the transfer has already
    // ended or the flag is set.
    if (t->has_pending()) {
      LadaChunk chunk;
      t->take_chunk(chunk.bytes);
      co_return chunk;
    }
    if (t->done) {
      if (t->result == CURLE_OK) co_return LadaChunk{{}, true};
      co_return fmt::format("Failed to read {}: {}", label, t->error_text());
    }
    if (cancel.load()) co_return std::string(kLadaCancelledText);
    auto job = [t] { t->pump([&t] { return t->has_pending(); }); };
    co_await core::run_blocking(std::move(job));
  }
}

LadaRead LadaResponse::read_some(char* out, std::size_t max) {
  LadaTransfer& t = *t_;
  std::size_t filled = 0;
  bool waited = false;
  for (;;) {
    while (filled < max && t.has_pending()) filled += t.take_into(out + filled, max - filled);
    // A `max` of 0 returns here as Data with size 0.
    if (filled == max) return {LadaRead::Kind::Data, filled, {}};
    if (t.done) {
      // Bytes already copied are reported first; `done` stays set, so the next call gives the end
      // or the error.
      if (filled > 0) return {LadaRead::Kind::Data, filled, {}};
      if (t.result == CURLE_OK) return {LadaRead::Kind::End, 0, {}};
      return {LadaRead::Kind::Failed, 0, t.error_text()};
    }
    if (filled > 0) {
      // Take what the connection already holds, without waiting for more.
      t.perform();
      if (!t.has_pending()) return {LadaRead::Kind::Data, filled, {}};
      continue;
    }
    // One pump per call at most, which bounds the blocking time to about a slice.
    if (waited) return {LadaRead::Kind::Idle, 0, {}};
    t.pump([&t] { return t.has_pending(); });
    waited = true;
  }
}

boost::asio::awaitable<std::variant<LadaResponse, std::string>> send_cancellable(const LadaHttpClient& client,
                                                                                 std::string url,
                                                                                 const std::atomic<bool>& cancel,
                                                                                 std::string_view label) {
  auto t = std::make_shared<LadaTransfer>();
  t->slice = client.wait_slice;
  try {
    auto shared = services::HttpClient::build({client.connect_timeout, std::nullopt});
    t->easy = shared->make_handle();
  } catch (const std::exception& e) {
    co_return fmt::format("Failed to download {}: {}", label, e.what());
  }
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) co_return fmt::format("Failed to download {}: cannot create an HTTP request", label);
  CURL* h = t->handle();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, client.max_redirects);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, client.low_speed_limit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.low_speed_time.count()));
  // Slices may run on different pool threads, and libcurl must not use signals for timeouts in a
  // threaded program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error_buffer.data());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &LadaTransfer::on_header);
  // The handle keeps raw pointers into the transfer, which therefore must not change address; the
  // shared pointer lets the response move without moving it.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &LadaTransfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  if (client.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, client.ca_file->c_str());
    // Turns off the separate certificate directory, leaving the given file as the source of
    // authorities.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_multi_add_handle(t->multi, h);

  for (;;) {
    auto job = [t] { t->pump([&t] { return t->head_done; }); };
    co_await core::run_blocking(std::move(job));
    // A transfer may succeed with neither a blank line nor body bytes having settled the head;
    // without this it would be reported as failed below.
    if (t->done && t->result == CURLE_OK && !t->head_done) t->finish_head();
    // A settled head wins over an error or a cancel seen in the same slice; a broken body then
    // shows up when it is read.
    if (t->head_done) {
      if (t->status >= 400 && t->status <= 599)
        co_return fmt::format("Failed to download {}: HTTP status {}", label,
                              core::status_line_text(static_cast<std::uint16_t>(t->status)));
      co_return LadaResponse(std::move(t));
    }
    if (t->done) co_return fmt::format("Failed to download {}: {}", label, t->error_text());
    if (cancel.load()) co_return std::string(kLadaCancelledText);
  }
}

}  // namespace tessara::addons
