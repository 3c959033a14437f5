#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "online/remote_fetch.h"
#include "online/remote_item_cache.h"
#include "routes/online/listed_item.h"
#include "routes/online/routes.h"
#include "server/relayed_body.h"
#include "server/request_readers.h"

namespace tessara::routes::online {
namespace {

namespace ol = tessara::online;

// Control bytes other than tab, and DEL, keep a header from being passed on.
bool passable_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Media the page may show in place: raster images and video. SVG carries script, and anything
// else a remote labels could be a page of its own on this server's origin, so it only downloads.
bool shown_in_place(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  const std::string type = ascii_lower(essence);
  const auto slash = type.find('/');
  if (slash == std::string::npos || slash + 1 == type.size()) return false;
  const std::string_view major = std::string_view(type).substr(0, slash);
  const std::string_view minor = std::string_view(type).substr(slash + 1);
  if (major == "video") return true;
  return major == "image" && minor.find("svg") == std::string_view::npos;
}

}  // namespace

boost::asio::awaitable<server::Response> proxy_remote_asset(std::shared_ptr<core::AppState> state,
                                                            server::Request& req, ol::RemoteFetchOptions options) {
  const std::filesystem::path dir = online_data_dir(*state);
  std::string source_id = server::path_text(req, "source_id");
  std::string post_id = server::path_text(req, "post_id");
  ListedItem listed = co_await load_listed_item(*state, dir, std::move(source_id), std::move(post_id));
  const std::string asset_url = ol::select_media_variant(listed.item.media, server::path_text(req, "kind"));
  std::optional<std::string> range;
  if (const std::string* value = req.headers.find("Range")) range = *value;

  ol::RemoteStreamResponse upstream =
      co_await ol::fetch_remote_asset(dir, std::move(listed.source), asset_url, std::move(range), std::move(options));

  server::Response res(static_cast<unsigned>(upstream.head.status));
  const std::optional<std::string> type = upstream.head.header("Content-Type");
  const bool inline_media = type && passable_value(*type) && shown_in_place(*type);
  res.headers.set("Content-Type", inline_media ? *type : std::string("application/octet-stream"));
  for (std::string_view name : {"Content-Range", "Accept-Ranges"})
    if (auto value = upstream.head.header(name); value && passable_value(*value)) res.headers.set(std::string(name), *value);
  res.headers.set("Content-Disposition", inline_media ? "inline" : "attachment");
  res.headers.set("X-Content-Type-Options", "nosniff");
  // A declared length is kept (the connection frames the body by it); otherwise it goes chunked.
  res.body = server::relayed_stream_body(upstream);
  co_return res;
}

}  // namespace tessara::routes::online
