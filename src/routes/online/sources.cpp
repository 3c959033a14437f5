/*
 * Serves the registry of remote sources and wires the whole online route group to its handlers. A
 * handler reads what it needs from the request, then passes a job to core::run_blocking; the job
 * opens its own connection to online.db, so no connection is shared between requests. Jobs and
 * handlers refuse by throwing AppError, and a finished job's result becomes the JSON or empty
 * answer. Several jobs capture handler locals by reference, which holds because the coroutine
 * frame stays alive until the awaited job ends.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "online/credentials.h"
#include "online/online_db.h"
#include "online/security.h"
#include "online/sources.h"
#include "routes/online/routes.h"
#include "server/access_scope.h"
#include "server/request_readers.h"
#include "services/metadata/text_decode.h"

namespace tessara::routes::online {
namespace {

namespace ol = tessara::online;
using core::AppError;

// Body of a create request. A body without allow_local_network keeps the initialiser, false, so
// reaching the local network has to be asked for.
struct SourceRequest {
  std::string provider_family;
  std::string display_name;
  std::string base_url;
  std::optional<std::string> policy_profile;
  bool allow_local_network = false;
  static constexpr auto schema() {
    return server::record("SourceRequest", server::field("provider_family", &SourceRequest::provider_family),
                          server::field("display_name", &SourceRequest::display_name),
                          server::field("base_url", &SourceRequest::base_url),
                          server::field("policy_profile", &SourceRequest::policy_profile),
                          server::field_or_default("allow_local_network", &SourceRequest::allow_local_network));
  }
};

// Body of a change request. An empty optional means "leave the stored value", and since family,
// base URL and local-network permission have no field here, a patch cannot alter them.
struct SourcePatch {
  std::optional<std::string> display_name;
  std::optional<bool> enabled;
  std::optional<std::string> policy_profile;
  static constexpr auto schema() {
    return server::record("SourcePatch", server::field("display_name", &SourcePatch::display_name),
                          server::field("enabled", &SourcePatch::enabled),
                          server::field("policy_profile", &SourcePatch::policy_profile));
  }
};

constexpr std::string_view kFamilyRefusal = "Supported provider families are didedurarive and danbooru";
constexpr std::string_view kLocalNetworkRefusal = "Sources on the local network can only be added from this machine";

core::Json list_job(const std::filesystem::path& data_dir) {
  auto conn = ol::open_online_db(data_dir);
  // The column list comes from the same module as read_remote_source_row, which reads the row by
  // that layout; keep the two together.
  auto st = conn.prepare("SELECT " + std::string(ol::kRemoteSourceColumns) +
                         " FROM remote_sources ORDER BY display_name");
  // Starting from an explicit array makes an empty registry answer {"sources": []} rather than
  // null.
  core::Json sources = core::Json::array();
  while (st.step()) sources.push_back(ol::remote_source_to_value(ol::read_remote_source_row(st)));
  return core::Json{{"sources", std::move(sources)}};
}

// Leaves the duplicate check to the database instead of looking first, so two simultaneous
// creations of one origin cannot both succeed.
void insert_job(const std::filesystem::path& data_dir, const ol::RemoteSource& s) {
  auto conn = ol::open_online_db(data_dir);
  try {
    // The statement names no columns, so the values must follow the table's column order, and a
    // column added to remote_sources needs a value here too. s.enabled is not bound: the literal 1
    // stands in the row.
    conn.execute("INSERT INTO remote_sources VALUES(?1,?2,?3,?4,?5,1,?6,?7,NULL,?8)", s.source_id,
                 s.provider_family, s.display_name, s.normalized_base_url, s.policy_profile,
                 s.allow_local_network, ol::capabilities_text(s.capabilities), core::rfc3339_now());
  } catch (const db::DbError& e) {
    // The only unique column besides the id is the normalised base URL.
    if (e.sqlite_message().find("UNIQUE") != std::string::npos)
      throw AppError::bad_request("A source with this origin already exists");
    // Any other database error is no fault of the request and goes on unchanged.
    throw;
  }
}

// Loads the row, lays the given fields over it and writes all three changeable columns back. With
// {"enabled": false} the name and profile are therefore rewritten with their loaded values. The
// merged struct is returned, so the answer needs no second read.
ol::RemoteSource update_job(const std::filesystem::path& data_dir, const std::string& id, const SourcePatch& patch) {
  auto conn = ol::open_online_db(data_dir);
  ol::RemoteSource s = ol::load_remote_source(conn, id);
  if (patch.display_name) s.display_name = *patch.display_name;
  if (patch.enabled) s.enabled = *patch.enabled;
  if (patch.policy_profile) s.policy_profile = *patch.policy_profile;
  conn.execute("UPDATE remote_sources SET display_name=?2,enabled=?3,policy_profile=?4 WHERE source_id=?1", s.source_id,
               s.display_name, s.enabled, s.policy_profile);
  return s;
}

void delete_job(const std::filesystem::path& data_dir, const std::string& id) {
  auto conn = ol::open_online_db(data_dir);
  // The credential names must be collected before the delete, because the connection rows that
  // hold them disappear with the source.
  std::vector<std::string> refs;
  {
    // The inner block ends the statement's life before the DELETE runs on the same connection.
    auto st = conn.prepare("SELECT credential_ref FROM remote_connections WHERE source_id=?1 AND credential_ref IS NOT NULL");
    st.bind(1, id);
    while (st.step()) refs.push_back(st.get<std::string>(0));
  }
  // The count of deleted rows tells whether the id existed; zero answers 404 before any credential
  // file is touched.
  if (conn.execute("DELETE FROM remote_sources WHERE source_id=?1", id) == 0)
    throw AppError::not_found("Remote source not found");
  // The rows went with the source; the files are ours to remove. A file already gone is fine.
  for (const auto& ref : refs) {
    // The error_code overload reports failure without throwing, so one file that cannot be removed
    // does not stop the loop or fail the request.
    std::error_code ignored;
    std::filesystem::remove(ol::credential_file_path(data_dir, ref), ignored);
  }
}

}  // namespace

std::filesystem::path online_data_dir(const core::AppState& state) { return state.libraries->primary()->root; }

boost::asio::awaitable<server::Response> list_remote_sources(std::shared_ptr<core::AppState> state,
                                                             server::Request&) {
  auto job = [dir = online_data_dir(*state)] { return list_job(dir); };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

// All checks come before the job, so a refused request never touches the database.
boost::asio::awaitable<server::Response> create_remote_source(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  auto body = server::read_json<SourceRequest>(req);
  if (body.provider_family != ol::kFamilyDidedurarive && body.provider_family != ol::kFamilyDanbooru)
    throw AppError::bad_request(std::string(kFamilyRefusal));
  ol::RemoteSource s;
  // The flag is passed along because it bears on which addresses are accepted. The normalised form
  // is what gets stored, and so what the unique column compares.
  s.normalized_base_url = ol::normalize_source_url(body.base_url, body.allow_local_network);
  // A source that may reach the local network lets whoever browses it read this machine's own
  // loopback services through the server; only someone at this machine may set that up.
  if (body.allow_local_network && server::access_scope_for_ip(req.peer.ip) != server::kScopeLocalhost)
    throw AppError::forbidden(std::string(kLocalNetworkRefusal));
  s.source_id = core::uuid_v4();
  // Trimming comes before the emptiness test, so a name of spaces alone is refused and "  Board "
  // is stored as "Board".
  s.display_name = std::string(services::trim_unicode(body.display_name));
  if (s.display_name.empty()) throw AppError::bad_request("Display name is required");
  s.provider_family = body.provider_family;
  // Only an absent profile gets the default; an empty string in the body is kept as given.
  s.policy_profile = body.policy_profile.value_or("unrestricted");
  // The optional is dereferenced unchecked, relying on the family test above. A family added there
  // must also have default capabilities.
  s.capabilities = *ol::family_default_capabilities(s.provider_family);
  s.enabled = true;
  s.allow_local_network = body.allow_local_network;
  auto job = [dir = online_data_dir(*state), &s] { insert_job(dir, s); };
  co_await core::run_blocking(std::move(job));
  // Answers from the local struct, whose id was made here, without reading the row back.
  co_return server::json_response(201, core::dump_compact(ol::remote_source_to_json(s)));
}

boost::asio::awaitable<server::Response> update_remote_source(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  const std::string id = server::path_text(req, "source_id");
  auto patch = server::read_json<SourcePatch>(req);
  // id and patch are captured by reference and must stay declared outside the job, in the
  // coroutine frame.
  auto job = [dir = online_data_dir(*state), &id, &patch] { return update_job(dir, id, patch); };
  ol::RemoteSource s = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(ol::remote_source_to_json(s)));
}

boost::asio::awaitable<server::Response> delete_remote_source(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  const std::string id = server::path_text(req, "source_id");
  auto job = [dir = online_data_dir(*state), &id] { delete_job(dir, id); };
  co_await core::run_blocking(std::move(job));
  co_return server::empty_response(204);
}

void register_online_routes(server::RouteGroup& online, std::shared_ptr<core::AppState> state) {
  register_online_routes(online, std::move(state), OnlineRouteOptions{});
}

// Binds paths to handlers. Each lambda hands its handler a copy of the state pointer, which the
// coroutine frame then owns for as long as the request runs.
void register_online_routes(server::RouteGroup& online, std::shared_ptr<core::AppState> state,
                            OnlineRouteOptions options) {
  // One immutable copy of the options is shared by the media and publication routes.
  auto opts = std::make_shared<const OnlineRouteOptions>(std::move(options));
  online.get("/sources", [state](server::Request& r) { return list_remote_sources(state, r); });
  online.post("/sources", [state](server::Request& r) { return create_remote_source(state, r); });
  // The name in braces must match the one the handler passes to path_text.
  online.patch("/sources/{source_id}", [state](server::Request& r) { return update_remote_source(state, r); });
  online.del("/sources/{source_id}", [state](server::Request& r) { return delete_remote_source(state, r); });
  online.get("/sources/{source_id}/connections",
             [state](server::Request& r) { return list_source_connections(state, r); });
  online.post("/sources/{source_id}/connections",
              [state](server::Request& r) { return add_source_connection(state, r); });
  online.del("/sources/{source_id}/connections/{connection_id}",
             [state](server::Request& r) { return delete_source_connection(state, r); });
  online.get("/sources/{source_id}/browse", [state](server::Request& r) { return browse_remote_source(state, r); });
  online.post("/sources/{source_id}/probe", [state](server::Request& r) { return probe_remote_source(state, r); });
  online.get("/sources/{source_id}/items/{post_id}/asset/{kind}",
             [state, opts](server::Request& r) { return proxy_remote_asset(state, r, opts->fetch); });
  online.post("/sources/{source_id}/items/{post_id}/import",
              [state, opts](server::Request& r) { return import_remote_item(state, r, opts); });
  register_publication_routes(online, state, opts);
}

}  // namespace tessara::routes::online
