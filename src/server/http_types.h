#pragma once
// The server's own light request/response vocabulary. Route files include this header only: no
// Beast and no nghttp2 here, so they compile fast. The connection code (HTTP/1.1 and h2c) turns
// wire messages into these and back.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/header_value.h"

namespace tessara::core {
class AppError;
}

namespace tessara::server {

namespace asio = boost::asio;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  // Adds a field, keeping the existing ones.
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);
using core::is_header_value_text;

// The TCP peer of the connection a request came on.
struct PeerAddress {
  asio::ip::address ip;
  std::uint16_t port = 0;
  // "127.0.0.1:5555", "[::1]:5555"
  std::string to_string() const;
};

// A request body read piece by piece, for routes that set their own body limits (proxies).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, or nullopt at its end. Throws on a connection error.
  virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Request;

// Reads the whole body of a request for an ordinary (buffered) route into Request::body. The
// connection sets one and the router awaits it just before the handler runs, so the layers in front
// (access control above all) decide from the head alone and a refused request's body is never read.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills body (or sets body_too_large when it is longer than `limit`). Throws Rejection on a
  // malformed body or one the server has no room for (answered, then the connection ends) or when
  // the connection failed (nothing more is written on it).
  virtual asio::awaitable<void> read(Request& req, std::size_t limit) = 0;
};

class DescriptorBudget;

// Where the files of an answer count: the connection's descriptor budget for a caller on another
// machine (see FileHandle); no budget for loopback.
struct FileBudgetRef {
  std::shared_ptr<DescriptorBudget> budget;
  asio::ip::address peer;
};

struct Request {
  std::string method;  // upper case as sent: "GET"
  std::string target;  // the request target as sent: path and query, still percent-encoded
  std::string path;    // the path part of the target, still percent-encoded
  std::string query;   // the text after the first '?', without it; empty when none
  bool has_query = false;
  int version = 11;    // 10, 11 or 20
  Headers headers;
  // What the body holds of the bound on bodies without a credential (see BodyBudget); declared
  // before the body so that it is given back after the body's memory.
  std::shared_ptr<void> body_budget_hold;
  // The whole body for ordinary routes. When it went over the body limit it is left incomplete and
  // body_too_large is set: the body readers answer 413 and the handler does not run.
  std::string body;
  bool body_too_large = false;
  // Set instead of `body` for routes registered with BodyMode::Stream.
  std::shared_ptr<BodyStream> body_stream;
  // Set by the connection while the body of a buffered route is still unread; cleared once read.
  std::shared_ptr<BodyReader> body_reader;
  PeerAddress peer;
  // Set by the connection: files opened for this request count from their open on.
  FileBudgetRef file_budget;
  // Set by the access-control layer when it accepted a credential of the caller: bodies of callers
  // on other machines without one share one bound (see BodyBudget).
  bool credential_accepted = false;

  // Filled by the router: path captures (raw, percent-encoded, in pattern order) and, for a nested
  // service, the rest of the path after its prefix ("" or "/...").
  std::vector<std::pair<std::string, std::string>> path_params;
  std::string mount_path;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // The raw capture of `name`, or nullptr.
  const std::string* param(std::string_view name) const;
};

namespace detail {
struct BudgetPlace;
}

// An open file handed to the connection, which streams [offset, offset+length) of it. It keeps what
// it takes to open the file again: while an answer to a caller on another machine waits for its
// peer, the connection's DescriptorBudget may close its descriptor, and the next read opens the
// file anew, failing when what is at the path is no longer the file first opened (device, inode,
// size, modification time). Answers to loopback callers keep their descriptor throughout.
class FileHandle {
 public:
  // The flags every answer's file is opened with; a reopen adds O_NOFOLLOW only when the first
  // open had it.
  static constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

  // Opens `path` with kOpenFlags | `extra_flags` and reads into `st` what it is. Null with errno
  // set when the open or the fstat fails. A file opened for a request of a caller on another
  // machine (`budget`, the request's file_budget) counts against that budget at once: answers whose
  // files are open but not yet handed to the connection would otherwise escape the bound.
  static std::shared_ptr<FileHandle> open(std::string path, struct stat& st, int extra_flags = 0,
                                          const FileBudgetRef& budget = {});

  // Takes `fd`, opened from `path` with `open_flags`; `st` is its fstat.
  FileHandle(int fd, std::string path, const struct stat& st, int open_flags);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // The descriptor for a run of reads (sendfile) that must not be closed under them; given back
  // when destroyed. fd() is -1 when the file could not be opened again or has changed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), fd_(std::exchange(o.fd_, -1)) {}
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { reset(); }
    int fd() const { return fd_; }
    void reset();

   private:
    friend class FileHandle;
    Lease(FileHandle* owner, int fd) : owner_(owner), fd_(fd) {}
    FileHandle* owner_ = nullptr;  // null: nothing to give back
    int fd_ = -1;
  };
  Lease acquire();

  // pread of up to `n` bytes at `offset`; -1 when the read fails or the file cannot be read as the
  // one first opened.
  ssize_t read_at(void* buf, std::size_t n, std::uint64_t offset);

 private:
  friend class DescriptorBudget;
  // Opens the path again; the descriptor, or -1 when that fails or it names another file now.
  int reopen() const;

  int fd_;  // -1 while the budget has closed it
  std::string path_;
  int open_flags_;
  dev_t dev_;
  ino_t ino_;
  off_t size_;
  timespec mtime_;
  // Set once the connection puts the file under a budget (callers on other machines).
  std::unique_ptr<detail::BudgetPlace> place_;
};

struct FileBody {
  std::shared_ptr<FileHandle> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A response body produced piece by piece (event streams, proxied bodies). Each piece is written
// and flushed as it comes; nullopt ends the body.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

struct StreamBody {
  std::shared_ptr<ChunkSource> source;
  // The length when it is known before the body (a relayed answer with a Content-Length): sent as
  // Content-Length instead of chunked coding, also for HEAD. A source that ends short of it, or
  // runs past it, ends the connection.
  std::optional<std::uint64_t> length = std::nullopt;
};

// The HTTP/1.1 connection after a 101 answer: defined in server/upgrade.h (Beast types), for the
// WebSocket routes only.
struct UpgradedConnection;
using UpgradeHandler = std::function<asio::awaitable<void>(UpgradedConnection&)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, FileBody, StreamBody> body;
  // When set, an HTTP/1.1 connection is handed to it instead of writing this response (the handler
  // writes the 101 answer itself, e.g. through a WebSocket accept). h2 connections answer 400.
  std::shared_ptr<UpgradeHandler> upgrade;

  Response() = default;
  explicit Response(unsigned s) : status(s) {}

  std::string* text_body() { return std::get_if<std::string>(&body); }
  const std::string* text_body() const { return std::get_if<std::string>(&body); }
};

// Common answers.
Response empty_response(unsigned status);
Response text_response(unsigned status, std::string text);  // text/plain; charset=utf-8
Response json_response(unsigned status, std::string json_text);  // application/json
// The HTTP form of an AppError: its status and {"detail": message}.
Response api_error_response(const core::AppError& e);

// A refusal of the request readers, answered as plain text before the handler runs.
class Rejection : public std::exception {
 public:
  Rejection(unsigned status, std::string text, unsigned retry_after_seconds = 0)
      : status_(status), text_(std::move(text)), retry_after_(retry_after_seconds) {}
  unsigned status() const { return status_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  Response response() const {
    Response r = text_response(status_, text_);
    if (retry_after_) r.headers.set("Retry-After", std::to_string(retry_after_));
    return r;
  }

 private:
  unsigned status_;
  std::string text_;
  unsigned retry_after_;
};

// A request handler, and a service (a handler, possibly wrapped by layers). Both are coroutines;
// the request lives until the returned awaitable completes.
using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Service = Handler;
// A layer wraps a service in another.
using Layer = std::function<Service(Service inner)>;

}  // namespace tessara::server
