#pragma once
// The /api/library routes: statistics, the untagged count, the live event stream, the task queue
// overview and control, and the maintenance and tagging jobs of the primary library.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/events.h"
#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::library {

// Waits the routes depend on; tests shorten them.
struct LibraryRouteOptions {
  // A ":\n\n" comment after this long without a frame.
  core::SteadyClock::duration keep_alive = core::kSseKeepAlive;
  // A subscriber's visible directories are re-read at least this often.
  core::SteadyClock::duration visibility_refresh = std::chrono::seconds(5);
};

// Registers the routes on the "/api/library" group.
void register_library_routes(server::RouteGroup& library, std::shared_ptr<core::AppState> state,
                             LibraryRouteOptions options = {});

// GET /stats
boost::asio::awaitable<server::Response> library_stats(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /untagged
boost::asio::awaitable<server::Response> get_untagged_count(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// GET /queue/tasks
boost::asio::awaitable<server::Response> list_tasks(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /queue
boost::asio::awaitable<server::Response> get_queue_status(std::shared_ptr<core::AppState> state,
                                                          server::Request& req);
// POST /queue/tasks/{task_id}/cancel
boost::asio::awaitable<server::Response> cancel_task(std::shared_ptr<core::AppState> state, server::Request& req);
// POST /queue/reset
boost::asio::awaitable<server::Response> reset_queue(std::shared_ptr<core::AppState> state, server::Request& req);
// DELETE /clear-pending-tasks
boost::asio::awaitable<server::Response> cancel_pending_tasks(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);
// POST /clear-duplicate-tasks
boost::asio::awaitable<server::Response> clear_duplicate_tasks(std::shared_ptr<core::AppState> state,
                                                               server::Request& req);
// DELETE /queue/pending/directory/{directory_id}
boost::asio::awaitable<server::Response> clear_directory_tag_queue(std::shared_ptr<core::AppState> state,
                                                                   server::Request& req);
// DELETE /queue/pending
boost::asio::awaitable<server::Response> clear_pending_queue(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
// POST /queue/retry-failed
boost::asio::awaitable<server::Response> retry_failed_tasks(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// POST /queue/pause
boost::asio::awaitable<server::Response> pause_queue(std::shared_ptr<core::AppState> state, server::Request& req);
// POST /queue/resume
boost::asio::awaitable<server::Response> resume_queue(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /queue/paused
boost::asio::awaitable<server::Response> get_queue_paused(std::shared_ptr<core::AppState> state,
                                                          server::Request& req);
// DELETE /queue/completed
boost::asio::awaitable<server::Response> clear_completed_tasks(std::shared_ptr<core::AppState> state,
                                                               server::Request& req);

// POST /file-missing
boost::asio::awaitable<server::Response> mark_file_missing(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);
// POST /import-file
boost::asio::awaitable<server::Response> import_single_file(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// POST /verify-files
boost::asio::awaitable<server::Response> queue_file_verification(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req);
// POST /clean-missing
boost::asio::awaitable<server::Response> clean_missing_references(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req);
// POST /regenerate-thumbnails
boost::asio::awaitable<server::Response> regenerate_missing_thumbnails(std::shared_ptr<core::AppState> state,
                                                                       server::Request& req);
// POST /tag-untagged
boost::asio::awaitable<server::Response> tag_untagged_images(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
// POST /detect-ages
boost::asio::awaitable<server::Response> queue_age_detection(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);

// GET /events
boost::asio::awaitable<server::Response> stream_library_events(std::shared_ptr<core::AppState> state,
                                                               server::Request& req, LibraryRouteOptions options);

}  // namespace tessara::routes::library
