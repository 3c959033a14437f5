/*
 * Reports the canonical path and size of a requested file. A blocking job passes the path through
 * the server's path gate for this caller, then stats the result and accepts regular files only,
 * and the coroutine puts the outcome into a small JSON object.
 */
#include "routes/images/file_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "services/metadata/text_decode.h"
#include "server/path_gate.h"

namespace tessara::routes::images {

namespace {

struct FileInfo {
  std::string path;
  std::uint64_t size = 0;
};

FileInfo file_info(const core::AppState& state, const boost::asio::ip::address& caller,
                   const std::string& requested) {
  // Whatever made the gate refuse (a database failure too), the caller learns only that the path
  // is not admitted, or that it is missing where the gate lets this caller know.
  bool missing = false;
  std::filesystem::path canonical;
  try {
    canonical = server::resolve_caller_file_path(state, caller, requested, [&missing] {
      missing = true;
      return core::AppError::bad_request("Invalid file path");
    });
  } catch (const core::AppError&) {
    // The flag shows that the gate asked for the missing-path error, so its exception passes
    // unchanged; other AppErrors are replaced by one uniform refusal. Exceptions of other types
    // are not caught here.
    if (missing) throw;
    throw services::outside_watched_directory();
  }

  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) throw core::AppError::not_found("File not found");
  if (!S_ISREG(st.st_mode)) throw server::path_is_not_a_file();
  // The reported size comes from this second call. A file that vanishes after the first one gives
  // an error built from errno, not the 404 above.
  if (::stat(canonical.c_str(), &st) != 0) throw core::app_error_from_io(core::os_error_text(errno));
  // The path ends up in JSON, so bytes that are not valid UTF-8 are decoded lossily and the text
  // can then differ from the name on disk.
  return {services::from_utf8_lossy(canonical.string()), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

boost::asio::awaitable<server::Response> get_media_file_info(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  auto query = server::read_query<MediaFileInfoQuery>(req);
  auto job = [state, caller = req.peer.ip, requested = std::move(query.path)] {
    return file_info(*state, caller, requested);
  };
  FileInfo info = co_await core::run_blocking(std::move(job));

  core::OrderedJson body = core::OrderedJson::object();
  body["path"] = std::move(info.path);
  body["size"] = info.size;
  co_return server::json_response(200, core::dump_compact(body));
}

}  // namespace tessara::routes::images
