#include "online/publications.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "core/app_error.h"
#include "core/text.h"
#include "core/time.h"
#include "online/sources.h"

namespace tessara::online {
namespace {

using core::AppError;

constexpr std::array<std::string_view, 11> kStates = {
    "queued",  "uploading",         "submitted", "published",      "pending_moderation", "rejected",
    "retract_requested", "retracted", "remote_missing", "failed_retryable", "failed_terminal"};

core::Json stored_json(const db::Statement& st, int col) {
  if (st.is_null(col)) return nullptr;
  auto v = core::parse_lenient(st.text_view(col));
  return v ? std::move(*v) : core::Json(nullptr);
}

core::Json optional_text(const db::Statement& st, int col) {
  if (st.is_null(col)) return nullptr;
  return st.get<std::string>(col);
}

}  // namespace

std::string publication_idempotency_key(std::string_view publication_id, std::string_view source_id) {
  std::string key(publication_id);
  key += ':';
  key += source_id;
  key += ":publish:1";
  return key;
}

CreatedPublication insert_publication(db::Connection& conn, const std::string& snapshot_text,
                                      const std::vector<std::string>& source_ids) {
  db::Transaction tx(conn);
  CreatedPublication out;
  out.publication_id = core::uuid_v4();
  out.created_at = core::rfc3339_now();
  conn.execute("INSERT INTO publication_intents VALUES(?1,?2,?3)", out.publication_id, snapshot_text, out.created_at);
  for (const auto& source_id : source_ids) {
    auto st = conn.prepare_cached("SELECT enabled,capabilities_json FROM remote_sources WHERE source_id=?1");
    st.bind(1, source_id);
    if (!st.step()) throw AppError::bad_request("Publication target does not exist");
    const bool enabled = st.get<std::int64_t>(0) != 0;
    SourceCapabilities caps;
    try {
      caps = read_source_capabilities(st.text_view(1));
    } catch (const std::invalid_argument&) {
      throw AppError::internal("Publication target capabilities are corrupt");
    }
    if (!enabled || !caps.upload) throw AppError::bad_request("Publication target is disabled or read-only");
    CreatedTarget target{core::uuid_v4(), source_id, publication_idempotency_key(out.publication_id, source_id)};
    conn.execute("INSERT INTO publication_targets VALUES(?1,?2,?3,?4,'queued',0,NULL,NULL,NULL,NULL,?5)",
                 target.target_id, out.publication_id, source_id, target.idempotency_key, out.created_at);
    out.targets.push_back(std::move(target));
  }
  tx.commit();
  return out;
}

core::Json list_publications(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT p.publication_id,p.snapshot_json,p.created_at,t.target_id,t.connection_id,t.state,t.attempt_count,"
      "t.remote_post_id,t.remote_url,t.receipt_json,t.error_json,t.updated_at FROM publication_intents p "
      "JOIN publication_targets t ON t.publication_id=p.publication_id ORDER BY p.created_at DESC,t.target_id");
  core::Json list = core::Json::array();
  while (st.step()) {
    core::Json target = {{"target_id", st.get<std::string>(3)},
                         {"source_id", st.get<std::string>(4)},
                         {"state", st.get<std::string>(5)},
                         {"attempt_count", st.get<std::int64_t>(6)},
                         {"remote_post_id", optional_text(st, 7)},
                         {"remote_url", optional_text(st, 8)},
                         {"receipt", stored_json(st, 9)},
                         {"error", stored_json(st, 10)},
                         {"updated_at", st.get<std::string>(11)}};
    list.push_back({{"publication_id", st.get<std::string>(0)},
                    {"snapshot", stored_json(st, 1)},
                    {"created_at", st.get<std::string>(2)},
                    {"target", std::move(target)}});
  }
  return core::Json{{"publications", std::move(list)}};
}

bool is_publication_state(std::string_view state) {
  for (auto s : kStates)
    if (s == state) return true;
  return false;
}

void patch_publication_target(db::Connection& conn, std::string_view publication_id, std::string_view target_id,
                              std::string_view state, const std::optional<std::string>& error_text) {
  const std::int64_t changed =
      conn.execute("UPDATE publication_targets SET state=?3,error_json=?4,updated_at=?5 WHERE publication_id=?1 AND "
                   "target_id=?2",
                   publication_id, target_id, state, error_text, core::rfc3339_now());
  if (changed == 0) throw AppError::not_found("Publication target not found");
}

std::int64_t simulate_publication_delivery(db::Connection& conn, std::string_view publication_id) {
  // Made-up addresses under .invalid, which never resolves.
  return conn.execute(
      "UPDATE publication_targets SET state='published',attempt_count=attempt_count+1,"
      "remote_post_id=COALESCE(remote_post_id,'fake-'||substr(target_id,1,8)),"
      "remote_url=COALESCE(remote_url,'https://fake-board.invalid/posts/'||substr(target_id,1,8)),"
      "receipt_json='{\"provider\":\"fake\",\"idempotent\":true}',updated_at=?2 "
      "WHERE publication_id=?1 AND state IN ('queued','failed_retryable') AND connection_id IN "
      "(SELECT source_id FROM remote_sources WHERE provider_family='fake')",
      publication_id, core::rfc3339_now());
}

std::optional<std::string> publication_snapshot_text(db::Connection& conn, std::string_view publication_id) {
  return conn.query_optional<std::string>("SELECT snapshot_json FROM publication_intents WHERE publication_id=?1",
                                          publication_id);
}

std::vector<DeliveryTarget> load_delivery_targets(db::Connection& conn, std::string_view publication_id) {
  auto st = conn.prepare(
      "SELECT t.target_id,t.connection_id,t.idempotency_key,s.normalized_base_url,s.allow_local_network "
      "FROM publication_targets t JOIN remote_sources s ON s.source_id=t.connection_id WHERE t.publication_id=?1 "
      "AND t.state IN ('queued','failed_retryable') AND s.enabled=1 AND s.provider_family=?2");
  st.bind(1, publication_id);
  st.bind(2, kFamilyDidedurarive);
  std::vector<DeliveryTarget> out;
  while (st.step())
    out.push_back({st.get<std::string>(0), st.get<std::string>(1), st.get<std::string>(2), st.get<std::string>(3),
                   st.get<std::int64_t>(4) != 0});
  return out;
}

DeliverySuccess read_delivery_answer(const core::Json& answer) {
  DeliverySuccess out;
  out.state = "submitted";
  if (answer.is_object()) {
    if (auto it = answer.find("state"); it != answer.end() && it->is_string()) out.state = it->get<std::string>();
    if (auto it = answer.find("remote_post_id"); it != answer.end() && it->is_string())
      out.remote_post_id = it->get<std::string>();
    const auto url = core::Json::json_pointer("/receipt/canonical_url");
    if (answer.contains(url) && answer.at(url).is_string()) out.remote_url = answer.at(url).get<std::string>();
  }
  out.receipt_text = core::dump_compact(answer);
  return out;
}

void record_delivery_success(db::Connection& conn, std::string_view publication_id, std::string_view target_id,
                             const DeliverySuccess& o) {
  conn.execute(
      "UPDATE publication_targets SET state=?3,attempt_count=attempt_count+1,remote_post_id=?4,remote_url=?5,"
      "receipt_json=?6,error_json=NULL,updated_at=?7 WHERE publication_id=?1 AND target_id=?2",
      publication_id, target_id, o.state, o.remote_post_id, o.remote_url, o.receipt_text, core::rfc3339_now());
}

void record_delivery_failure(db::Connection& conn, std::string_view publication_id, std::string_view target_id,
                             const core::Json& error) {
  conn.execute(
      "UPDATE publication_targets SET state='failed_retryable',attempt_count=attempt_count+1,error_json=?3,"
      "updated_at=?4 WHERE publication_id=?1 AND target_id=?2",
      publication_id, target_id, core::dump_compact(error), core::rfc3339_now());
}

}  // namespace tessara::online
