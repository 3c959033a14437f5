#pragma once
// The /api/directories routes for parent folders, moving a directory, its ComfyUI node choice and
// re-reading its generation metadata.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::directories {

// POST /add-parent
boost::asio::awaitable<server::Response> add_parent_directory(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);
// GET /parents: grouped from the children the caller may see.
boost::asio::awaitable<server::Response> list_parent_directories(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req);
// DELETE /parents
boost::asio::awaitable<server::Response> remove_parent_directory(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req);
// PATCH /{directory_id}/path
boost::asio::awaitable<server::Response> update_directory_path(std::shared_ptr<core::AppState> state,
                                                               server::Request& req);
// GET /{directory_id}/comfyui-nodes
boost::asio::awaitable<server::Response> get_comfyui_nodes(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);
// PATCH /{directory_id}/comfyui-config
boost::asio::awaitable<server::Response> update_comfyui_config(std::shared_ptr<core::AppState> state,
                                                               server::Request& req);
// POST /{directory_id}/reextract-metadata
boost::asio::awaitable<server::Response> reextract_directory_metadata(std::shared_ptr<core::AppState> state,
                                                                      server::Request& req);

}  // namespace tessara::routes::directories
