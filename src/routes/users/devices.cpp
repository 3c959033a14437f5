/*
 * Lists the primary library's paired devices and revokes single ones. A handler takes what it
 * needs from the request, then passes the SQL as a job to core::run_blocking and awaits it, so a
 * result or an exception comes back into the coroutine. Both jobs check out their own connection
 * and turn exceptions from their statements into core::database_error. Registration ties the two
 * handlers to their paths on the pairing group.
 */
#include "routes/users/devices.h"

#include <optional>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/users/primary_db.h"
#include "server/request_readers.h"

namespace tessara::routes::users {
namespace {

// Newest pairing first, revoked devices included. The array exists before the query runs, so an
// empty table still answers with an empty "devices" list.
core::OrderedJson device_list_job(const core::AppState& state) {
  auto conn = detail::checkout_primary(state);
  core::OrderedJson devices = core::OrderedJson::array();
  try {
    // paired_device_json reads these columns by position, 0 to 5: a change to their order must be
    // made there too.
    auto st = conn->prepare(
        "SELECT device_id, display_name, public_key_fingerprint, created_at, last_seen_at, revoked_at FROM "
        "paired_devices ORDER BY created_at DESC");
    while (st.step()) devices.push_back(paired_device_json(st));
  } catch (const std::exception& e) {
    throw core::database_error(e);
  }
  core::OrderedJson out;
  out["devices"] = std::move(devices);
  return out;
}

// Revocation, then its audit row, then the device's unconsumed grants; a later failure leaves the
// earlier steps done.
void revoke_job(const core::AppState& state, const std::string& device_id) {
  auto conn = detail::checkout_primary(state);
  // Runs one statement with the device id as ?1 and returns the number of rows it changed, which
  // only the first caller below looks at.
  const auto run = [&](const char* sql) {
    try {
      auto st = conn->prepare(sql);
      st.bind(1, device_id);
      st.step();
      return conn->changes();
    } catch (const std::exception& e) {
      throw core::database_error(e);
    }
  };
  // The IS NULL condition keeps the first revocation time: a second call changes 0 rows and ends
  // here, before another audit row is written. An unknown id takes the same path.
  if (run("UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = ?1 AND revoked_at IS NULL") == 0)
    throw core::AppError::not_found("Paired device does not exist or is already revoked");
  run("INSERT INTO device_pairing_audit (event_type, device_id, detail) VALUES ('device_revoked', ?1, 'revoked from "
      "host settings')");
  run("DELETE FROM device_pairing_grants WHERE authorized_by_device_id = ?1 AND consumed_at IS NULL");
}

}  // namespace

core::OrderedJson paired_device_json(const db::Statement& row) {
  core::OrderedJson d;
  d["createdAt"] = row.get<std::string>(3);
  d["deviceId"] = row.get<std::string>(0);
  d["displayName"] = row.get<std::string>(1);
  d["lastSeenAt"] = detail::nullable_text(row, 4);
  d["publicKeyFingerprint"] = row.get<std::string>(2);
  d["revokedAt"] = detail::nullable_text(row, 5);
  return d;
}

boost::asio::awaitable<server::Response> list_paired_devices(std::shared_ptr<core::AppState> state,
                                                             server::Request&) {
  auto job = [state] { return device_list_job(*state); };
  core::OrderedJson out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> revoke_paired_device(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  std::string device_id = server::path_text(req, "device_id");
  // The job owns its copy of the id and a share of the state, so it needs nothing from the request
  // while it runs.
  auto job = [state, device_id = std::move(device_id)] { revoke_job(*state, device_id); };
  co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, "{\"success\":true}");
}

void register_device_routes(server::RouteGroup& pairing, std::shared_ptr<core::AppState> state) {
  pairing.get("/devices", [state](server::Request& r) { return list_paired_devices(state, r); });
  // The name in braces must stay the one revoke_paired_device passes to path_text.
  pairing.del("/devices/{device_id}", [state](server::Request& r) { return revoke_paired_device(state, r); });
}

}  // namespace tessara::routes::users
