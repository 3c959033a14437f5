#pragma once
// The path gate as a request sees it: a client-named file is admitted only when the watched
// directory that owns it (the one a scan would put it in) is one this caller may see (its address
// scope and the family lock); any other path answers as one outside every watched directory.
// Loopback without the lock sees every directory. Blocking (file system and database).
#include <filesystem>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "services/library/watched_paths.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::server {

services::VisibleDirectoryFilter caller_directory_filter(const boost::asio::ip::address& caller, bool family_locked);

// resolve_watched_file_path for this caller; the same errors. A path that is not on the disk gets
// `missing` only where this caller may see where it would lie.
std::filesystem::path resolve_caller_file_path(const core::AppState& state, const boost::asio::ip::address& caller,
                                               std::string_view path,
                                               const services::MissingPathAnswer& missing = {});

// The missing answer of the routes that play a named video: NotFound "Video file not found".
core::AppError video_file_not_found();

// BadRequest "Path is not a file": a path the gate admitted that names a folder or some other
// thing than a plain file, where a route needs a file.
core::AppError path_is_not_a_file();

}  // namespace tessara::server
