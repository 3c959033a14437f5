/*
 * Runs a small HTTP/1.1 server inside the test process that answers from scripted replies. The
 * constructor binds the socket and starts an accept thread, which starts a thread per connection;
 * that thread reads a single request, logs it, picks a handler, writes the reply and closes.
 * Routes, log, counters, thread list and stop flag share one mutex, while handlers run outside it.
 * Scripted waits go through one condition variable, so the destructor can cut them short and then
 * join the threads. Multipart parsing stands apart and works on a request already read.
 */
#include "support/board_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessara::testing {
namespace {

// Sizes are compared first because this form of std::equal reads as many characters from b as a
// has. The casts are needed since tolower is undefined for negative values, which a signed char
// can hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One accepted connection, plain or TLS.
struct Stream {
  int fd;
  // Null for plain HTTP. The struct owns neither this nor the descriptor; serve frees both.
  SSL* ssl = nullptr;
  long read(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so each TLS write is capped at 1 MiB. A plain send to a
      // closed peer returns an error instead of raising SIGPIPE.
      long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads up to the blank line, then the body by chunked coding or by length. Returns nullopt when
// the stream ends, fails or times out early, or when the request line lacks two spaces; serve then
// closes without logging or answering.
std::optional<BoardRequest> read_request(Stream& s) {
  std::string data;
  std::array<char, 16384> buf{};
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    long r = s.read(buf.data(), buf.size());
    if (r <= 0 || data.size() > (1 << 20)) return std::nullopt;
    data.append(buf.data(), static_cast<std::size_t>(r));
  }
  BoardRequest req;
  const std::string head = data.substr(0, end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  // With no first space, sp1 + 1 wraps to 0 and this search finds nothing either.
  const auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // line_end sits on the line break before the next header and becomes npos after the last one,
  // because head was cut before the blank line.
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a blank value this erases everything; on the next line npos + 1 then wraps to 0, a valid
    // position in the empty string.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  req.body = data.substr(end + 4);
  // Chunked coding is tested first, so it wins over a Content-Length sent along with it.
  if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
    // Read up to the last chunk, then decode.
    std::string raw = std::move(req.body);
    req.body.clear();
    std::size_t at = 0;
    for (;;) {
      std::size_t eol;
      while ((eol = raw.find("\r\n", at)) == std::string::npos) {
        long r = s.read(buf.data(), buf.size());
        if (r <= 0) return std::nullopt;
        raw.append(buf.data(), static_cast<std::size_t>(r));
      }
      // Parsing stops at the first character that is no hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      const std::size_t size = std::stoull(raw.substr(at, eol - at), nullptr, 16);
      // Waits for the chunk's data and its closing line break. For "5\r\nhello\r\n" at offset 0,
      // eol is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (raw.size() < eol + 2 + size + 2) {
        long r = s.read(buf.data(), buf.size());
        if (r <= 0) return std::nullopt;
        raw.append(buf.data(), static_cast<std::size_t>(r));
      }
      req.body.append(raw, eol + 2, size);
      at = eol + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (auto length = req.header("Content-Length")) {
    const std::size_t want = std::stoull(*length);
    while (req.body.size() < want) {
      long r = s.read(buf.data(), buf.size());
      if (r <= 0) return std::nullopt;
      req.body.append(buf.data(), static_cast<std::size_t>(r));
    }
  }
  return req;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view v, std::size_t size) {
  if (v.rfind("bytes=", 0) != 0 || size == 0) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  // A list of ranges is not split up; serve answers it with 416 like any other unusable range.
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) return std::nullopt;
  const std::string a(v.substr(0, dash)), b(v.substr(dash + 1));
  std::size_t first, last;
  if (a.empty()) {
    if (b.empty()) return std::nullopt;
    // A suffix longer than the body means all of it: with size 10, "-4" gives 6 to 9 and "-99"
    // gives 0 to 9.
    const std::size_t n = std::min<std::size_t>(std::stoull(b), size);
    first = size - n;
    last = size - 1;
  } else {
    first = std::stoull(a);
    last = b.empty() ? size - 1 : std::min<std::size_t>(std::stoull(b), size - 1);
  }
  // Also catches "-0": with size 10 it gives first 10 and last 9.
  if (first > last || first >= size) return std::nullopt;
  return std::pair{first, last};
}

// The value of `key` in a header's parameters ("form-data; name=\"a\"; filename=\"b\"").
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = value.find(needle, at)) != std::string_view::npos) {
    // The match must begin a parameter, so a search for name passes over the "name=" inside
    // "filename=".
    const bool starts = at == 0 || value[at - 1] == ';' || value[at - 1] == ' ';
    at += needle.size();
    if (!starts) continue;
    if (at < value.size() && value[at] == '"') {
      const auto close = value.find('"', at + 1);
      return std::string(value.substr(at + 1, close - at - 1));
    }
    return std::string(value.substr(at, value.find(';', at) - at));
  }
  return std::nullopt;
}

}  // namespace

std::vector<FormPart> parse_multipart(const BoardRequest& request) {
  const auto type = request.header("Content-Type");
  if (!type || type->rfind("multipart/form-data", 0) != 0) throw std::runtime_error("not multipart/form-data");
  const auto boundary = parameter(*type, "boundary");
  if (!boundary) throw std::runtime_error("no boundary");
  const std::string delimiter = "--" + *boundary;
  const std::string& body = request.body;
  std::vector<FormPart> parts;
  std::size_t at = body.find(delimiter);
  if (at == std::string::npos) throw std::runtime_error("no first boundary");
  for (;;) {
    at += delimiter.size();
    // The two characters after a delimiter decide: dashes end the list, a line break opens another
    // part.
    if (body.compare(at, 2, "--") == 0) return parts;
    if (body.compare(at, 2, "\r\n") != 0) throw std::runtime_error("bad boundary line");
    at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) throw std::runtime_error("part without a head");
    FormPart part;
    std::size_t line = at;
    while (line < head_end) {
      std::size_t eol = body.find("\r\n", line);
      if (eol > head_end) eol = head_end;
      const std::string text = body.substr(line, eol - line);
      const auto colon = text.find(':');
      if (colon != std::string::npos) {
        std::string value = text.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        part.headers.emplace_back(text.substr(0, colon), value);
        if (iequals(text.substr(0, colon), "Content-Disposition")) {
          // A missing name becomes empty, but a missing filename stays unset, so callers can tell
          // a plain field from a file sent with an empty name.
          part.name = parameter(value, "name").value_or("");
          part.filename = parameter(value, "filename");
        } else if (iequals(text.substr(0, colon), "Content-Type")) {
          part.content_type = value;
        }
      }
      line = eol + 2;
    }
    // The line break before a delimiter belongs to the delimiter, so it is left out of the part's
    // body. The step of 2 below skips it, leaving at on the dashes as the loop's start expects.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) throw std::runtime_error("part without an end");
    part.body = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    at = next + 2;
  }
}

std::optional<std::string> BoardRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

BoardReply BoardReply::json(std::string body, int status) {
  BoardReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

BoardReply BoardReply::redirect(std::string location, int status) {
  BoardReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Ignoring SIGPIPE applies to the whole process and stays in force after the server is gone. The
// acceptor starts last because it uses the members set before it.
BoardServer::BoardServer(Options options) : options_(std::move(options)) {
  // TLS writes to a client that went away must fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const bool v6 = options_.address.find(':') != std::string::npos;
  if (options_.tls) {
    if (!options_.authority) options_.authority = std::make_shared<TestAuthority>();
    ca_file_ = dir_ / "ca.pem";
    options_.authority->write_pem(ca_file_);
    std::string names = std::string("IP:") + options_.address + ",DNS:localhost";
    for (const auto& n : options_.names) names += ",DNS:" + n;
    ctx_ = options_.authority->server_context(names);
  }
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("board server: socket");
  // The port stays zero, so bind picks a free one and getsockname reads it back below.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, options_.address.c_str(), &a->sin6_addr) != 1)
      throw std::runtime_error("board server: address");
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, options_.address.c_str(), &a->sin_addr) != 1)
      throw std::runtime_error("board server: address");
    len = sizeof(sockaddr_in);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(std::string("board server: bind: ") + std::strerror(errno));
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The flag is set under the mutex so that no waiter misses the wake-up, the
// shutdown makes the blocked accept fail, and once the acceptor is joined no thread can be added
// to the list.
BoardServer::~BoardServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    // The list is moved out so that joining happens without the mutex. Connection threads still
    // take it in serve and pause, and would deadlock against a join that held it.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void BoardServer::route(const std::string& path, BoardReply reply) {
  route(path, [reply = std::move(reply)](const BoardRequest&) { return reply; });
}

void BoardServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier handler for the same path. The path must carry no query, since serve cuts
  // the target at the question mark before its lookup.
  routes_[path] = std::move(handler);
}

std::string BoardServer::url(const std::string& path) const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  return std::string(options_.tls ? "https" : "http") + "://" + (v6 ? "[" + options_.address + "]" : options_.address) +
         ":" + std::to_string(port_) + path;
}

std::vector<BoardRequest> BoardServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Counts accepted sockets, including those whose handshake or request then fails, so it can exceed
// the size of the log.
std::size_t BoardServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_seen_;
}

// Returns true when the full time passed and false when the server is stopping, even if that began
// before the call.
bool BoardServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void BoardServer::hold(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (pause(std::chrono::milliseconds(20))) {
    if (::poll(&p, 1, 0) > 0) break;
  }
}

void BoardServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that gave up early does not end the loop; other errors do, which is
      // how the destructor stops it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    ++connections_seen_;
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void BoardServer::serve(int fd) {
  // A stuck client cannot hold the server's destruction for long.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Stream s{fd};
  if (ctx_) {
    s.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
    SSL_set_fd(s.ssl, fd);
    if (SSL_accept(s.ssl) != 1) {
      SSL_free(s.ssl);
      ::close(fd);
      return;
    }
  }
  if (auto req = read_request(s)) {
    Handler handler;
    {
      // The handler is copied under the lock but called after its release, so it may itself call
      // route or requests, and a slow one does not block other connections.
      std::lock_guard lock(mutex_);
      log_.push_back(*req);
      std::string path = req->target.substr(0, req->target.find('?'));
      if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
    }
    if (options_.on_request) options_.on_request(*req);
    if (!handler) handler = options_.fallback;
    BoardReply reply = handler ? handler(*req) : BoardReply::json(R"({"detail":"Not Found"})", 404);
    std::string body = std::move(reply.body);
    // A file answer is read piece by piece as it goes out, never held whole.
    std::ifstream file;
    std::size_t size = body.size();
    if (reply.file) {
      file.open(*reply.file, std::ios::binary);
      size = static_cast<std::size_t>(std::filesystem::file_size(*reply.file));
    }
    std::vector<std::pair<std::string, std::string>> headers = reply.headers;
    int status = reply.status;
    if (reply.ranges && !reply.file) {
      headers.emplace_back("Accept-Ranges", "bytes");
      if (auto range = req->header("Range")) {
        if (auto r = parse_range(*range, body.size())) {
          // Built while body still has its full size. For 10 bytes and "bytes=2-5" it gives "bytes
          // 2-5/10", and the cut below keeps 5 - 2 + 1 = 4 bytes.
          headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second) +
                                                    "/" + std::to_string(body.size()));
          body = body.substr(r->first, r->second - r->first + 1);
          size = body.size();
          status = 206;
        } else {
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
          body.clear();
          size = 0;
          status = 416;
        }
      }
    }
    // Tested after logging and the handler, so a test can still see a request that gets no answer.
    if (reply.silent) {
      hold(fd);
      if (s.ssl) SSL_free(s.ssl);
      ::close(fd);
      return;
    }
    // Once ok is false, because of a stop or a failed write, the later sends are skipped but the
    // cleanup at the end still runs.
    bool ok = reply.head_delay.count() == 0 || pause(reply.head_delay);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    if (reply.chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (reply.declare_length)
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    head += "Connection: close\r\n\r\n";
    ok = ok && s.write_all(head);
    // A declared length still states the full size, so with size 100 and stall_after 30 the client
    // gets 30 bytes and waits for 70 more.
    const std::size_t limit = reply.stall_after ? std::min(*reply.stall_after, size) : size;
    // By default a file goes out in 256 KiB pieces and a body in memory in one. The step is never
    // zero, so the loop advances.
    const std::size_t piece = reply.piece ? reply.piece : reply.file ? 256 * 1024 : std::max<std::size_t>(limit, 1);
    std::vector<char> chunk(reply.file ? piece : 0);
    for (std::size_t at = 0; ok && at < limit; at += piece) {
      if (reply.piece_delay.count() > 0 && !pause(reply.piece_delay)) ok = false;
      const std::size_t n = std::min(piece, limit - at);
      std::string_view part;
      if (reply.file) {
        file.read(chunk.data(), static_cast<std::streamsize>(n));
        // A file that shrank after its size was taken cannot fill the announced length, so the
        // answer is broken off.
        if (static_cast<std::size_t>(file.gcount()) != n) ok = false;
        part = std::string_view(chunk.data(), n);
      } else {
        part = std::string_view(body).substr(at, n);
      }
      if (!ok) break;
      if (reply.chunked) {
        char line[32];
        // Sizes are hexadecimal, so 256 KiB is "40000". A part is never empty here, which matters
        // because a zero size would end the body.
        std::snprintf(line, sizeof line, "%zx\r\n", part.size());
        ok = s.write_all(line) && s.write_all(part) && s.write_all("\r\n");
      } else {
        ok = s.write_all(part);
      }
    }
    // Holds even when stall_after is beyond the body's end. Clearing ok afterwards keeps back the
    // last chunk and the TLS close notice, so the answer stays unfinished.
    if (ok && reply.stall_after) {
      hold(fd);
      ok = false;
    }
    if (ok && reply.chunked) ok = s.write_all("0\r\n\r\n");
    // Sent only after a complete answer, so a TLS client can tell a finished body from a
    // broken-off one.
    if (ok && s.ssl) SSL_shutdown(s.ssl);
  }
  if (s.ssl) SSL_free(s.ssl);
  ::close(fd);
}

}  // namespace tessara::testing
