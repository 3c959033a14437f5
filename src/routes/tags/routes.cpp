/*
 * Answers HTTP requests about a library's tags by running the database work as a job on the
 * blocking pool and sending the job's JSON back with status 200. A handler reads path and query
 * first and moves its own copies into the job, which picks the library, takes a connection from
 * that library's pool and calls the tag service. The list and suggestion handlers also record who
 * is calling before the job starts, so that the job can work out which folders that caller sees
 * and pass matching counts on. An empty search text or an invalid category is refused before a job
 * starts.
 */
#include "routes/tags/routes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "server/access_scope.h"
#include "server/request_readers.h"
#include "services/tagging/tag_vocabulary.h"

namespace tessara::routes::tags {
namespace {

// The initialisers serve as defaults for the fields declared with field_or_default: without them
// in the query, the request means page 1, 50 tags a page, sorted by "count". The filters are
// optionals instead, so that "not given" stays distinct from a given text.
struct TagListQuery {
  std::optional<std::string> q;
  std::optional<std::string> category;
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::string sort = "count";
  std::optional<std::string> library_id;
  static constexpr auto schema() {
    return server::record("TagListQuery", server::field("q", &TagListQuery::q),
                          server::field("category", &TagListQuery::category),
                          server::field_or_default("page", &TagListQuery::page),
                          server::field_or_default("per_page", &TagListQuery::per_page),
                          server::field_or_default("sort", &TagListQuery::sort),
                          server::field("library_id", &TagListQuery::library_id));
  }
};

struct TagAutocompleteQuery {
  std::string q;
  std::int64_t limit = 10;
  std::optional<std::string> library_id;
  static constexpr auto schema() {
    return server::record("TagAutocompleteQuery", server::field("q", &TagAutocompleteQuery::q),
                          server::field_or_default("limit", &TagAutocompleteQuery::limit),
                          server::field("library_id", &TagAutocompleteQuery::library_id));
  }
};

struct TagLibraryQuery {
  std::optional<std::string> library_id;
  static constexpr auto schema() {
    return server::record("TagLibraryQuery", server::field("library_id", &TagLibraryQuery::library_id));
  }
};

struct TagCategoryQuery {
  std::string category;
  std::optional<std::string> library_id;
  static constexpr auto schema() {
    return server::record("TagCategoryQuery", server::field("category", &TagCategoryQuery::category),
                          server::field("library_id", &TagCategoryQuery::library_id));
  }
};

// Absent or "primary": the primary library; otherwise a mounted one or 404.
db::LibraryHandle library_for(const core::AppState& state, const std::optional<std::string>& library_id) {
  // Only an absent parameter takes this shortcut. The text "primary" goes through require_library
  // like the id of a mounted library, so that function has to keep accepting it.
  if (!library_id) return state.libraries->primary();
  return db::require_library(*state.libraries, *library_id);
}

// The caller's live counts on the library's own connection: its scope by address and the family
// lock, read once.
struct Caller {
  server::AccessScope scope;
  bool family_locked;
};

// Copies the scope and the lock flag out of the request and the shared state before the job
// starts. Because the flag is loaded once, a lock switched during the request cannot make the
// folder filter and the tag counts disagree.
Caller caller_of(const core::AppState& state, const server::Request& req) {
  return {server::access_scope_from_name(server::access_scope_for_ip(req.peer.ip)), state.family_locked.load()};
}

// Builds the counts in two steps: first the folders this caller may see, then the tag counts over
// those folders. The lock flag goes into both steps, so the two must get the same value.
std::optional<services::TagCounts> live_counts(const db::LibraryContext& library, db::Connection& conn,
                                               const Caller& caller) {
  server::DirectoryVisibility v = server::visible_directory_ids(conn, caller.scope, caller.family_locked);
  std::optional<std::vector<std::int64_t>> visible;
  // An unset list and an empty one mean different things. An unrestricted caller leaves it unset,
  // a caller who sees folders 3 and 7 gets a list of those two ids, and a restricted caller who
  // sees none gets an empty list, which must not be mistaken for "no restriction".
  if (!v.unrestricted) visible = std::vector<std::int64_t>(v.ids.begin(), v.ids.end());
  return services::visible_tag_counts(library, visible, caller.family_locked);
}

}  // namespace

boost::asio::awaitable<server::Response> list_tags(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto query = server::read_query<TagListQuery>(req);
  const Caller caller = caller_of(*state, req);
  // The job owns its query and caller and shares ownership of the state, so it holds no reference
  // into the request while it runs on another thread.
  auto job = [state, caller, query = std::move(query)] {
    db::LibraryHandle library = library_for(*state, query.library_id);
    // Declared after the library handle, so it is destroyed first: the connection is given up
    // while the handle still holds the library. Keep this order in the other jobs too.
    auto conn = library->pool.get();
    const auto live = live_counts(*library, *conn, caller);
    services::TagListParams params{query.q, query.category, query.page, query.per_page, query.sort};
    return services::list_tags(*conn, params, live);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> autocomplete_tags(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  auto query = server::read_query<TagAutocompleteQuery>(req);
  // Checked before the job is queued, so an empty search text costs neither a pool thread nor a
  // connection.
  if (query.q.empty()) throw core::AppError::bad_request("Query parameter 'q' is required");
  const Caller caller = caller_of(*state, req);
  auto job = [state, caller, query = std::move(query)] {
    db::LibraryHandle library = library_for(*state, query.library_id);
    auto conn = library->pool.get();
    const auto live = live_counts(*library, *conn, caller);
    return services::autocomplete_tags(*conn, query.q, query.limit, live);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> get_tag(std::shared_ptr<core::AppState> state, server::Request& req) {
  std::string name = server::path_text(req, "tag_name");
  auto query = server::read_query<TagLibraryQuery>(req);
  auto job = [state, name = std::move(name), query = std::move(query)] {
    db::LibraryHandle library = library_for(*state, query.library_id);
    auto conn = library->pool.get();
    return services::get_tag(*conn, name);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

// The tag name comes from the path, but the new category comes from the query string, not from a
// request body.
boost::asio::awaitable<server::Response> update_tag_category(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  std::string name = server::path_text(req, "tag_name");
  auto query = server::read_query<TagCategoryQuery>(req);
  // The category comes first: an invalid one is reported even for an unknown library.
  if (!services::is_tag_category(query.category))
    throw core::AppError::bad_request("Invalid category: " + query.category);
  auto job = [state, name = std::move(name), query = std::move(query)] {
    db::LibraryHandle library = library_for(*state, query.library_id);
    auto conn = library->pool.get();
    return services::update_tag_category(*conn, name, query.category);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> tag_stats_overview(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  auto query = server::read_query<TagLibraryQuery>(req);
  auto job = [state, query = std::move(query)] {
    db::LibraryHandle library = library_for(*state, query.library_id);
    auto conn = library->pool.get();
    return services::tag_stats_overview(*conn);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

// Every lambda keeps its own shared pointer to the state, so the routes stay usable after this
// function returns.
void register_tag_routes(server::RouteGroup& tags, std::shared_ptr<core::AppState> state) {
  tags.get("/", [state](server::Request& r) { return list_tags(state, r); });
  tags.get("/autocomplete", [state](server::Request& r) { return autocomplete_tags(state, r); });
  tags.get("/stats/overview", [state](server::Request& r) { return tag_stats_overview(state, r); });
  tags.get("/{tag_name}", [state](server::Request& r) { return get_tag(state, r); });
  tags.patch("/{tag_name}/category", [state](server::Request& r) { return update_tag_category(state, r); });
}

}  // namespace tessara::routes::tags
