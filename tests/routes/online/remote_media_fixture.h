#pragma once
// A Danbooru-like board on loopback, registered as a local-network source of the server under
// test, with the media routes' limits lowered. Shared by the asset proxy and import tests.
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.h"
#include "online/online_db.h"
#include "routes/directories/directory_server.h"
#include "routes/images/list.h"
#include "routes/online/routes.h"
#include "support/board_server.h"

namespace tessara::routes::online::testing {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::BoardReply;
using tessara::testing::BoardRequest;
using tessara::testing::BoardServer;

// Post 1 (rated g) has all three variants; post 2 is rated e; post 3 has only an original.
inline const std::string kMediaPage =
    R"([{"id":1,"rating":"g","file_url":"/f/1.png","large_file_url":"/f/1-sample.png","preview_file_url":"/f/1-t.png"},)"
    R"({"id":2,"rating":"e","file_url":"/f/2.png"},{"id":3,"rating":"s","file_url":"/f/3"}])";

// A media answer of the board, with its Content-Type when one is given.
inline BoardReply media(std::string body, std::string type) {
  BoardReply r;
  r.body = std::move(body);
  if (!type.empty()) r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

inline OnlineRouteOptions lowered_limits(std::uint64_t import_limit) {
  OnlineRouteOptions o;
  o.fetch.client.stall_timeout = std::chrono::milliseconds(1500);
  o.import_limit = import_limit;
  return o;
}

class RemoteMediaServer {
 public:
  explicit RemoteMediaServer(std::uint64_t import_limit = tessara::online::kMaxRemoteAssetBytes)
      : RemoteMediaServer(lowered_limits(import_limit)) {}
  explicit RemoteMediaServer(OnlineRouteOptions options)
      : srv_(ExtraRoutes{"/api/online",
                         [options](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           register_online_routes(g, std::move(s), options);
                         },
                         true,
                         {{"/api/images", [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                             images::register_image_list_routes(g, s);
                           }}}}) {
    board_.route("/posts.json", BoardReply::json(kMediaPage));
    const core::Json body = {{"provider_family", "danbooru"}, {"display_name", "board"}, {"base_url", board_.url("")},
                             {"allow_local_network", true}};
    Reply r = srv_.post("/api/online/sources", body.dump());
    source_ = r.json().value("source_id", "");
  }

  // Puts the board's current page into the item cache.
  unsigned browse() { return srv_.get("/api/online/sources/" + source_ + "/browse").status; }
  std::string item_path(const std::string& post) const { return "/api/online/sources/" + source_ + "/items/" + post; }
  // Replaces the cached item's row by hand (shapes a board's mapping never yields).
  void cache_item(const std::string& post, const std::string& item_json) {
    auto conn = tessara::online::open_online_db(srv_.primary().root);
    conn.execute("INSERT OR REPLACE INTO remote_item_cache VALUES(?1,?2,?3,'2026-01-01T00:00:00+00:00')", source_,
                 post, item_json);
  }

  DirectoryServer srv_;
  BoardServer board_;
  std::string source_;
};

}  // namespace tessara::routes::online::testing
