#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>

#include "core/app_error.h"
#include "core/runtime.h"
#include "core/time.h"
#include "db/sqlite.h"
#include "online/browse.h"
#include "online/online_db.h"
#include "online/remote_fetch.h"
#include "online/remote_item.h"
#include "online/sources.h"
#include "routes/online/routes.h"
#include "server/request_readers.h"

namespace tessara::routes::online {
namespace {

namespace ol = tessara::online;
using core::AppError;

constexpr std::chrono::seconds kCacheLifetime{600};

struct BrowseQuery {
  std::optional<std::string> q;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  static constexpr auto schema() {
    return server::record("BrowseQuery", server::field("q", &BrowseQuery::q), server::field("page", &BrowseQuery::page),
                          server::field("per_page", &BrowseQuery::per_page));
  }
};

std::optional<std::string> cached_payload(const std::filesystem::path& data_dir, const std::string& key) {
  auto conn = ol::open_online_db(data_dir);
  auto st = conn.prepare("SELECT payload_json FROM remote_cache WHERE cache_key=?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.get<std::string>(0);
}

// The page row and one row per item, all stamped with one time. One transaction: a page and its
// items land together, and the writes cost one sync instead of one each.
void write_caches(const std::filesystem::path& data_dir, const std::string& key, const std::string& source_id,
                  const ol::RemotePage& page, const std::optional<std::string>& etag) {
  const core::SystemTime now = core::now_utc();
  const std::string fetched_at = core::rfc3339_utc(now);
  const std::string expires_at = core::rfc3339_utc(now + kCacheLifetime);
  auto conn = ol::open_online_db(data_dir);
  // Cache rows can be fetched again: their commit does not wait for the disk (the log stays
  // ordered, so a power cut loses at most these rows, and the next full commit syncs them too).
  // The kept connection goes back to full syncs for everything else.
  struct FullSyncAfter {
    db::Connection& conn;
    ~FullSyncAfter() {
      try {
        conn.exec("PRAGMA synchronous=FULL");
      } catch (...) {
      }
    }
  };
  conn.exec("PRAGMA synchronous=NORMAL");
  FullSyncAfter restore{conn};
  db::Transaction tx(conn, db::Transaction::Mode::Immediate);
  conn.execute("INSERT OR REPLACE INTO remote_cache VALUES(?1,?2,?3,?4,?5,?6)", key, source_id,
               ol::remote_page_text(page), etag, fetched_at, expires_at);
  for (const auto& item : page.items)
    conn.execute("INSERT OR REPLACE INTO remote_item_cache VALUES(?1,?2,?3,?4)", source_id, item.remote_post_id,
                 ol::remote_item_text(item), fetched_at);
  tx.commit();
}

}  // namespace

boost::asio::awaitable<server::Response> browse_remote_source(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  const std::string id = server::path_text(req, "source_id");
  const auto query = server::read_query<BrowseQuery>(req);
  const std::filesystem::path dir = online_data_dir(*state);
  auto load = [&dir, &id] { return ol::load_remote_source(dir, id); };
  const ol::RemoteSource source = co_await core::run_blocking(load);
  if (!source.enabled) throw AppError::forbidden("Remote source is disabled");

  const std::uint32_t page = query.page.value_or(0) == 0 ? 1u : *query.page;
  const std::uint32_t per_page = query.per_page ? std::clamp<std::uint32_t>(*query.per_page, 1, 100) : 40u;
  const std::string search = query.q.value_or("");
  const std::string key =
      source.source_id + ":" + std::to_string(page) + ":" + std::to_string(per_page) + ":" + search;
  const std::string path = ol::build_browse_path(source.provider_family, search, page, per_page);
  const std::string url_text = source.normalized_base_url + path;
  auto url = boost::urls::parse_uri(url_text);
  if (!url) throw AppError::bad_request("Invalid source request URL");

  std::optional<ol::RemoteJson> fetched;
  std::exception_ptr failure;
  try {
    fetched = co_await ol::fetch_remote_json(boost::urls::url(*url), source, dir);
  } catch (...) {
    failure = std::current_exception();
  }

  if (!fetched) {
    auto read = [&dir, &key] { return cached_payload(dir, key); };
    const std::optional<std::string> payload = co_await core::run_blocking(read);
    std::optional<ol::RemotePage> cached;
    if (payload) {
      try {
        cached = ol::read_remote_page(*payload);
      } catch (const std::exception&) {
        // An unreadable row is no fallback; the fetch's own error answers.
      }
    }
    if (!cached) std::rethrow_exception(failure);
    // Filtered again: the policy or the lock may have tightened since the page was stored.
    ol::apply_content_policy(*cached, source.policy_profile, state->family_locked.load());
    cached->stale = true;
    co_return server::json_response(200, ol::remote_page_text(*cached));
  }

  ol::RemotePage result = ol::parse_provider_page(source.provider_family, source.source_id,
                                                  source.normalized_base_url, fetched->value, page, per_page);
  ol::apply_content_policy(result, source.policy_profile, state->family_locked.load());
  result.stale = false;
  auto write = [&dir, &key, &result, &source, &fetched] { write_caches(dir, key, source.source_id, result, fetched->etag); };
  co_await core::run_blocking(write);
  co_return server::json_response(200, ol::remote_page_text(result));
}

}  // namespace tessara::routes::online
