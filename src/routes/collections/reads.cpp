/*
 * Answers the requests that list collections, create one, and show one with its members page by
 * page. Each handler turns its query or body into the service's own types, runs the service call
 * on the blocking pool and sends the JSON it returns with status 200. Listing and showing also
 * pass along a function that finds the folders the caller may see, which the service can run
 * against a library's connection.
 */
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/collections/routes.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/collections/collection_reads.h"

namespace tessara::routes::collections {

namespace svc = services::collections;

namespace {

struct CollectionListQuery {
  std::optional<std::string> media_type;
  static constexpr auto schema() {
    return server::record("CollectionListQuery", server::field("media_type", &CollectionListQuery::media_type));
  }
};

// Only the name is a plain string; the other two may be absent.
struct CollectionCreate {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> media_type;
  static constexpr auto schema() {
    return server::record("CollectionCreate", server::field("name", &CollectionCreate::name),
                          server::field("description", &CollectionCreate::description),
                          server::field("media_type", &CollectionCreate::media_type));
  }
};

// The paging numbers are signed and optional, so a missing, zero or negative value can get this
// far; the handler passes both through the clamp functions before use.
struct CollectionDetailQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> media_type;
  static constexpr auto schema() {
    return server::record("CollectionDetailQuery", server::field("page", &CollectionDetailQuery::page),
                          server::field("per_page", &CollectionDetailQuery::per_page),
                          server::field("media_type", &CollectionDetailQuery::media_type));
  }
};

// The directories of a library.db the caller may see.
svc::VisibleDirectoryQuery caller_directories(const server::CallerVisibility& seen) {
  // Captures the visibility by value, because the function runs later, inside the job, when the
  // handler's own object may be gone.
  return [seen](db::Connection& conn) { return seen.directory_ids(conn); };
}

}  // namespace

boost::asio::awaitable<server::Response> list_collections(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto query = server::read_query<CollectionListQuery>(req);
  const auto kind = svc::media_kind_from_query(query.media_type);
  // Stays default-constructed for an unrestricted caller, so the service is given no folder lookup
  // to run.
  svc::VisibleDirectoryQuery visibility;
  if (const auto seen = server::CallerVisibility::of(*state, req.peer.ip); !seen.unrestricted())
    visibility = caller_directories(seen);
  auto job = [state, kind, visibility = std::move(visibility)] {
    return svc::list_collections(*state->libraries, kind, visibility);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

// The media type goes through the same conversion as the query parameter of the reading routes, so
// all three accept the same values.
boost::asio::awaitable<server::Response> create_collection(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto body = server::read_json<CollectionCreate>(req);
  svc::NewCollection collection{std::move(body.name), std::move(body.description),
                                svc::media_kind_from_query(body.media_type)};
  auto job = [state, collection = std::move(collection)] { return svc::create_collection(*state->libraries, collection); };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> get_collection(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto collection_id = server::path_int<std::int64_t>(req, "collection_id");
  const auto query = server::read_query<CollectionDetailQuery>(req);
  svc::DetailRequest request;
  request.collection_id = collection_id;
  // From here on only the clamped page and page size are used, never the raw query values.
  request.page = svc::clamp_detail_page(query.page);
  request.per_page = svc::clamp_detail_per_page(query.per_page);
  request.kind = svc::media_kind_from_query(query.media_type);
  // Set for every caller, including an unrestricted one, unlike in the list handler. The temporary
  // visibility object may end here because the function holds a copy.
  request.visibility = caller_directories(server::CallerVisibility::of(*state, req.peer.ip));
  auto job = [state, request = std::move(request)] { return svc::collection_detail(*state->libraries, request); };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

}  // namespace tessara::routes::collections
