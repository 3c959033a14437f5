#include "online/remote_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/app_error.h"
#include "core/header_value.h"
#include "online/curl_io.h"

namespace tessara::online {
namespace {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}


struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw RemoteSendError("out of memory building the request", true);
    list = next;
  }
};

struct StreamShared;

// State one transfer shares with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  // Set for a streamed answer: the head and the body pieces go there.
  StreamShared* stream = nullptr;
  CurlSlist header_list;
  CurlSlist pins;
  char error[CURL_ERROR_SIZE] = {0};

  const AcceptedTarget* target = nullptr;  // null: a relay to a server the user chose
  const RemoteClientSettings* settings = nullptr;
  bool refused_address = false;
  // Redirects are followed (relays only): the head of a followed redirect is not the answer.
  bool follow = false;
  int line_status = 0;
  bool location = false;

  RemoteResponse response;
  bool head_done = false;
  const RemoteClient::BodySink* sink = nullptr;
  std::exception_ptr sink_error;
  RemoteBodySource* source = nullptr;
  std::optional<std::size_t> body_limit;

  bool watch_stall = false;
  curl_off_t last_moved = -1;
  Clock::time_point last_move_at = Clock::now();
  bool stalled = false;
};

// A streamed answer: what its transfer (on the transfer's strand) and its reader (anywhere) share.
struct StreamShared {
  // How far the reader may fall behind before the transfer is paused.
  static constexpr std::size_t kBuffer = 1 << 20;
  // The size up to which pieces waiting for the reader are joined.
  static constexpr std::size_t kGather = 256 * 1024;

  std::mutex mu;
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool head_ready = false;
  bool finished = false;
  bool held = false;       // paused until the reader catches up
  bool abandoned = false;  // the reader is gone: end the transfer
  std::optional<RemoteSendError> error;
  RemoteResponse head;
  std::function<void()> waiter;
  TransferPoster poster;

  // The body written straight to the client's socket (write_to): the transfer's callback gathers
  // what arrives in `out` and sends it from there, so a piece is neither copied for the reader nor
  // handed to another thread. When the socket is full the reader waits for room and sends the rest.
  static constexpr std::size_t kSendAt = 256 * 1024;
  bool direct = false;
  int direct_fd = -1;             // -1 once write_to has returned: nothing more is written
  std::uint64_t direct_left = 0;  // bytes the client's response may still take
  std::uint64_t direct_sent = 0;
  std::string out;
  std::size_t out_at = 0;
  bool blocked = false;        // `out` waits for room in the socket
  bool direct_failed = false;  // the client's socket failed

  std::size_t out_size() const { return out.size() - out_at; }

  // Sends what `out` holds as far as the socket takes it; false when the socket failed.
  bool flush_out() {
    while (out_at < out.size()) {
      const ssize_t n = ::send(direct_fd, out.data() + out_at, out.size() - out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out_at += static_cast<std::size_t>(n);
        direct_sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    out.clear();
    out_at = 0;
    return true;
  }

  // The direct branch of the body callback, with `mu` held.
  std::size_t take_direct(std::unique_lock<std::mutex>& lock, std::string_view piece) {
    if (direct_fd < 0 || direct_failed) return 0;  // the reader has gone: end the transfer
    if (out_size() >= kSendAt) {
      if (!flush_out()) return fail_direct(lock);
      if (out_size() >= kSendAt) {
        held = true;
        blocked = true;
        wake(lock);
        return CURL_WRITEFUNC_PAUSE;  // delivered again once resumed
      }
    }
    const bool overrun = piece.size() > direct_left;
    const std::string_view taken = overrun ? piece.substr(0, static_cast<std::size_t>(direct_left)) : piece;
    if (out.capacity() < kSendAt) out.reserve(kSendAt + piece.size());
    out.append(taken);
    direct_left -= taken.size();
    // More than the response announced: what fits goes out, then the transfer fails.
    if (overrun) return 0;
    if (out_size() >= kSendAt && !flush_out()) return fail_direct(lock);
    return piece.size();
  }

  // After libcurl has acted: what it gathered goes out now rather than waiting for more.
  void send_gathered() {
    std::unique_lock lock(mu);
    if (!direct || direct_fd < 0 || direct_failed || blocked || out_size() == 0) return;
    if (!flush_out()) {
      fail_direct(lock);
      return;
    }
    if (out_size() > 0) {
      blocked = true;
      wake(lock);
    }
  }

  std::size_t fail_direct(std::unique_lock<std::mutex>& lock) {
    direct_failed = true;
    wake(lock);
    return 0;
  }

  // Owned here so that a resume posted late never touches a freed handle.
  services::CurlEasy handle;
  Transfer transfer;
  RemoteRequest request;
  std::shared_ptr<const std::string> body;  // a relay's body, shared with its other attempt
  std::optional<AcceptedTarget> target;
  RemoteClientSettings settings;

  // Called with `mu` held; runs the waiting reader after unlocking.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waiter);
    waiter = nullptr;
    lock.unlock();
    if (w) w();
  }
};

std::optional<std::pair<IpAddress, std::uint16_t>> endpoint_of(const curl_sockaddr* a) {
  if (a->family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&a->addr);
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sa->sin_addr, 4);
    return std::pair{IpAddress(boost::asio::ip::address_v4(b)), ntohs(sa->sin_port)};
  }
  if (a->family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    return std::pair{IpAddress(boost::asio::ip::address_v6(b)), ntohs(sa->sin6_port)};
  }
  return std::nullopt;
}

void write_endpoint(curl_sockaddr* a, const IpAddress& ip, std::uint16_t port) {
  std::memset(&a->addr, 0, sizeof a->addr);
  if (ip.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a->addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    const auto b = ip.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, b.data(), 4);
    a->family = AF_INET;
    a->addrlen = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&a->addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    const auto b = ip.to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, b.data(), 16);
    a->family = AF_INET6;
    a->addrlen = sizeof(sockaddr_in6);
  }
}

// Every socket the client opens: only to an address the policy accepted, at the checked port.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const auto endpoint = endpoint_of(address);
  const auto& allowed = t->target->addresses;
  if (purpose != CURLSOCKTYPE_IPCXN || !endpoint || endpoint->second != t->target->port ||
      std::find(allowed.begin(), allowed.end(), endpoint->first) == allowed.end()) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  if (auto it = t->settings->connect_map.find(*endpoint); it != t->settings->connect_map.end())
    write_endpoint(address, it->second.first, it->second.second);
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx answer or a followed redirect) starts the head afresh.
    t->response.headers.clear();
    t->head_done = false;
    t->location = false;
    t->line_status = 0;
    if (const auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4)
      for (char c : line.substr(sp + 1, 3)) t->line_status = t->line_status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  } else if (line.empty()) {
    if (t->follow && t->line_status >= 300 && t->line_status <= 399 && t->location) return size * n;
    t->head_done = true;
    long status = 0;
    if (t->stream && curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200) {
      std::unique_lock lock(t->stream->mu);
      if (!t->stream->head_ready) {
        t->stream->head = t->response;
        t->stream->head.status = static_cast<int>(status);
        t->stream->head_ready = true;
        t->stream->wake(lock);
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequals(line.substr(0, colon), "location")) t->location = true;
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view piece(data, size * n);
  t->last_move_at = Clock::now();
  if (t->stream) {
    std::unique_lock lock(t->stream->mu);
    if (t->stream->direct) return t->stream->take_direct(lock, piece);
    if (t->stream->buffered >= StreamShared::kBuffer) {
      t->stream->held = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once resumed
    }
    t->stream->buffered += piece.size();
    // What arrives while the reader is busy joins the last waiting piece, so a fast body is handed
    // over in a few large pieces rather than one per read; a lone piece goes at once as it is.
    auto& pieces = t->stream->pieces;
    if (!pieces.empty() && pieces.back().size() + piece.size() <= StreamShared::kGather) {
      std::string& last = pieces.back();
      if (last.capacity() < StreamShared::kGather) last.reserve(StreamShared::kGather);
      last.append(piece);
    } else {
      pieces.emplace_back(piece);
    }
    t->stream->wake(lock);
    return piece.size();
  }
  if (!t->sink || !*t->sink) {
    if (t->body_limit && t->response.body.size() + piece.size() > *t->body_limit) {
      t->response.body.clear();
      t->response.body_over_limit = true;
      return 0;  // stops the transfer; the head already arrived
    }
    t->response.body.append(piece);
    return piece.size();
  }
  try {
    (*t->sink)(piece);
  } catch (...) {
    t->sink_error = std::current_exception();
    return 0;  // anything but the size stops the transfer
  }
  return piece.size();
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->source->read(buffer, size * n);
  } catch (...) {
    t->sink_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  try {
    t->source->rewind();
  } catch (...) {
    t->sink_error = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->watch_stall) return 0;
  const auto now = Clock::now();
  if (t->stream) {
    // Waiting for the reader is not a stall of the remote side.
    std::lock_guard lock(t->stream->mu);
    if (t->stream->held) {
      t->last_move_at = now;
      return 0;
    }
  }
  if (dlnow + ulnow != t->last_moved) {
    t->last_moved = dlnow + ulnow;
    t->last_move_at = now;
    return 0;
  }
  if (now - t->last_move_at >= t->settings->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// The name as libcurl sees it in the URL, for the pinning entry.
std::string resolve_entry(const AcceptedTarget& target) {
  std::string line = target.host + ":" + std::to_string(target.port) + ":";
  for (std::size_t i = 0; i < target.addresses.size(); ++i) {
    const auto& a = target.addresses[i];
    if (i) line.push_back(',');
    if (a.is_v6()) line.push_back('[');
    line.append(a.to_string());
    if (a.is_v6()) line.push_back(']');
  }
  return line;
}

void check_url_matches(const std::string& url_text, const AcceptedTarget& target) {
  auto url = urls::parse_uri(url_text);
  if (!url) throw RemoteSendError("Invalid request URL", true);
  std::string host;
  if (url->host_type() == urls::host_type::ipv6) {
    const auto bytes = url->host_ipv6_address().to_bytes();
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    host = boost::asio::ip::address_v6(b).to_string();
  } else {
    host = url->host();
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (host != target.host) throw RemoteSendError("Request URL does not match the checked address", true);
}

}  // namespace

boost::asio::awaitable<std::optional<std::uint64_t>> RemoteBodyStream::write_to(int, std::uint64_t, WaitWritable) {
  co_return std::nullopt;
}

boost::asio::awaitable<bool> send_all_to(int fd, std::string_view data, const RemoteBodyStream::WaitWritable& wait) {
  while (!data.empty()) {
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
  std::lock_guard lock(mu);
  if (!client) {
    RemoteClientSettings settings;
    settings.connect_timeout = services::kHttpConnectTimeout;
    client = std::make_shared<RemoteClient>(std::move(settings));
  }
  return client;
}

namespace {

bool has_header(const RemoteRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [name](const RemoteHeader& h) { return iequals(h.name, name); });
}

// Sets up `h` for one request; `t` must outlive the transfer. Without a target the request is a
// relay to a server the user chose (see open_relay_async).
void configure(CURL* h, Transfer& t, const RemoteRequest& request, std::string_view body, const AcceptedTarget* target,
               TransferKind kind, const RemoteClientSettings& settings, const RemoteClient::BodySink& sink) {
  if (request.build_error) throw RemoteSendError(*request.build_error, true);
  if (target) check_url_matches(request.url, *target);
  t.easy = h;
  t.target = target;
  t.settings = &settings;
  t.sink = &sink;
  t.watch_stall = target && kind == TransferKind::Media;
  t.follow = !target;
  t.source = request.body_source.get();
  t.body_limit = request.body_limit;
  // A streamed body goes at once: no wait for an interim "100 Continue" the server may never send.
  if (t.source && !has_header(request, "Expect")) t.header_list.add("Expect:");
  // "name;" is libcurl's form for a header with an empty value ("name:" would drop it).
  for (const auto& hdr : request.headers)
    t.header_list.add(hdr.value.empty() ? hdr.name + ";" : hdr.name + ": " + hdr.value);
  if (!target) {
    // A relay sends what its caller sent: none of libcurl's own defaults.
    for (std::string_view name : {"Accept", "Content-Type", "Expect"})
      if (!has_header(request, name)) t.header_list.add(std::string(name) + ":");
  }
  if (target && !target->host_is_literal) t.pins.add(resolve_entry(*target));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, target ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Headers hold secrets: no verbose output, ever.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // The policy judged direct connections, and the add-ons listen on loopback: a proxy from the
  // environment would go around the one and stand in the way of the other.
  if (target || !settings.system_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (target) curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kRemoteUserAgent).c_str());
  // A relay passes large bodies on: bigger reads mean far fewer pieces to hand over.
  if (!target) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (target && kind == TransferKind::Document)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.document_timeout.count()));
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (t.pins.list) curl_easy_setopt(h, CURLOPT_RESOLVE, t.pins.list);
  if (target) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (t.header_list.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list.list);
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (t.source) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.source->size()));
    // A streamed body is usually a large file: fewer, larger reads and sends.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET" || !body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The outcome of a finished transfer: the response, or the error in the client's words.
RemoteResponse finish(CURL* h, CURLcode rc, Transfer& t) {
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  if (t.response.body_over_limit && rc == CURLE_WRITE_ERROR && !t.stalled) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }
  if (rc != CURLE_OK || t.stalled) {
    std::string text;
    if (t.stalled)
      text = fmt::format("Operation timed out: no data moved for {} ms", t.settings->stall_timeout.count());
    else if (t.refused_address && rc == CURLE_COULDNT_CONNECT)
      text = "Refused to connect to an address the source policy did not accept";
    else
      text = t.error[0] ? t.error : curl_easy_strerror(rc);
    throw RemoteSendError(text, !t.head_done);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace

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
  services::CurlEasy handle = http_->make_handle();
  if (!handle) throw RemoteSendError("cannot create an HTTP transfer", true);
  CURL* h = static_cast<CURL*>(handle.get());
  Transfer t;
  configure(h, t, request, request.body, &target, kind, settings_, sink);
  // The stall limit is checked a few times per period, so it is overrun by a quarter at most.
  std::optional<std::chrono::milliseconds> stall_check;
  if (kind == TransferKind::Media)
    stall_check = std::max(settings_.stall_timeout / 4, std::chrono::milliseconds(10));
  const CURLcode rc = co_await run_on_io(h, stall_check, [&t] {
    // Periodic check of the media stall limit between socket events.
    if (Clock::now() - t.last_move_at >= t.settings->stall_timeout) t.stalled = true;
    return t.stalled;
  });
  co_return finish(h, rc, t);
}

namespace {

// Suspends until `ready` holds (checked under the lock); the transfer side wakes the reader.
boost::asio::awaitable<void> wait_for(std::shared_ptr<StreamShared> s, const std::function<bool()>& ready) {
  namespace asio = boost::asio;
  while (true) {
    {
      std::lock_guard lock(s->mu);
      if (ready()) co_return;
    }
    auto initiation = [s, &ready](auto handler) {
      using H = decltype(handler);
      auto holder = std::make_shared<std::optional<H>>(std::move(handler));
      auto resume = [holder] {
        if (!*holder) return;
        H h = std::move(**holder);
        holder->reset();
        auto ex = asio::get_associated_executor(h);
        // Queued as a continuation of the transfer's work: it runs on this thread next instead of
        // waking an idle one for every piece.
        asio::defer(ex, [h = std::move(h)]() mutable { std::move(h)(); });
      };
      std::unique_lock lock(s->mu);
      if (ready()) {
        lock.unlock();
        resume();
      } else {
        s->waiter = resume;
      }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
  }
}

void resume_transfer(const std::shared_ptr<StreamShared>& s) {
  s->poster([s] {
    CURL* h = static_cast<CURL*>(s->handle.get());
    curl_easy_pause(h, CURLPAUSE_CONT);
  });
}

class StreamReader : public RemoteBodyStream {
 public:
  explicit StreamReader(std::shared_ptr<StreamShared> s) : s_(std::move(s)) {}
  ~StreamReader() override { abandon(); }

  void abandon() override {
    std::lock_guard lock(s_->mu);
    s_->abandoned = true;
  }

  boost::asio::awaitable<std::optional<std::uint64_t>> write_to(int fd, std::uint64_t limit,
                                                                WaitWritable wait_writable) override {
    auto s = s_;
    std::uint64_t written = 0;
    // What arrived before goes out from here; then the transfer's callback takes over.
    bool resume = false;
    while (true) {
      std::unique_lock lock(s->mu);
      if (s->pieces.empty()) {
        if (s->finished) {
          if (s->error) throw *s->error;
          co_return written;
        }
        s->direct = true;
        s->direct_fd = fd;
        s->direct_left = limit - written;
        resume = s->held;
        s->held = false;
        break;
      }
      std::string piece = std::move(s->pieces.front());
      s->pieces.pop_front();
      s->buffered -= piece.size();
      lock.unlock();
      const bool overrun = piece.size() > limit - written;
      if (overrun) piece.resize(static_cast<std::size_t>(limit - written));
      if (!co_await send_all_to(fd, piece, wait_writable)) co_return written;
      written += piece.size();
      if (overrun) throw RemoteSendError("the body is longer than its announced length", false);
    }
    // From here on the socket is the transfer's until this returns, however it returns.
    struct Release {
      std::shared_ptr<StreamShared> s;
      ~Release() {
        std::lock_guard lock(s->mu);
        s->direct_fd = -1;
        if (!s->finished) s->abandoned = true;
      }
    } release{s};
    if (resume) resume_transfer(s);
    std::function<bool()> ready = [s] { return s->blocked || s->finished || s->direct_failed; };
    while (true) {
      co_await wait_for(s, ready);
      std::unique_lock lock(s->mu);
      if (s->direct_failed) co_return written + s->direct_sent;
      if (s->out_size() > 0 && (s->blocked || s->finished)) {
        if (!s->flush_out()) co_return written + s->direct_sent;
        if (s->out_size() > 0) {
          s->blocked = true;
          lock.unlock();
          if (!co_await wait_writable()) co_return written + s->direct_sent;
          continue;
        }
      }
      s->blocked = false;
      if (s->finished) {
        if (s->error) throw *s->error;
        co_return written + s->direct_sent;
      }
      resume = s->held;
      s->held = false;
      lock.unlock();
      if (resume) resume_transfer(s);
    }
  }

  boost::asio::awaitable<std::optional<std::string>> next() override {
    auto s = s_;
    std::function<bool()> ready = [s] { return !s->pieces.empty() || s->finished; };
    co_await wait_for(s, ready);
    std::unique_lock lock(s->mu);
    if (s->pieces.empty()) {
      if (s->error) throw *s->error;
      co_return std::nullopt;
    }
    std::string piece = std::move(s->pieces.front());
    s->pieces.pop_front();
    s->buffered -= piece.size();
    const bool resume = s->held;
    s->held = false;
    lock.unlock();
    if (resume) resume_transfer(s);
    co_return piece;
  }

 private:
  std::shared_ptr<StreamShared> s_;
};

// The transfer of a streamed answer, to its end; the outcome goes to the shared state.
boost::asio::awaitable<void> drive_stream(std::shared_ptr<StreamShared> s) {
  CURL* h = static_cast<CURL*>(s->handle.get());
  Transfer& t = s->transfer;
  const bool media = t.watch_stall;
  // Frequent enough that a dropped reader frees the connection soon.
  const auto check = media ? std::clamp(s->settings.stall_timeout / 4, std::chrono::milliseconds(10),
                                        std::chrono::milliseconds(200))
                           : std::chrono::milliseconds(200);
  auto abort_check = [s, media] {
    Transfer& tr = s->transfer;
    std::lock_guard lock(s->mu);
    if (s->abandoned) return true;
    if (!media) return false;
    if (s->held) {
      tr.last_move_at = Clock::now();
      return false;
    }
    if (Clock::now() - tr.last_move_at >= s->settings.stall_timeout) tr.stalled = true;
    return tr.stalled;
  };
  // A relay goes to one server again and again (the add-on, the user's remote server): its
  // connections are kept for the next request.
  const bool relay = t.target == nullptr;
  const CURLcode rc =
      co_await run_on_io(h, check, abort_check, &s->poster, [raw = s.get()] { raw->send_gathered(); }, relay);
  std::unique_lock lock(s->mu);
  try {
    RemoteResponse done = finish(h, rc, t);
    if (!s->head_ready) {
      s->head = std::move(done);
      s->head_ready = true;
    }
  } catch (const RemoteSendError& e) {
    s->error = RemoteSendError(e.what(), !s->head_ready);
  } catch (const std::exception& e) {
    s->error = RemoteSendError(e.what(), !s->head_ready);
  }
  s->finished = true;
  s->wake(lock);
}

}  // namespace

namespace {

// Starts the transfer of `s` (configured) and waits for the head of its answer.
boost::asio::awaitable<RemoteStreamResponse> open_stream(std::shared_ptr<StreamShared> s) {
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, drive_stream(s), boost::asio::detached);
  std::function<bool()> ready = [s] { return s->head_ready || s->finished; };
  co_await wait_for(s, ready);
  std::unique_lock lock(s->mu);
  if (!s->head_ready) throw *s->error;
  RemoteStreamResponse out;
  out.head = s->head;
  lock.unlock();
  out.body = std::make_unique<StreamReader>(s);
  co_return out;
}

const RemoteClient::BodySink kNoSink;  // a stream's pieces go to its shared state instead

}  // namespace

boost::asio::awaitable<RemoteStreamResponse> RemoteClient::open_async(const RemoteRequest& request,
                                                                      const AcceptedTarget& target,
                                                                      TransferKind kind) const {
  auto s = std::make_shared<StreamShared>();
  s->handle = http_->make_handle();
  if (!s->handle) throw RemoteSendError("cannot create an HTTP transfer", true);
  s->request = request;
  s->target = target;
  s->settings = settings_;
  configure(static_cast<CURL*>(s->handle.get()), s->transfer, s->request, s->request.body, &*s->target, kind,
            s->settings, kNoSink);
  s->transfer.stream = s.get();
  co_return co_await open_stream(std::move(s));
}

boost::asio::awaitable<RemoteStreamResponse> RemoteClient::open_relay_async(
    const RemoteRequest& request, std::shared_ptr<const std::string> body, RelayOptions options) const {
  auto s = std::make_shared<StreamShared>();
  s->handle = http_->make_handle();
  if (!s->handle) throw RemoteSendError("cannot create an HTTP transfer", true);
  s->request = request;
  s->body = body ? std::move(body) : std::make_shared<const std::string>();
  s->settings = settings_;
  CURL* h = static_cast<CURL*>(s->handle.get());
  configure(h, s->transfer, s->request, *s->body, nullptr, TransferKind::Media, s->settings, kNoSink);
  if (!options.follow_redirects) {
    s->transfer.follow = false;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (options.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  s->transfer.stream = s.get();
  co_return co_await open_stream(std::move(s));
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
    if (!core::is_header_value_text(credential->secret))
      throw core::AppError::bad_request("Credential contains invalid header bytes");
    request.headers.push_back({"x-api-key", credential->secret, true});
    return;
  }
  throw core::AppError::bad_request("Unsupported remote authentication kind");
}

}  // namespace tessara::online
