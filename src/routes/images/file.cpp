/*
 * Decodes a request for an image's file and hands it, with the caller's visibility, to
 * server::serve_image_file, whose response is returned unchanged.
 */
#include "routes/images/file.h"

#include <utility>

#include "server/caller_visibility.h"
#include "server/media_file.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> get_image_file(std::shared_ptr<core::AppState> state, server::Request& req,
                                                        services::MountRoots mounts) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  auto query = server::read_query<MediaQuery>(req);
  // Built in its own statement because the call below moves state away; dereferencing it among
  // those arguments could meet an emptied pointer.
  services::DirectoryVisible visible = server::CallerVisibility::of(*state, req.peer.ip).predicate();
  co_return co_await server::serve_image_file(std::move(state), image_id, query.directory_id, std::move(query.library_id),
                                              std::move(query.file_hash), req, std::move(mounts), std::move(visible));
}

}  // namespace tessara::routes::images
