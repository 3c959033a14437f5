#pragma once
// The one file responder, used by every route that answers with a file: GET and HEAD only (other
// methods 405), Content-Type by extension, Last-Modified, single byte ranges (206, 416),
// If-Modified-Since (304), If-Unmodified-Since (412) and If-Range on the modification time. The
// body is streamed by the connection from the open file; it is never read into memory.
#include <filesystem>
#include <optional>

#include "server/http_types.h"

namespace tessara::server {

// Serves `path` for `req`. A missing file (or one that is not a regular file) answers 404; a
// directory serves its "index.html". Opening runs on the blocking pool, so a file on a slow or
// vanished drive never holds an io thread.
asio::awaitable<Response> serve_file(const Request& req, std::filesystem::path path);

// Where a static-directory service finds the request's relative path.
enum class StaticPathFrom {
  MountPath,    // a nested service: Request::mount_path
  RequestPath,  // the router's fallback: the whole request path
};

// A static-file service over `root`, one of the program's own folders (thumbnails, the front end):
// its files are opened in the request's task. The relative path is percent-decoded; one that would
// leave the root ("..") answers 404. When `fallback_file` is given, a path naming no file is
// answered with that file and status 200 instead of 404.
Service static_dir_service(std::filesystem::path root, StaticPathFrom from = StaticPathFrom::MountPath,
                           std::optional<std::filesystem::path> fallback_file = std::nullopt);
// One file of the program's own (the front end's icon) for any path it is mounted at.
Service single_file_service(std::filesystem::path file);

// A parsed Range header against a file of `size` bytes.
struct ByteRange {
  enum Kind { None, Satisfiable, Unsatisfiable } kind = None;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// Only single ranges are honoured; a malformed header or several ranges give None (whole file).
ByteRange parse_range(std::string_view header, std::uint64_t size);

}  // namespace tessara::server
