#pragma once
// GET /api/images/media/file-info?path=...: the canonical path and size of a file inside a watched
// directory.
#include <memory>
#include <string>

#include "server/http_types.h"
#include "server/request_readers.h"
#include "core/app_state.h"

namespace tessara::routes::images {

struct MediaFileInfoQuery {
  std::string path;

  static constexpr auto schema() {
    return server::record("MediaFileInfoQuery", server::field("path", &MediaFileInfoQuery::path));
  }
};

boost::asio::awaitable<server::Response> get_media_file_info(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);

}  // namespace tessara::routes::images
