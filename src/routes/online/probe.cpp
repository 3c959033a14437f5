/*
 * Probes a remote source: it fetches and parses the smallest browse page, then works out whether
 * the source takes uploads, and stores the result. The browse fetch must succeed, and an error
 * there leaves the stored rows as they were. The capability fetch may fail and then counts as no
 * upload. Both database updates come after the network work, in one blocking job.
 */
#include <optional>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>

#include "core/app_error.h"
#include "core/json.h"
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

// The parse result is a view into text, and callers pass a temporary string. The copy into an
// owning url lets the result outlive it.
boost::urls::url source_url(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) throw AppError::bad_request("Invalid source URL");
  return boost::urls::url(*url);
}

// The value at /capabilities/publish when it is a boolean.
std::optional<bool> publish_flag(const core::Json& document) {
  // Each level is checked before it is entered, so an unexpected document gives nullopt and no
  // exception. {"capabilities":{"publish":true}} gives true, while "publish":"true" is a string
  // and gives nullopt.
  if (!document.is_object()) return std::nullopt;
  const auto caps = document.find("capabilities");
  if (caps == document.end() || !caps->is_object()) return std::nullopt;
  const auto publish = caps->find("publish");
  if (publish == caps->end() || !publish->is_boolean()) return std::nullopt;
  return publish->get<bool>();
}

void store_probe(const std::filesystem::path& data_dir, const std::string& source_id, const std::string& probed_at,
                 const ol::SourceCapabilities& caps) {
  auto conn = ol::open_online_db(data_dir);
  conn.execute("UPDATE remote_sources SET last_probe_at=?2,capabilities_json=?3 WHERE source_id=?1", source_id,
               probed_at, ol::capabilities_text(caps));
  // Every account of the source at once: the page answered whichever credential was sent.
  conn.execute("UPDATE remote_connections SET trust_state='verified',last_probe_at=?2 WHERE source_id=?1", source_id,
               probed_at);
}

}  // namespace

boost::asio::awaitable<server::Response> probe_remote_source(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  const std::string id = server::path_text(req, "source_id");
  const std::filesystem::path dir = online_data_dir(*state);
  auto load = [&dir, &id] { return ol::load_remote_source(dir, id); };
  // A disabled source is probed too: the probe is how its owner checks it before enabling it.
  ol::RemoteSource source = co_await core::run_blocking(load);

  const std::string path = ol::build_browse_path(source.provider_family, "", 1, 1);
  ol::RemoteJson page = co_await ol::fetch_remote_json(source_url(source.normalized_base_url + path), source, dir);
  // The page is thrown away: the call is here so that an answer the parser rejects fails the probe
  // before anything is stored.
  ol::parse_provider_page(source.provider_family, source.source_id, source.normalized_base_url, page.value, 1, 1);

  // Starts from the stored capabilities, so a source of another family keeps its upload flag as it
  // was.
  ol::SourceCapabilities caps = source.capabilities;
  if (source.provider_family == ol::kFamilyDidedurarive) {
    // Built outside the try, so a malformed URL still fails the probe instead of counting as no
    // upload.
    const boost::urls::url caps_url = source_url(source.normalized_base_url + "/api/client/v1/capabilities");
    std::optional<bool> publish;
    try {
      ol::RemoteJson document = co_await ol::fetch_remote_json(caps_url, source, dir);
      publish = publish_flag(document.value);
    } catch (const std::exception&) {
      // An unreachable capability document only means the board does not say it takes uploads.
    }
    // An earlier true is overwritten as well: an absent flag or a failed fetch stores false.
    caps.upload = publish.value_or(false);
  }

  // Taken once, so the source row, its connection rows and the answer carry the same time.
  const std::string probed_at = core::rfc3339_now();
  auto store = [&dir, &source, &probed_at, &caps] { store_probe(dir, source.source_id, probed_at, caps); };
  co_await core::run_blocking(store);
  const core::Json answer = {{"capabilities", ol::capabilities_to_value(caps)}, {"last_probe_at", probed_at}, {"ok", true}};
  co_return server::json_response(200, core::dump_compact(answer));
}

}  // namespace tessara::routes::online
