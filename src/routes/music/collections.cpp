// Music collections: list, create, read, change, delete, and their members.
#include <utility>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "routes/music/routes.h"
#include "services/metadata/text_decode.h"
#include "services/music/music_collections.h"

namespace tessara::routes::music {

namespace {

namespace m = services::music;

// Serves both create and update. The optionals keep "not given" apart from an empty string, which
// matters for an update; create adds its own rule that a name is needed.
struct CollectionBody {
  std::optional<std::string> name;
  std::optional<std::string> description;
  static constexpr auto schema() {
    return server::record("CollectionBody", server::field("name", &CollectionBody::name),
                          server::field("description", &CollectionBody::description));
  }
};

// Names one member by type and id together, so item 5 of one type is not confused with item 5 of
// another. Adding and removing use the same shape.
struct CollectionItemBody {
  std::string item_type;
  std::int64_t item_id = 0;
  static constexpr auto schema() {
    return server::record("CollectionItemBody", server::field("item_type", &CollectionItemBody::item_type),
                          server::field("item_id", &CollectionItemBody::item_id));
  }
};

// Used by the handlers that return a collection value; delete_collection has none and writes its
// reply by hand.
server::Response collection_answer(const core::Json& value) { return server::json_response(200, core::dump_compact(value)); }

}  // namespace

// The query is needed only for its library_id, so it is not kept. What the caller may see is
// worked out here and travels into the job as a value.
boost::asio::awaitable<server::Response> list_collections(std::shared_ptr<core::AppState> state,
                                                          server::Request& req) {
  auto library = music_library(*state, read_music_query(req).library_id);
  auto job = [library, seen = visible_folders(*state, req)] { return m::list_music_collections(*library, seen); };
  co_return collection_answer(co_await core::run_blocking(std::move(job)));
}

boost::asio::awaitable<server::Response> create_collection(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  auto query = read_music_query(req);
  auto body = server::read_json<CollectionBody>(req);
  // A missing name is treated like an empty one, and trimming comes before the test: "  Jazz " is
  // stored as "Jazz", while a name of spaces alone is refused. The result is copied into its own
  // string within this statement, because the value_or temporary ends with it.
  std::string name(services::trim_unicode(body.name.value_or("")));
  if (name.empty()) throw core::AppError::bad_request(std::string(m::kCollectionNameRequired));
  auto library = music_library(*state, query.library_id);
  // The description goes along as an optional and is not trimmed, so the service can tell a
  // missing one from an empty one.
  auto job = [library, name = std::move(name), description = std::move(body.description)] {
    return m::create_music_collection(*library, name, description);
  };
  co_return collection_answer(co_await core::run_blocking(std::move(job)));
}

// The id in the path is the collection's; the library it belongs to comes from the query.
boost::asio::awaitable<server::Response> get_collection(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto library = music_library(*state, read_music_query(req).library_id);
  auto job = [library, id, seen = visible_folders(*state, req)] { return m::music_collection_detail(*library, id, seen); };
  co_return collection_answer(co_await core::run_blocking(std::move(job)));
}

// Reads the path, the query and the body before the job is made, so a request that cannot be read
// changes nothing.
boost::asio::awaitable<server::Response> update_collection(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto query = read_music_query(req);
  auto body = server::read_json<CollectionBody>(req);
  auto library = music_library(*state, query.library_id);
  auto job = [library, id, body = std::move(body), seen = visible_folders(*state, req)] {
    // Name and description are passed as the optionals that were read; unlike in
    // create_collection, a missing name is not an error at this point. The visible folders go
    // along because the reply is built from the value this call returns.
    return m::update_music_collection(*library, id, body.name, body.description, seen);
  };
  co_return collection_answer(co_await core::run_blocking(std::move(job)));
}

boost::asio::awaitable<server::Response> delete_collection(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto library = music_library(*state, read_music_query(req).library_id);
  // The job returns nothing, so the fixed reply depends only on its finishing without an
  // exception. Awaiting it first is what keeps "deleted" from being sent ahead of the deletion.
  auto job = [library, id] { m::delete_music_collection(*library, id); };
  co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, R"({"deleted":true})");
}

// The path names the collection and the body names the item to put in it. The item type is passed
// on as plain text, so judging it is left to the service.
boost::asio::awaitable<server::Response> add_collection_item(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto query = read_music_query(req);
  auto body = server::read_json<CollectionItemBody>(req);
  auto library = music_library(*state, query.library_id);
  auto job = [library, id, body = std::move(body), seen = visible_folders(*state, req)] {
    return m::add_music_collection_item(*library, id, body.item_type, body.item_id, seen);
  };
  co_return collection_answer(co_await core::run_blocking(std::move(job)));
}

// The item to remove is named in the body and not in the path, so this request needs a JSON body
// just as adding does.
boost::asio::awaitable<server::Response> remove_collection_item(std::shared_ptr<core::AppState> state,
                                                                server::Request& req) {
  const auto id = server::path_int<std::int64_t>(req, "id");
  auto query = read_music_query(req);
  auto body = server::read_json<CollectionItemBody>(req);
  auto library = music_library(*state, query.library_id);
  // The body is moved into the job, so its strings live as long as the job does and do not depend
  // on the request.
  auto job = [library, id, body = std::move(body), seen = visible_folders(*state, req)] {
    return m::remove_music_collection_item(*library, id, body.item_type, body.item_id, seen);
  };
  co_return collection_answer(co_await core::run_blocking(std::move(job)));
}

}  // namespace tessara::routes::music
