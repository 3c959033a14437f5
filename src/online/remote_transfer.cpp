/*
 * Sets up one libcurl transfer and turns its result into a response or an error. configure fills a
 * Transfer and hands its address to the libcurl callbacks as their user pointer, so it must run
 * before the transfer, and finish reads the same Transfer afterwards. While the transfer runs,
 * header lines build the response head, and body pieces go to a stream's reader, to the caller's
 * sink or into the response. A request with a target connects only to addresses already judged and
 * follows no redirects; one without a target is a relay and follows them. Exceptions thrown in
 * callbacks are stored and rethrown by finish, because they must not unwind through libcurl's C
 * frames.
 */
#include "online/remote_transfer.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace tessara::online::detail {

// The sizes are compared first because the three-iterator std::equal would otherwise read past the
// end of a shorter b. The casts to unsigned char are needed since std::tolower is undefined for
// negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

namespace urls = boost::urls;

// Converts to the form in which the accepted addresses and the connect_map keys are held. Address
// bytes stay in network order, as asio's bytes_type expects, and only the port is swapped. Any
// family other than IPv4 or IPv6 gives nullopt, which open_socket refuses.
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

// The new address may be of another family than the old one, so family and addrlen are rewritten
// with it; libcurl connects with exactly these values.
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
  // The port is compared as well as the address, so an accepted host cannot be reached on another
  // port. The flag lets finish tell this refusal from an ordinary connection failure, as libcurl
  // reports both as CURLE_COULDNT_CONNECT.
  if (purpose != CURLSOCKTYPE_IPCXN || !endpoint || endpoint->second != t->target->port ||
      std::find(allowed.begin(), allowed.end(), endpoint->first) == allowed.end()) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  // Looked up only after the check and by the endpoint that passed it; the mapped destination
  // itself is not compared with the accepted list.
  if (auto it = t->settings->connect_map.find(*endpoint); it != t->settings->connect_map.end())
    write_endpoint(address, it->second.first, it->second.second);
  // The family is read after the possible rewrite, so the socket fits the address that will be
  // connected. SOCK_CLOEXEC keeps it from being inherited by programs this process executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called by libcurl once per header line, with data that is not null-terminated. Every path
// returns the full size, since any other value would abort the transfer.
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
    // Takes the three characters after the first space: in "HTTP/1.1 200" the space is at 8 and
    // the size is 12, so the digits build 2, 20, 200. A shorter line leaves the status at 0.
    if (const auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4)
      for (char c : line.substr(sp + 1, 3)) t->line_status = t->line_status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  } else if (line.empty()) {
    // The blank line ends a head, but a redirect about to be followed is not the answer. Leaving
    // head_done false means that a failure on the next hop is still reported as one before any
    // answer. A 3xx without Location is not followed and counts as final.
    if (t->follow && t->line_status >= 300 && t->line_status <= 399 && t->location) return size * n;
    t->head_done = true;
    long status = 0;
    // An interim answer such as 100 also ends with a blank line; the test for 200 or more keeps it
    // from reaching the reader as the head.
    if (t->stream && curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200) {
      std::unique_lock lock(t->stream->mu);
      // The head is published once and copied, so t->response stays whole for finish. wake
      // releases the lock before it runs the waiting reader.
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
    // Tested before the piece is added, so the buffer may pass kBuffer by up to one piece. A
    // paused piece must not be counted or stored here, because libcurl delivers the same bytes
    // again.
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
      // Reserving the full gather size on the first join spares later appends a reallocation.
      if (last.capacity() < StreamShared::kGather) last.reserve(StreamShared::kGather);
      last.append(piece);
    } else {
      pieces.emplace_back(piece);
    }
    t->stream->wake(lock);
    return piece.size();
  }
  if (!t->sink || !*t->sink) {
    // A body of exactly the limit passes. With a limit of 100 and 90 bytes held, a piece of 20
    // makes 110: the partial body is dropped and the flag set, which finish turns into a normal
    // response instead of an error.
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
    // Shares sink_error with the body sink, so finish rethrows a failing source the same way as a
    // failing sink.
    return t->source->read(buffer, size * n);
  } catch (...) {
    t->sink_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl calls this when it has to send the body again, for example after a redirect or on a
// fresh connection. Only a return to the very start is supported.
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

// A nonzero return aborts the transfer. Bytes in both directions are added up, so a long upload
// with no answer yet counts as movement.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->watch_stall) return 0;
  const auto now = Clock::now();
  if (t->stream) {
    // Waiting for the reader is not a stall of the remote side.
    std::lock_guard lock(t->stream->mu);
    if (t->stream->held) {
      // Restarting the clock on each call while paused gives the remote side a full stall_timeout
      // after the reader resumes.
      t->last_move_at = now;
      return 0;
    }
  }
  // last_moved starts at -1, so even a first call with 0 bytes differs from it and starts the
  // clock there.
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

// Guards against a URL that names another host than the one judged. IPv6 hosts are rewritten by
// asio, so [2001:DB8:0::1] compares as 2001:db8::1, and names are lower-cased. The port is not
// compared here; open_socket does that when connecting.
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

bool has_header(const RemoteRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [name](const RemoteHeader& h) { return iequals(h.name, name); });
}

}  // namespace

// Everything is checked before the handle is touched, so a throw leaves no half-set options. The
// Transfer keeps plain pointers to target, settings, sink and the body source, and libcurl keeps
// the body pointer, so all of them must live until the transfer ends.
void configure(CURL* h, Transfer& t, const RemoteRequest& request, std::string_view body, const AcceptedTarget* target,
               TransferKind kind, const RemoteClientSettings& settings, const RemoteClient::BodySink& sink) {
  if (request.build_error) throw RemoteSendError(*request.build_error, true);
  if (target) check_url_matches(request.url, *target);
  t.easy = h;
  t.target = target;
  t.settings = &settings;
  t.sink = &sink;
  t.watch_stall = target && kind == TransferKind::Media;
  // Must agree with CURLOPT_FOLLOWLOCATION below, or on_header would take a redirect's head for
  // the answer or the reverse.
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
  // Pinning makes libcurl use the addresses that were judged instead of looking the name up again
  // and perhaps getting others. A literal address needs no lookup.
  if (target && !target->host_is_literal) t.pins.add(resolve_entry(*target));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With a target a 3xx is returned as the answer, since its Location names a host that has not
  // been judged.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, target ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Headers hold secrets: no verbose output, ever.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // The policy judged direct connections, and the add-ons listen on loopback: a proxy from the
  // environment would go around the one and stand in the way of the other.
  if (target || !settings.system_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // The temporary string may die at once because libcurl copies string options.
  if (target) curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kRemoteUserAgent).c_str());
  // A relay passes large bodies on: bigger reads mean far fewer pieces to hand over.
  if (!target) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // A document has a limit on its total time. Media may rightly run for long, so on_progress
  // watches it for stalls instead.
  if (target && kind == TransferKind::Document)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.document_timeout.count()));
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (t.pins.list) curl_easy_setopt(h, CURLOPT_RESOLVE, t.pins.list);
  // Installed only with a target, because open_socket reads target without a null check.
  if (target) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress callback only while NOPROGRESS is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // libcurl does not copy this list; it belongs to t, which frees it on destruction.
  if (t.header_list.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list.list);
  // NOBODY also tells libcurl not to wait for a body; merely renaming the method would not. A body
  // given with HEAD is not sent.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (t.source) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    // Stating the size up front lets libcurl send a Content-Length.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.source->size()));
    // A streamed body is usually a large file: fewer, larger reads and sends.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // CUSTOMREQUEST replaces only the method word; the transfer still behaves as a POST, which is
    // how a PUT carries its body.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET" || !body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// Call once, after the transfer has ended, as it moves the response out of t. A stored exception
// comes first, because libcurl's own code would only say that a callback stopped the transfer.
RemoteResponse finish(CURL* h, CURLcode rc, Transfer& t) {
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  // CURLE_WRITE_ERROR is expected here: on_body returned 0 on purpose. The caller gets status and
  // headers with an empty body and body_over_limit set.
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
    // The second argument is true while no final head has arrived, as it is for the errors
    // configure throws before sending.
    throw RemoteSendError(text, !t.head_done);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace tessara::online::detail
