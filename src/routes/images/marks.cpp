/*
 * Changes the rating and favourite marks of library items over HTTP. Each handler reads its input
 * first, then packs the values into a job for core::run_blocking and builds the JSON reply once
 * that job is done. The caller's visibility is worked out from the peer address while the job is
 * being made and applied inside it, ahead of the write or as a predicate handed to the service.
 * Rating and toggle take their ids from the query string, the other two from a JSON body.
 */
#include "routes/images/marks.h"

#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "routes/images/single.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/library/item_marks.h"
#include "services/library/watch_directories.h"

namespace tessara::routes::images {

namespace {

// What the favourite mark answers for a directory without a database.
constexpr std::string_view kFavoriteDirectoryNotFound = "Directory database not found";

// Both ids are optional here, unlike in MediaQuery's required_locator, so a rating may name its
// item by image id alone.
struct RatingQuery {
  std::string rating;
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;

  static constexpr auto schema() {
    return server::record("RatingQuery", server::field("rating", &RatingQuery::rating),
                          server::field("library_id", &RatingQuery::library_id),
                          server::field("directory_id", &RatingQuery::directory_id));
  }
};

struct FavoriteRequest {
  bool is_favorite = false;
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    return server::record("FavoriteRequest", server::field("is_favorite", &FavoriteRequest::is_favorite),
                          server::field("directory_id", &FavoriteRequest::directory_id),
                          server::field("library_id", &FavoriteRequest::library_id));
  }
};

struct LocatorItem {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    return server::record("ImageLocator", server::field("image_id", &LocatorItem::image_id),
                          server::field("directory_id", &LocatorItem::directory_id),
                          server::field("library_id", &LocatorItem::library_id));
  }
};

struct UnfavoriteRequest {
  std::vector<LocatorItem> items;

  static constexpr auto schema() {
    return server::record("UnfavoriteRequest", server::field("items", &UnfavoriteRequest::items));
  }
};

}  // namespace

boost::asio::awaitable<server::Response> update_image_rating(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  auto query = server::read_query<RatingQuery>(req);
  // Checked before the job is made, so an unknown rating costs no hand-over to the pool.
  if (!services::is_content_rating(query.rating))
    throw core::AppError::bad_request("Invalid rating: " + query.rating);
  // The query is copied into the job rather than moved, because the reply below still reads its
  // rating.
  auto job = [state, image_id, query, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
    // Without a directory id there is nothing for a seen.require call to check, so the service
    // gets the predicate together with the optional id.
    services::set_image_rating(*library, image_id, query.directory_id, query.rating, seen.predicate());
  };
  co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(core::Json{{"rating", query.rating}}));
}

boost::asio::awaitable<server::Response> toggle_image_favorite(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  // The pair holds the directory id first and the library id second; a missing id ends the request
  // here, before any job is made.
  const auto locator = required_locator(server::read_query<MediaQuery>(req));
  auto job = [state, image_id, locator, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    const db::LibraryHandle library = db::require_library(*state->libraries, locator.second);
    // Has to stay ahead of the toggle, so that a refused directory keeps its marks as they were.
    seen.require(*library, locator.first, "Directory not found");
    return services::toggle_image_favorite_mark(*library, locator.first, image_id);
  };
  const bool now = co_await core::run_blocking(std::move(job));
  // The request names no target state, so the reply is how the client learns which way the mark
  // went.
  co_return server::json_response(200, core::dump_compact(core::Json{{"is_favorite", now}}));
}

boost::asio::awaitable<server::Response> update_image_favorite(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  auto body = server::read_json<FavoriteRequest>(req);
  auto job = [state, image_id, body, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    seen.require(*state->libraries, body.library_id, body.directory_id, kFavoriteDirectoryNotFound);
    // The braces fill the item's address in the order image, directory, library; the bulk handler
    // below relies on the same order.
    return services::set_image_favorite(*state->libraries, {image_id, body.directory_id, body.library_id},
                                        body.is_favorite);
  };
  const bool now = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200,
                                  core::dump_compact(core::Json{{"image_id", image_id}, {"is_favorite", now}}));
}

boost::asio::awaitable<server::Response> unfavorite_images(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  auto body = server::read_json<UnfavoriteRequest>(req);
  // 400 items pass and 401 are refused. The message spells the number out, so it has to change
  // together with the constant.
  if (body.items.size() > kMaxUnfavoriteItems)
    throw core::AppError::bad_request("At most 400 items may be updated");
  // Taken before the items are moved into the job, which leaves the vector empty. It counts list
  // entries, not distinct images: one image sent twice gives 2, and an empty list gives 0.
  const auto count = static_cast<std::int64_t>(body.items.size());
  // The walk stops at the first failing item; the ones before it keep their change.
  auto job = [state, items = std::move(body.items), seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // Items may name different directories and libraries, so the visibility check is repeated for
    // each one. If the third of five is refused, the first two stay unmarked and the client gets
    // the error instead of a count.
    for (const auto& item : items) {
      seen.require(*state->libraries, item.library_id, item.directory_id, kFavoriteDirectoryNotFound);
      services::set_image_favorite(*state->libraries, {item.image_id, item.directory_id, item.library_id}, false);
    }
  };
  co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(core::Json{{"updated", count}}));
}

}  // namespace tessara::routes::images
