#include "online/publications.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <stdexcept>
#include <utility>
#include <vector>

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

// Stored JSON as the list shows it: compact, keys in byte order; "null" when unreadable.
std::string listed_json(std::string_view stored) {
  const std::optional<core::Json> v = core::parse_lenient(stored);
  return v ? core::dump_compact(*v) : std::string("null");
}

// Reading and rewriting a stored text costs far more than the rest of its entry, and the same
// texts come back on every listing (a snapshot never changes once stored). The rewritten form is a
// function of the text alone, so it is kept per text, within a memory budget: when a new text
// would go over it, everything kept so far is dropped.
class ListedJsonCache {
 public:
  static constexpr std::size_t kBudget = 4 << 20;
  static constexpr std::size_t kMaxText = 64 << 10;

  void append(std::string& out, std::string_view stored) {
    if (stored.size() > kMaxText) {
      out += listed_json(stored);
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(stored); it != kept_.end()) {
        out += it->second;
        return;
      }
    }
    std::string listed = listed_json(stored);
    out += listed;
    const std::size_t cost = stored.size() + listed.size() + kEntryOverhead;
    std::lock_guard lock(mu_);
    if (bytes_ + cost > kBudget) {
      kept_.clear();
      bytes_ = 0;
    }
    if (kept_.emplace(std::string(stored), std::move(listed)).second) bytes_ += cost;
  }

 private:
  static constexpr std::size_t kEntryOverhead = 96;  // node, hash and two string headers
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> kept_;
  std::size_t bytes_ = 0;
};

ListedJsonCache& listed_json_cache() {
  static ListedJsonCache* cache = new ListedJsonCache;  // never destroyed: listings may run at exit
  return *cache;
}

void append_stored_json(std::string& out, const db::Statement& st, int col) {
  if (st.is_null(col))
    out += "null";
  else
    listed_json_cache().append(out, st.text_view(col));
}

// A JSON string. Ids, states and times are plain printable ASCII and go as they are; anything else
// takes the full writer's escaping (and its replacement of bytes that are not UTF-8).
void append_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      out += core::dump_compact(core::Json(text));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_optional_text(std::string& out, const db::Statement& st, int col) {
  if (st.is_null(col))
    out += "null";
  else
    append_text(out, st.text_view(col));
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

std::string list_publications(db::Connection& conn) {
  // Publications come newest first through their time index and each one's targets through the
  // target index, so nothing sorts the whole table; targets of publications made at the same
  // moment are put in target order here.
  auto st = conn.prepare(
      "SELECT p.publication_id,p.snapshot_json,p.created_at,t.target_id,t.connection_id,t.state,t.attempt_count,"
      "t.remote_post_id,t.remote_url,t.receipt_json,t.error_json,t.updated_at FROM publication_intents p "
      "CROSS JOIN publication_targets t ON t.publication_id=p.publication_id ORDER BY p.created_at DESC");
  // Written as text straight from the rows: a tree of values for thousands of targets costs far
  // more than the answer itself. A publication's snapshot is read once for all of its targets.
  // Every entry is written with a leading comma, so a run of them can be reordered as slices.
  std::unordered_map<std::string, std::string> snapshots;
  std::string out = R"({"publications":[)";
  const std::size_t list_start = out.size();
  std::string group_time;
  std::vector<std::pair<std::string, std::size_t>> group;  // target id, entry start
  auto close_group = [&out, &group] {
    const bool ordered = std::is_sorted(group.begin(), group.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!ordered) {
      const std::size_t start = group.front().second;
      std::vector<std::pair<std::string_view, std::string_view>> entries;
      for (std::size_t i = 0; i < group.size(); ++i) {
        const std::size_t end = i + 1 < group.size() ? group[i + 1].second : out.size();
        entries.emplace_back(group[i].first, std::string_view(out).substr(group[i].second, end - group[i].second));
      }
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string slice;
      slice.reserve(out.size() - start);
      for (const auto& e : entries) slice += e.second;
      out.replace(start, slice.size(), slice);
    }
    group.clear();
  };
  bool first = true;
  while (st.step()) {
    const std::string_view created_at = st.text_view(2);
    if (!group.empty() && created_at != group_time) close_group();
    if (group.empty()) group_time = created_at;
    group.emplace_back(std::string(st.text_view(3)), out.size());
    std::string id(st.text_view(0));
    auto snapshot = snapshots.find(id);
    if (snapshot == snapshots.end()) {
      std::string text;
      append_stored_json(text, st, 1);
      snapshot = snapshots.emplace(id, std::move(text)).first;
    }
    out += R"(,{"created_at":)";
    append_text(out, created_at);
    out += R"(,"publication_id":)";
    append_text(out, id);
    out += R"(,"snapshot":)";
    out += snapshot->second;
    out += R"(,"target":{"attempt_count":)";
    out += std::to_string(st.get<std::int64_t>(6));
    out += R"(,"error":)";
    append_stored_json(out, st, 10);
    out += R"(,"receipt":)";
    append_stored_json(out, st, 9);
    out += R"(,"remote_post_id":)";
    append_optional_text(out, st, 7);
    out += R"(,"remote_url":)";
    append_optional_text(out, st, 8);
    out += R"(,"source_id":)";
    append_text(out, st.text_view(4));
    out += R"(,"state":)";
    append_text(out, st.text_view(5));
    out += R"(,"target_id":)";
    append_text(out, st.text_view(3));
    out += R"(,"updated_at":)";
    append_text(out, st.text_view(11));
    out += "}}";
    if (first) {
      // Sized once from the first entry: growing a text of megabytes step by step copies it over
      // and over into freshly mapped memory.
      const auto rows = conn.query_one<std::int64_t>("SELECT count(*) FROM publication_targets");
      out.reserve(out.size() + static_cast<std::size_t>(std::max<std::int64_t>(rows, 1)) * (out.size() + 64));
      first = false;
    }
  }
  if (!group.empty()) close_group();
  if (out.size() > list_start) out.erase(list_start, 1);  // the first entry's comma
  out += "]}";
  return out;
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
