/*
 * Handles the requests that change a collection: its own fields, its removal, and adding, removing
 * or reordering its members. A handler reads the path id and body on the coroutine, moves the
 * values into a job and awaits it on the blocking pool, because the collection services work on
 * the library databases. Adding and removing first narrow the member list to what the caller may
 * see, inside that same job. The last function binds these handlers, and the reading ones declared
 * in routes.h, to their paths.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/collections/routes.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/collections/collection_editing.h"

namespace tessara::routes::collections {

namespace svc = services::collections;

namespace {

// The optionals pass through to the service unchanged, so an unset field arrives there as an empty
// optional and not as an empty string or a zero id.
struct CollectionUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int64_t> cover_image_id;
  static constexpr auto schema() {
    return server::record("CollectionUpdate", server::field("name", &CollectionUpdate::name),
                          server::field("description", &CollectionUpdate::description),
                          server::field("cover_image_id", &CollectionUpdate::cover_image_id));
  }
};

// Names one member by image, folder and library together. The folder and library are what the
// visibility check needs to judge an item.
struct CollectionItemLocator {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::string library_id;
  static constexpr auto schema() {
    return server::record("CollectionItemLocator", server::field("image_id", &CollectionItemLocator::image_id),
                          server::field("directory_id", &CollectionItemLocator::directory_id),
                          server::field("library_id", &CollectionItemLocator::library_id));
  }
};

// Either list may be left out and then stays empty, so a body with only image_ids still parses and
// the service gets an empty items list.
struct CollectionItemsBody {
  std::vector<std::int64_t> image_ids;
  std::vector<CollectionItemLocator> items;
  static constexpr auto schema() {
    return server::record("CollectionItemsBody", server::field_or_default("image_ids", &CollectionItemsBody::image_ids),
                          server::field_or_default("items", &CollectionItemsBody::items));
  }
};

// The body's members in the services' terms.
struct Members {
  std::vector<svc::MemberLocator> items;
  std::vector<std::int64_t> image_ids;
};

// Keeps the order of both lists, which reordering depends on. For example, items [{3, 2, "a"}]
// with image_ids [7] becomes one locator {3, 2, "a"} and the id list [7].
Members read_members(const server::Request& req) {
  auto body = server::read_json<CollectionItemsBody>(req);
  Members out;
  out.items.reserve(body.items.size());
  // The loop variable is a non-const reference so that library_id can be moved out; body is local
  // and its items are not read again.
  for (auto& i : body.items) out.items.push_back({i.image_id, i.directory_id, std::move(i.library_id)});
  out.image_ids = std::move(body.image_ids);
  return out;
}

// Members in folders the caller may not see are left out: nothing is written about them. Blocking.
void drop_hidden_members(Members& members, const db::LibraryRegistry& registry, const server::CallerVisibility& seen) {
  // An unrestricted caller skips the library lookup for each item.
  if (seen.unrestricted()) return;
  const services::DirectoryVisible visible = seen.predicate();
  std::erase_if(members.items, [&](const svc::MemberLocator& item) {
    if (item.library_id.empty()) return false;  // refused by the editing itself
    const auto library = db::library_context(registry, item.library_id);
    // An item whose library is not found is dropped like a hidden one. The test for a missing
    // library must come first, since the right-hand side dereferences the lookup's result.
    return !library || !visible(**library, item.directory_id);
  });
}

server::Response success() { return server::json_response(200, R"({"success":true})"); }

}  // namespace

boost::asio::awaitable<server::Response> update_collection(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto collection_id = server::path_int<std::int64_t>(req, "collection_id");
  auto body = server::read_json<CollectionUpdate>(req);
  // The name and description are moved out of body, so body must not be read for them after this
  // line.
  svc::CollectionChanges changes{std::move(body.name), std::move(body.description), body.cover_image_id};
  // The job holds its own reference to the application state and owns the changes, so nothing it
  // uses belongs to the request.
  auto job = [state, collection_id, changes = std::move(changes)] {
    svc::update_collection(*state->libraries, collection_id, changes);
  };
  co_await core::run_blocking(std::move(job));
  co_return success();
}

// Needs only the id from the path; no body is read.
boost::asio::awaitable<server::Response> delete_collection(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto collection_id = server::path_int<std::int64_t>(req, "collection_id");
  auto job = [state, collection_id] { svc::delete_collection(*state->libraries, collection_id); };
  co_await core::run_blocking(std::move(job));
  co_return success();
}

// Answers with the service's own count of added members. With three items sent and one of them
// hidden, the service sees two, so the hidden one cannot be part of the count.
boost::asio::awaitable<server::Response> add_collection_items(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  const auto collection_id = server::path_int<std::int64_t>(req, "collection_id");
  Members members = read_members(req);
  // The caller's visibility is worked out here, while the lambda is being built, so the job never
  // touches req. The lambda is mutable because the filter erases from its captured members.
  auto job = [state, collection_id, members = std::move(members),
              seen = server::CallerVisibility::of(*state, req.peer.ip)]() mutable {
    // Must run before the service call, and runs inside the job because it blocks on library
    // lookups.
    drop_hidden_members(members, *state->libraries, seen);
    return svc::add_collection_items(*state->libraries, collection_id, members.items, members.image_ids);
  };
  const std::int64_t added = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  out["added"] = added;
  out["success"] = true;
  co_return server::json_response(200, core::dump_compact(out));
}

// Filters like adding does, but the reply carries no count, so it does not tell the caller that
// some items were left out.
boost::asio::awaitable<server::Response> remove_collection_items(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req) {
  const auto collection_id = server::path_int<std::int64_t>(req, "collection_id");
  Members members = read_members(req);
  auto job = [state, collection_id, members = std::move(members),
              seen = server::CallerVisibility::of(*state, req.peer.ip)]() mutable {
    drop_hidden_members(members, *state->libraries, seen);
    svc::remove_collection_items(*state->libraries, collection_id, members.items, members.image_ids);
  };
  co_await core::run_blocking(std::move(job));
  co_return success();
}

boost::asio::awaitable<server::Response> reorder_collection_items(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req) {
  const auto collection_id = server::path_int<std::int64_t>(req, "collection_id");
  Members members = read_members(req);
  // Both lists go to the service in the order the request gave them.
  auto job = [state, collection_id, members = std::move(members)] {
    svc::reorder_collection_items(*state->libraries, collection_id, members.items, members.image_ids);
  };
  co_await core::run_blocking(std::move(job));
  co_return success();
}

// The lambdas capture the shared pointer by value, so the registered routes keep the state alive.
// Each handler also takes its own copy as a coroutine parameter, while the request is passed by
// reference and must outlive the coroutine.
void register_collection_routes(server::RouteGroup& collections, std::shared_ptr<core::AppState> state) {
  collections.get("/", [state](server::Request& r) { return list_collections(state, r); });
  collections.post("/", [state](server::Request& r) { return create_collection(state, r); });
  collections.get("/{collection_id}", [state](server::Request& r) { return get_collection(state, r); });
  collections.patch("/{collection_id}", [state](server::Request& r) { return update_collection(state, r); });
  collections.del("/{collection_id}", [state](server::Request& r) { return delete_collection(state, r); });
  collections.post("/{collection_id}/items", [state](server::Request& r) { return add_collection_items(state, r); });
  // This DELETE reads a JSON body, as the POST on the same path does, to learn which members to
  // remove.
  collections.del("/{collection_id}/items", [state](server::Request& r) { return remove_collection_items(state, r); });
  collections.patch("/{collection_id}/items/reorder",
                    [state](server::Request& r) { return reorder_collection_items(state, r); });
}

}  // namespace tessara::routes::collections
