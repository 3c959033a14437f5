/*
 * Lists, adds and deletes the stored accounts of one remote source. Each handler reads its path
 * and body on the coroutine, then hands one job to core::run_blocking, because the jobs open the
 * online database and may touch credential files. An account has two halves: a row in
 * remote_connections and a credential file that the row names through credential_ref. Adding
 * writes the file before the row, and deleting removes the row before the file, so in both orders
 * a row does not name a file that is still to be written or already removed.
 */
#include <optional>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/sqlite.h"
#include "online/credentials.h"
#include "online/online_db.h"
#include "online/sources.h"
#include "routes/online/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::online {
namespace {

namespace ol = tessara::online;
using core::AppError;

// The limit counts bytes, not characters, and is inclusive: 16384 passes and 16385 is refused.
constexpr std::size_t kMaxSecretBytes = 16384;

struct ConnectionRequest {
  std::string auth_kind;
  std::string secret;
  std::optional<std::string> account_display_name;
  static constexpr auto schema() {
    return server::record("ConnectionRequest", server::field("auth_kind", &ConnectionRequest::auth_kind),
                          server::field("secret", &ConnectionRequest::secret),
                          server::field("account_display_name", &ConnectionRequest::account_display_name));
  }
};

core::Json list_job(const std::filesystem::path& data_dir, const std::string& source_id) {
  auto conn = ol::open_online_db(data_dir);
  // Loaded just for its check: an unknown source throws here instead of answering with an empty
  // list. The enabled flag is not looked at, so the accounts of a disabled source are listed too.
  ol::load_remote_source(conn, source_id);
  // The credential_ref column is not selected, so the file name stays out of the answer. Sorting
  // by connection_id as well keeps the order stable between accounts with equal or missing names.
  auto st = conn.prepare(
      "SELECT connection_id,account_display_name,trust_state,last_probe_at FROM remote_connections WHERE "
      "source_id=?1 ORDER BY account_display_name,connection_id");
  st.bind(1, source_id);
  core::Json list = core::Json::array();
  while (st.step()) {
    core::Json c;
    c["connection_id"] = st.get<std::string>(0);
    // A NULL name or probe time goes out as JSON null instead of being dropped, so each entry
    // carries the same five keys.
    c["account_display_name"] = st.is_null(1) ? core::Json(nullptr) : core::Json(st.get<std::string>(1));
    c["trust_state"] = st.get<std::string>(2);
    c["last_probe_at"] = st.is_null(3) ? core::Json(nullptr) : core::Json(st.get<std::string>(3));
    c["has_credential"] = true;
    list.push_back(std::move(c));
  }
  return core::Json{{"connections", std::move(list)}};
}

core::Json add_job(const std::filesystem::path& data_dir, const std::string& source_id, const ConnectionRequest& body) {
  ol::load_remote_source(data_dir, source_id);
  if (body.auth_kind != "bearer" && body.auth_kind != "api_key_header")
    throw AppError::bad_request("Authentication kind must be bearer or api_key_header");
  if (body.secret.empty() || body.secret.size() > kMaxSecretBytes)
    throw AppError::bad_request("Credential is empty or too large");
  // Two separate ids: the client is given connection_id, while the credential file is named from
  // an id that the answer leaves out.
  const std::string connection_id = core::uuid_v4();
  const std::string credential_ref = core::uuid_v4() + ".json";
  ol::store_remote_credential(data_dir, credential_ref, {body.auth_kind, body.secret});
  auto conn = ol::open_online_db(data_dir);
  try {
    conn.execute(
        "INSERT INTO remote_connections(connection_id,source_id,account_display_name,credential_ref,trust_state,"
        "last_probe_at) VALUES(?1,?2,?3,?4,'unverified',NULL)",
        connection_id, source_id, body.account_display_name, credential_ref);
  } catch (const db::DbError&) {
    // The credential file exists by now, so a failed insert has to take it away or it would stay
    // with no row naming it. The error_code form of remove keeps a file system failure from
    // replacing the database error that is rethrown.
    std::error_code ignored;
    std::filesystem::remove(ol::credential_file_path(data_dir, credential_ref), ignored);
    throw;
  }
  core::Json out;
  out["account_display_name"] = body.account_display_name ? core::Json(*body.account_display_name) : core::Json(nullptr);
  out["connection_id"] = connection_id;
  out["has_credential"] = true;
  out["source_id"] = source_id;
  out["trust_state"] = "unverified";
  return out;
}

void delete_job(const std::filesystem::path& data_dir, const std::string& source_id, const std::string& connection_id) {
  auto conn = ol::open_online_db(data_dir);
  // Both ids must match, so a connection id that belongs to another source answers as not found.
  auto st = conn.prepare("SELECT credential_ref FROM remote_connections WHERE source_id=?1 AND connection_id=?2");
  st.bind_all(source_id, connection_id);
  if (!st.step()) throw AppError::not_found("Remote connection not found");
  const auto ref = st.get<std::optional<std::string>>(0);
  // The reference was copied out above, so the statement can be reset here. That ends the read
  // before the DELETE runs on the same connection.
  st.reset();
  conn.execute("DELETE FROM remote_connections WHERE source_id=?1 AND connection_id=?2", source_id, connection_id);
  if (!ref) return;
  std::error_code ignored;
  std::filesystem::remove(ol::credential_file_path(data_dir, *ref), ignored);
}

}  // namespace

boost::asio::awaitable<server::Response> list_source_connections(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req) {
  const std::string id = server::path_text(req, "source_id");
  // The directory is held by value because online_data_dir's result is not kept elsewhere. The id
  // can be a reference, since it lives in the coroutine frame until the awaited job is done.
  auto job = [dir = online_data_dir(*state), &id] { return list_job(dir, id); };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> add_source_connection(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  const std::string id = server::path_text(req, "source_id");
  auto body = server::read_json<ConnectionRequest>(req);
  auto job = [dir = online_data_dir(*state), &id, &body] { return add_job(dir, id, body); };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(201, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> delete_source_connection(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req) {
  const std::string id = server::path_text(req, "source_id");
  const std::string connection_id = server::path_text(req, "connection_id");
  auto job = [dir = online_data_dir(*state), &id, &connection_id] { delete_job(dir, id, connection_id); };
  co_await core::run_blocking(std::move(job));
  co_return server::empty_response(204);
}

}  // namespace tessara::routes::online
