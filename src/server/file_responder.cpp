/*
 * Turns a request and a path into a response that carries an open file. The services check the
 * method before touching the disk, open the path and hand the result to answer_opened, which
 * weighs the date conditions first and the byte range last. Opening has three outcomes: a handle,
 * nothing there, or an errno; the last two become 404 and 500. Size and modification time are
 * taken once, at opening, so conditions, headers and range arithmetic within one answer agree.
 */
#include "server/file_responder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "core/runtime.h"
#include "server/http_date.h"
#include "server/mime_types.h"

namespace tessara::server {

namespace {

struct OpenedFile {
  std::shared_ptr<FileHandle> handle;  // null: not found
  std::filesystem::path path;          // the file actually opened (index.html for a directory)
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  int error = 0;  // errno of a failure other than "not there"
};

// These answer 404 like a missing file, denied permission (EACCES) included; other errors, such as
// EMFILE when descriptors run out, answer 500.
bool is_absent_errno(int e) { return e == ENOENT || e == ENOTDIR || e == EACCES || e == ELOOP || e == ENAMETOOLONG; }

// Opens a regular file without blocking on FIFOs; a directory yields its index.html.
OpenedFile open_for_serving(std::filesystem::path path, const FileBudgetRef& budget, bool allow_index = true) {
  OpenedFile out;
  struct stat st {};
  auto handle = FileHandle::open(path.native(), st, 0, budget);
  if (!handle) {
    if (!is_absent_errno(errno)) out.error = errno;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    // The second call passes false, so an index.html that is itself a directory counts as not
    // found instead of recursing further.
    if (!allow_index) return out;
    handle.reset();
    return open_for_serving(path / "index.html", budget, false);
  }
  if (!S_ISREG(st.st_mode)) return out;
  out.handle = std::move(handle);
  out.path = std::move(path);
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds, the resolution of HTTP dates; with a fraction kept, a client echoing
  // Last-Modified would look out of date.
  out.mtime = st.st_mtim.tv_sec;
  return out;
}

// Takes the whole string or fails: signs, spaces, trailing characters and overflow give false.
// `out` may be written even then (12 for "12x"), so use it only on true.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Response method_not_allowed() {
  Response r(405);
  r.headers.set("Allow", "GET,HEAD");
  return r;
}

Response answer_opened(const Request& req, const OpenedFile& f) {
  std::string last_modified = format_http_date(f.mtime);

  // A date condition is skipped when its entity-tag counterpart is present, and also when the date
  // does not parse.
  if (auto ius = req.header("If-Unmodified-Since"); ius && !req.header("If-Match")) {
    if (auto t = parse_http_date(trim(*ius)); t && f.mtime > *t) return Response(412);
  }
  if (auto ims = req.header("If-Modified-Since"); ims && !req.header("If-None-Match")) {
    if (auto t = parse_http_date(trim(*ims)); t && f.mtime <= *t) {
      Response r(304);
      r.headers.set("Last-Modified", last_modified);
      return r;
    }
  }

  Response r(200);
  r.headers.set("Content-Type", std::string(mime_type_for_path(f.path)));
  r.headers.set("Accept-Ranges", "bytes");
  r.headers.set("Last-Modified", last_modified);

  ByteRange range;
  if (auto rh = req.header("Range")) {
    bool honour = true;
    if (auto if_range = req.header("If-Range")) {
      auto t = parse_http_date(trim(*if_range));
      // The range counts only if the second matches exactly; otherwise, or when the value does not
      // parse as a date, the whole file goes out with 200.
      honour = t && *t == f.mtime;
    }
    if (honour) range = parse_range(*rh, f.size);
  }
  if (range.kind == ByteRange::Unsatisfiable) {
    Response bad(416);
    bad.headers.set("Content-Range", "bytes */" + std::to_string(f.size));
    return bad;
  }
  if (range.kind == ByteRange::Satisfiable) {
    r.status = 206;
    r.headers.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                       std::to_string(f.size));
    // Both ends are inclusive, hence the + 1: bytes 0-99 are 100 bytes. The body shares the
    // handle, which keeps the file open after `f` is gone.
    r.body = FileBody{f.handle, range.first, range.last - range.first + 1};
    return r;
  }
  r.body = FileBody{f.handle, 0, f.size};
  return r;
}

// Decodes %XX escapes (invalid ones stay as written).
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%252F" ends
        // as "%2F".
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The file under `root` that a request path names, or nullopt when it would leave the root.
std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& root, std::string_view raw) {
  auto q = raw.find('?');
  if (q != std::string_view::npos) raw = raw.substr(0, q);
  std::string decoded = percent_decode(raw);
  // The system's open stops at a NUL, so "a%00b" would otherwise name the file "a".
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path out = root;
  std::string_view rest(decoded);
  // Splitting after decoding means "%2e%2e" and encoded slashes are caught too. Empty segments are
  // dropped, so no absolute part reaches /=, which would replace the root.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would stay inside.
    if (seg == "..") return std::nullopt;
    out /= std::string(seg);
  }
  return out;
}

}  // namespace

ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange out;
  header = trim(header);
  if (header.size() < 6) return out;
  std::string unit(header.substr(0, 6));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes=") return out;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return out;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!parse_u64(b, n)) return out;
    if (n == 0 || size == 0) {
      out.kind = ByteRange::Unsatisfiable;
      return out;
    }
    out.kind = ByteRange::Satisfiable;
    // The last n bytes: "bytes=-200" of 1000 gives 800 to 999, and an n past the size gives the
    // whole file. Size 0 was turned away above, so size - 1 cannot wrap.
    out.first = n >= size ? 0 : size - n;
    out.last = size - 1;
    return out;
  }
  std::uint64_t first = 0, last = 0;
  if (!parse_u64(a, first)) return out;
  if (b.empty()) {
    // An open end: "bytes=900-" of 1000 is cut back to 999 below.
    last = UINT64_MAX;
  } else if (!parse_u64(b, last) || last < first) {
    return out;
  }
  if (first >= size) {
    out.kind = ByteRange::Unsatisfiable;
    return out;
  }
  out.kind = ByteRange::Satisfiable;
  out.first = first;
  out.last = last >= size ? size - 1 : last;
  return out;
}

asio::awaitable<Response> serve_file(const Request& req, std::filesystem::path path) {
  if (req.method != "GET" && req.method != "HEAD") co_return method_not_allowed();
  // The job owns its path and budget, but `req` is read again after the wait, so the caller must
  // keep it alive until then.
  auto open_job = [p = std::move(path), budget = req.file_budget]() { return open_for_serving(p, budget); };
  OpenedFile f = co_await core::run_blocking(std::move(open_job));
  if (f.error) co_return Response(500);
  if (!f.handle) co_return Response(404);
  co_return answer_opened(req, f);
}

Service static_dir_service(std::filesystem::path root, StaticPathFrom from,
                           std::optional<std::filesystem::path> fallback_file) {
  // The coroutine reads root and fallback from the closure, so the service must outlive the
  // requests it is answering.
  return [root = std::move(root), from, fallback = std::move(fallback_file)](Request& req) -> asio::awaitable<Response> {
    if (req.method != "GET" && req.method != "HEAD") co_return method_not_allowed();
    std::string_view rel = from == StaticPathFrom::MountPath ? std::string_view(req.mount_path) : std::string_view(req.path);
    auto file = resolve_under(root, rel);
    if (!file) co_return Response(404);
    // The program's own folders (thumbnails, the front end) are opened in the request's task: a
    // round trip through the blocking pool would halve the throughput of these small files.
    OpenedFile f = open_for_serving(*file, req.file_budget);
    // Only a plain "not there" falls back; an open error still answers 500.
    if (!f.handle && !f.error && fallback) f = open_for_serving(*fallback, req.file_budget, false);
    if (f.error) co_return Response(500);
    if (!f.handle) co_return Response(404);
    co_return answer_opened(req, f);
  };
}

Service single_file_service(std::filesystem::path file) {
  return [file = std::move(file)](Request& req) -> asio::awaitable<Response> {
    if (req.method != "GET" && req.method != "HEAD") co_return method_not_allowed();
    OpenedFile f = open_for_serving(file, req.file_budget);
    if (f.error) co_return Response(500);
    if (!f.handle) co_return Response(404);
    co_return answer_opened(req, f);
  };
}

}  // namespace tessara::server
