/*
 * Answers the library routes by turning each request into one call on the registry in the shared
 * app state. A handler copies what it needs out of the request, packs it with the state into a
 * job, awaits that job on `core::run_blocking` and sends the resulting JSON with status 200.
 * Unmounting skips the job and runs inline. Nothing is caught here, so an exception from parsing
 * or from a service leaves the coroutine and no answer is built.
 */
#include "routes/libraries/routes.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/runtime.h"
#include "server/request_readers.h"
#include "services/library/mounted_libraries.h"

namespace tessara::routes::libraries {

namespace {

// `path` and `name` have no fallback in the schema, the two flags do: a body with just those two
// strings gives `auto_mount` true and `create_new` false.
struct AddLibraryBody {
  std::string path;
  std::string name;
  bool auto_mount = true;
  bool create_new = false;

  static constexpr auto schema() {
    using server::field;
    using server::field_or_default;
    return server::record("AddLibraryRequest", field("path", &AddLibraryBody::path),
                          field("name", &AddLibraryBody::name),
                          field_or_default("auto_mount", &AddLibraryBody::auto_mount),
                          field_or_default("create_new", &AddLibraryBody::create_new));
  }
};

// An empty optional means the field was not sent, which differs from false: {"name": "X"} reaches
// the service with a name and no value for `auto_mount`.
struct UpdateLibraryBody {
  std::optional<std::string> name;
  std::optional<bool> auto_mount;

  static constexpr auto schema() {
    using server::field;
    return server::record("UpdateLibraryRequest", field("name", &UpdateLibraryBody::name),
                          field("auto_mount", &UpdateLibraryBody::auto_mount));
  }
};

server::Response answer(const core::Json& body) { return server::json_response(200, core::dump_compact(body)); }

using State = std::shared_ptr<core::AppState>;
using Reply = boost::asio::awaitable<server::Response>;

Reply list_libraries(State state, server::Request&) {
  // The job holds its own reference to the state, so the registry outlives the work on the other
  // thread.
  auto job = [state] { return services::list_libraries(*state->libraries); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply add_library(State state, server::Request& req) {
  const auto body = server::read_json<AddLibraryBody>(req);
  // Filled by position: swapping the two strings or the two flags would still compile, so keep
  // this order equal to the service struct.
  services::AddLibraryRequest request{body.path, body.name, body.auto_mount, body.create_new};
  auto job = [state, request] { return services::add_library(*state->libraries, request); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply get_library(State state, server::Request& req) {
  auto job = [state, uuid = server::path_text(req, "uuid")] { return services::get_library(*state->libraries, uuid); };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply update_library(State state, server::Request& req) {
  std::string uuid = server::path_text(req, "uuid");
  const auto body = server::read_json<UpdateLibraryBody>(req);
  services::UpdateLibraryRequest request{body.name, body.auto_mount};
  auto job = [state, uuid = std::move(uuid), request] {
    return services::update_library(*state->libraries, uuid, request);
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply remove_library(State state, server::Request& req) {
  auto job = [state, uuid = server::path_text(req, "uuid")] {
    return services::remove_library(*state->libraries, uuid);
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply mount_library(State state, server::Request& req) {
  auto job = [state, uuid = server::path_text(req, "uuid")] {
    return services::mount_library(*state->libraries, uuid);
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

// Only a map change under the registry lock: no blocking job.
Reply unmount_library(State state, server::Request& req) {
  co_return answer(services::unmount_library(*state->libraries, server::path_text(req, "uuid")));
}

}  // namespace

// Each route's lambda keeps a copy of the state and passes it by value into the coroutine frame.
// The request goes in by reference and must outlive the awaited handler.
void register_libraries_routes(server::RouteGroup& libraries, std::shared_ptr<core::AppState> state) {
  libraries.get("/", [state](server::Request& r) { return list_libraries(state, r); });
  libraries.post("/", [state](server::Request& r) { return add_library(state, r); });
  libraries.get("/{uuid}", [state](server::Request& r) { return get_library(state, r); });
  libraries.patch("/{uuid}", [state](server::Request& r) { return update_library(state, r); });
  libraries.del("/{uuid}", [state](server::Request& r) { return remove_library(state, r); });
  libraries.post("/{uuid}/mount", [state](server::Request& r) { return mount_library(state, r); });
  libraries.post("/{uuid}/unmount", [state](server::Request& r) { return unmount_library(state, r); });
}

}  // namespace tessara::routes::libraries
