// Every route that names an item, a track or a folder holds its caller to the folders the lists
// show it: a folder hidden from the local network, or not family-safe while the family lock is on,
// answers as if it did not exist, and a folder the caller may see answers as before. Real listener;
// the caller's address is set through the connection layer.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addons/addon_manager.h"
#include "core/json.h"
#include "core/text.h"
#include "item_routes_fixture.h"
#include "routes/cast/routes.h"
#include "routes/collections/routes.h"
#include "routes/directories/routes.h"
#include "routes/library/routes.h"
#include "routes/music/routes.h"
#include "routes/settings/routes.h"
#include "routes/share/routes.h"
#include "routes/transcode/routes.h"
#include "routes/watch_history/routes.h"
#include "server/router.h"
#include "services/media/file_identity.h"
#include "services/net/http_client.h"
#include "services/streaming/share_sessions.h"
#include "services/streaming/transcode_service.h"
#include "support/fake_http_server.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::routes::images::testing {
namespace item_visibility_test {

constexpr const char* kFormBoundary = "----visibility-form";
constexpr std::int64_t kVisible = 1;     // lan_visible and family_safe
constexpr std::int64_t kLanHidden = 2;   // lan_visible false
constexpr std::int64_t kNotSafe = 3;     // family_safe false
constexpr const char* kLanCaller = "192.168.1.20";

// One request against the folder `dir`, and what it answers when that folder is hidden.
struct RouteCase {
  std::string name;
  std::function<Reply(ItemServer&, std::int64_t dir, const std::string& hash)> send;
  unsigned hidden_status;
  // The answer's text (see answer_text) when the folder is hidden; "{dir}", "{uuid}" and
  // "{token}" are filled in.
  std::string hidden_text;
  // 0: not sent for a visible folder (an endless event stream).
  unsigned visible_status;
  // "METHOD pattern" as the router holds it, for the routes of the groups checked for rows.
  std::string route = {};
};

// Each folder's share link to its item 1, made by the fixture as the host would have made it
// before the folder was hidden.
std::map<std::int64_t, std::string> share_tokens;

// Everything of folder `dir` that a list may show carries "~{dir}~" in its name.
std::string marked(const char* what, std::int64_t dir) { return fmt::format("{}~{}~", what, dir); }

// The answer's text: its "detail", else a batch's first per-item error, else the count a
// collection reports, else whether it shows anything of folder `dir` (its marked names or its id).
std::string answer_text(const Reply& r, std::int64_t dir) {
  const auto j = core::Json::parse(r.body, nullptr, false);
  if (!j.is_object()) return r.body;
  if (j.contains("detail")) return j["detail"].get<std::string>();
  if (j.contains("errors") && !j["errors"].empty()) return j["errors"][0]["error"].get<std::string>();
  if (j.contains("results") && !j["results"].empty() && j["results"][0].contains("error"))
    return j["results"][0]["error"].get<std::string>();
  if (j.contains("skipped")) return "skipped " + j["skipped"].dump();
  if (j.contains("added")) return "added " + j["added"].dump();
  if (j.contains("cleared")) return "cleared " + j["cleared"].dump();
  if (j.contains("marked_missing")) return j.value("message", "marked missing");
  if (j.contains("gain_db")) return "gain " + j["gain_db"].dump();
  const std::string mark = fmt::format("~{}~", dir);
  const std::string id = fmt::format("\"directory_id\":{}", dir);
  const bool shows = r.body.find(mark) != std::string::npos || r.body.find(id + ",") != std::string::npos ||
                     r.body.find(id + "}") != std::string::npos;
  return fmt::format("{} folder {}", shows ? "shows" : "hides", dir);
}

// An upload form with the picture and, when given, the folder.
std::string form_with(std::optional<std::int64_t> dir, const std::string& png) {
  std::string body;
  body.append("--").append(kFormBoundary).append("\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.png\"\r\n\r\n");
  body.append(png).append("\r\n");
  if (dir) {
    body.append("--").append(kFormBoundary).append("\r\nContent-Disposition: form-data; name=\"directory_id\"\r\n\r\n");
    body.append(std::to_string(*dir)).append("\r\n");
  }
  return body.append("--").append(kFormBoundary).append("--\r\n");
}

// The groups whose every route must have a row (or a reason it names no folder), by prefix.
void register_folder_groups(const std::string& prefix, server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
  if (prefix == "/api/directories") directories::register_directory_routes(g, std::move(s));
  if (prefix == "/api/music") music::register_music_routes(g, std::move(s));
  if (prefix == "/api/watch-history") watch_history::register_watch_history_routes(g, std::move(s));
  if (prefix == "/api/share") share::register_share_routes(g, std::move(s));
  if (prefix == "/api/library") library::register_library_routes(g, std::move(s));
}
const std::vector<std::string> kFolderGroups = {"/api/directories", "/api/music", "/api/watch-history", "/api/share",
                                                "/api/library"};

// The collection, folder, music, watch-history, share and library routes beside the image routes.
std::vector<ExtraGroup> extra_groups() {
  std::vector<ExtraGroup> groups{ExtraGroup{"/api/collections",
                                            [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                                              collections::register_collection_routes(g, std::move(s));
                                            }}};
  for (const std::string& prefix : kFolderGroups) {
    groups.push_back(ExtraGroup{prefix, [prefix](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                                  register_folder_groups(prefix, g, std::move(s));
                                }});
  }
  return groups;
}

class ItemVisibility {
 public:
  ItemVisibility() : server({}, {}, extra_groups()) {
    server.state().share_sessions = std::make_shared<services::ShareSessions>();
    share_tokens.clear();
    for (std::int64_t dir : {kVisible, kLanHidden, kNotSafe}) {
      const fs::path folder = server.temp() / ("watched" + std::to_string(dir));
      fs::create_directories(folder);
      server.add_watch_row(dir, folder);
      const fs::path file = folder / "a.png";
      tessara::testing::write_solid(file, 8, 8, {static_cast<std::uint8_t>(40 * dir), 90, 30, 255});
      hashes[dir] = services::compute_file_hash(file);
      files[dir] = fs::canonical(file);
      EXPECT_EQ(server.add_file(dir, file), 1);
      // A thumbnail in place, so that the thumbnail route answers without making one.
      fs::create_directories(server.thumbnails());
      tessara::testing::write_file(server.thumbnails() / (hashes[dir].substr(0, 16) + ".webp"), "webp");
      add_folder_extras(dir, folder);
      share_tokens[dir] = server.state().share_sessions->create(1, dir, "127.0.0.1");
    }
    server.library().pool.get()->execute("UPDATE watch_directories SET lan_visible = 0 WHERE id = ?1", kLanHidden);
    server.library().pool.get()->execute("UPDATE watch_directories SET family_safe = 0 WHERE id = ?1", kNotSafe);
    server.library().pool.get()->execute("INSERT INTO collections (id, name) VALUES (1, 'c')");
    // An empty music collection to add members to.
    server.library().pool.get()->execute("INSERT INTO music_collections (id, name) VALUES (2, 'empty')");
  }

  // The folder's name, parent, song (track and album id `dir`, cover and file in the folder), its
  // place in music collection 1, an unfinished watch-history entry and a waiting tag task of its
  // item 1.
  void add_folder_extras(std::int64_t dir, const fs::path& folder) {
    auto conn = server.library().pool.get();
    conn->execute("UPDATE watch_directories SET name = ?1, parent_path = ?2 WHERE id = ?3", marked("folder", dir),
                  (server.temp() / ("parent" + std::to_string(dir))).string(), dir);
    const fs::path song = folder / "song.mp3";
    tessara::testing::write_file(song, "ID3 not really audio");
    const std::string cover = (folder / "a.png").string();
    conn->execute("INSERT INTO music_albums (id, album_key, title, artist, artwork_path) VALUES (?1, ?2, ?3, ?4, ?5)", dir,
                  "key" + std::to_string(dir), marked("album", dir), marked("artist", dir), cover);
    conn->execute(
        "INSERT INTO music_tracks (id, path, directory_id, album_id, title, artist, genre, year, artwork_path) "
        "VALUES (?1, ?2, ?1, ?1, ?3, ?4, ?5, ?6, ?7)",
        dir, song.string(), marked("song", dir), marked("artist", dir), marked("genre", dir), 2000 + dir, cover);
    if (dir == kVisible) conn->execute("INSERT INTO music_collections (id, name) VALUES (1, 'songs')");
    conn->execute("INSERT INTO music_collection_items (collection_id, item_type, item_id) VALUES (1, 'track', ?1)", dir);
    conn->execute(
        "INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration) "
        "VALUES (?1, ?2, 1, 5, 100)",
        server.uuid(), dir);
    conn->execute("INSERT INTO task_queue (task_type, payload) VALUES ('tag', ?1)",
                  core::dump_compact(core::Json{{"directory_id", dir}, {"image_id", 1}, {"library_id", server.uuid()}}));
  }

  // Whether anything of the folder's item changed: its row, marks and file.
  std::string item_state(std::int64_t dir) {
    const auto rows = server.query_dir(dir, "SELECT COUNT(*) FROM images");
    const auto marks = server.query_dir_text(dir, "SELECT COALESCE(rating, '') || '/' || COALESCE(is_favorite, 0) || '/' || "
                                                  "COALESCE((SELECT group_concat(original_path) FROM image_files), '') "
                                                  "FROM images WHERE id = 1");
    const auto members = server.query_library("SELECT COUNT(*) FROM collection_items WHERE directory_id = " +
                                              std::to_string(dir));
    // The folder's row, its queued work, its song, its watch-history entry and its share link.
    auto conn = server.library().pool.get();
    const auto folder = conn->query_optional<std::string>(
        "SELECT quote(name) || path || lan_visible || family_safe || quote(parent_path) || metadata_format "
        "FROM watch_directories WHERE id = ?1",
        dir);
    const auto tasks = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM task_queue WHERE status = 'pending'");
    const auto song = conn->query_optional<std::string>(
        "SELECT is_favorite || '/' || (SELECT COUNT(*) FROM music_collection_items WHERE item_id = ?1) "
        "FROM music_tracks WHERE id = ?1",
        dir);
    const auto watched = conn->query_optional<std::string>(
        "SELECT CAST(playback_position AS TEXT) FROM watch_history WHERE directory_id = ?1", dir);
    const auto share = server.state().share_sessions->find(share_tokens[dir]);
    std::error_code ec;
    return fmt::format("{} rows, {}, file {}, {} members; folder {}, {} pending tasks, song {}, watched {}, share {}", rows,
                       marks.value_or("none"),
                       fs::exists(files[dir], ec) ? services::compute_file_hash(files[dir]) : "gone", members,
                       folder.value_or("gone"), tasks, song.value_or("gone"), watched.value_or("none"),
                       share ? fmt::format("{}/{}", share->playback_state.is_playing, share->playback_state.current_time)
                             : "none");
  }

  ItemServer server;
  std::map<std::int64_t, std::string> hashes;
  std::map<std::int64_t, fs::path> files;
};

std::vector<RouteCase> route_cases() {
  auto loc = [](ItemServer& s, std::int64_t dir) { return s.locator(dir); };
  auto json = [](ItemServer& s, const std::string& method, const std::string& target, core::Json body) {
    return s.send_json(method, target, body);
  };
  auto item = [](ItemServer& s, std::int64_t dir) {
    return core::Json{{"image_id", 1}, {"directory_id", dir}, {"library_id", s.uuid()}};
  };
  auto preview_query = [](ItemServer& s, std::int64_t dir, const std::string& hash) {
    return fmt::format("?library_id={}&directory_id={}&adjustment_hash=abc&preview_key=def&source_file_hash={}", s.uuid(),
                       dir, hash);
  };
  const std::string not_found = "Directory not found";
  return {
      {"detail", [=](ItemServer& s, std::int64_t d, const std::string&) { return s.get("/api/images/1" + loc(s, d)); },
       404, "Image 1 not found in directory {dir}", 200},
      {"file", [=](ItemServer& s, std::int64_t d, const std::string&) { return s.get("/api/images/1/file" + loc(s, d)); },
       404, not_found, 200},
      {"thumbnail",
       [=](ItemServer& s, std::int64_t d, const std::string&) { return s.get("/api/images/1/thumbnail" + loc(s, d)); },
       404, not_found, 200},
      {"preview frames",
       [=](ItemServer& s, std::int64_t d, const std::string& h) {
         return s.get("/api/images/1/preview-frames" + s.locator(d, h));
       },
       404, not_found, 200},
      {"preview frame",
       [=](ItemServer& s, std::int64_t d, const std::string& h) {
         return s.get("/api/images/1/preview-frame/0" + s.locator(d, h));
       },
       404, not_found, 404 /* "Preview frame not found": none made yet */},
      {"file info",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return s.get("/api/images/media/file-info?path=" + (s.temp() / ("watched" + std::to_string(d)) / "a.png").string());
       },
       403, "Path is not within a watched directory", 200},
      {"rating",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return s.send("PATCH", "/api/images/1/rating" + loc(s, d) + "&rating=pg");
       },
       404, not_found, 200},
      {"favorite toggle",
       [=](ItemServer& s, std::int64_t d, const std::string&) { return s.send("POST", "/api/images/1/favorite" + loc(s, d)); },
       404, not_found, 200},
      {"favorite set",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "PATCH", "/api/images/1/favorite",
                     {{"is_favorite", true}, {"directory_id", d}, {"library_id", s.uuid()}});
       },
       404, "Directory database not found", 200},
      {"unfavorite",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/images/curation/unfavorite", {{"items", core::Json::array({item(s, d)})}});
       },
       404, "Directory database not found", 200},
      {"curation discard",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/images/1/curation-discard", {{"directory_id", d}, {"library_id", s.uuid()}});
       },
       404, "Watch directory not found", 200},
      {"curation restore",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/images/1/curation-restore", {{"directory_id", d}, {"library_id", s.uuid()}});
       },
       404, not_found, 404 /* "Discarded image file not found": nothing was discarded */},
      {"delete",
       [=](ItemServer& s, std::int64_t d, const std::string&) { return s.send("DELETE", "/api/images/1" + loc(s, d)); },
       404, not_found, 200},
      {"adjust",
       [=](ItemServer& s, std::int64_t d, const std::string& h) {
         return json(s, "POST", "/api/images/1/adjust" + loc(s, d), {{"brightness", 10}, {"expected_file_hash", h}});
       },
       404, "Directory {dir} not found in library '{uuid}'", 200},
      {"adjust preview",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/images/1/preview-adjust" + loc(s, d), {{"brightness", 10}});
       },
       404, "Directory {dir} not found in library '{uuid}'", 200},
      {"adjust preview fetch",
       [=](ItemServer& s, std::int64_t d, const std::string& h) {
         return s.get("/api/images/1/preview" + preview_query(s, d, h));
       },
       404, "Directory {dir} not found in library '{uuid}'", 404 /* "No matching preview found" */},
      {"adjust preview removal",
       [=](ItemServer& s, std::int64_t d, const std::string& h) {
         return s.send("DELETE", "/api/images/1/preview" + preview_query(s, d, h));
       },
       404, "Directory {dir} not found in library '{uuid}'", 200},
      {"batch delete",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/images/batch/delete", {{"image_ids", core::Json::array()}, {"items", {item(s, d)}}});
       },
       200, "Not found: Directory not found", 200},
      {"batch move",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/images/batch/move",
                     {{"image_ids", core::Json::array()}, {"items", {item(s, d)}}, {"target_directory_id", kVisible}});
       },
       200, "Not found: Directory not found", 200},
      {"batch move target",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/images/batch/move",
                     {{"image_ids", core::Json::array()}, {"items", core::Json::array()}, {"target_directory_id", d}});
       },
       404, "Target directory not found", 200},
      {"batch retag",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/images/batch/retag", {{"image_ids", core::Json::array()}, {"items", {item(s, d)}}});
       },
       200, "Not found: Directory not found", 200},
      {"upload",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return s.send("POST", "/api/images/upload",
                       form_with(d, tessara::testing::read_file(s.temp() / ("watched" + std::to_string(d)) / "a.png")),
                       {{"Content-Type", std::string("multipart/form-data; boundary=") + kFormBoundary}});
       },
       400, "Directory {dir} does not exist", 200},
      {"collection members",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/collections/1/items", {{"items", {item(s, d)}}});
       },
       200, "added 0", 200},
      {"share",
       [=](ItemServer& s, std::int64_t d, const std::string&) {
         return json(s, "POST", "/api/share/create", {{"image_id", 1}, {"directory_id", d}});
       },
       404, not_found, 200, "POST /api/share/create"},
  };
}

// The folder, music, watch-history, share-link and library routes.
std::vector<RouteCase> folder_route_cases() {
  auto json = [](ItemServer& s, const std::string& method, const std::string& target, core::Json body) {
    return s.send_json(method, target, body);
  };
  auto dir_url = [](std::int64_t d, const std::string& rest = "") {
    return "/api/directories/" + std::to_string(d) + rest;
  };
  auto track_url = [](std::int64_t d, const std::string& rest = "") {
    return "/api/music/tracks/" + std::to_string(d) + rest;
  };
  auto watch_url = [](ItemServer& s, std::int64_t d) {
    return fmt::format("/api/watch-history/1?directory_id={}&library_id={}", d, s.uuid());
  };
  auto share_url = [](ItemServer&, std::int64_t d, const std::string& rest) {
    return "/api/share/" + share_tokens[d] + rest;
  };
  const std::string not_found = "Directory not found";
  const std::string hides = "hides folder {dir}";
  const std::string no_share = "Share session '{token}' not found";
  using S = ItemServer;
  using H = const std::string&;
  return {
      // Folders.
      {"folder list", [=](S& s, std::int64_t, H) { return s.get("/api/directories"); }, 200, hides, 200,
       "GET /api/directories"},
      {"folder detail", [=](S& s, std::int64_t d, H) { return s.get(dir_url(d)); }, 404, not_found, 200,
       "GET /api/directories/{directory_id}"},
      {"folder update",
       [=](S& s, std::int64_t d, H) { return json(s, "PATCH", dir_url(d), {{"lan_visible", true}}); }, 404,
       not_found, 200, "PATCH /api/directories/{directory_id}"},
      {"folder scan", [=](S& s, std::int64_t d, H) { return s.send("POST", dir_url(d, "/scan")); }, 404, not_found, 200,
       "POST /api/directories/{directory_id}/scan"},
      {"folder path",
       [=](S& s, std::int64_t d, H) {
         const fs::path moved = s.temp() / ("moved" + std::to_string(d));
         fs::create_directories(moved);
         return json(s, "PATCH", dir_url(d, "/path"), {{"new_path", moved.string()}});
       },
       404, not_found, 200, "PATCH /api/directories/{directory_id}/path"},
      {"folder ComfyUI nodes", [=](S& s, std::int64_t d, H) { return s.get(dir_url(d, "/comfyui-nodes")); }, 404,
       not_found, 200, "GET /api/directories/{directory_id}/comfyui-nodes"},
      {"folder ComfyUI config",
       [=](S& s, std::int64_t d, H) {
         return json(s, "PATCH", dir_url(d, "/comfyui-config"), {{"metadata_format", "none"}});
       },
       404, not_found, 200, "PATCH /api/directories/{directory_id}/comfyui-config"},
      {"folder re-extract", [=](S& s, std::int64_t d, H) { return s.send("POST", dir_url(d, "/reextract-metadata")); },
       404, not_found, 200, "POST /api/directories/{directory_id}/reextract-metadata"},
      {"folder verify", [=](S& s, std::int64_t d, H) { return s.send("POST", dir_url(d, "/verify")); }, 404, not_found,
       200, "POST /api/directories/{directory_id}/verify"},
      {"folder clean-deleted", [=](S& s, std::int64_t d, H) { return s.send("POST", dir_url(d, "/clean-deleted")); },
       404, not_found, 200, "POST /api/directories/{directory_id}/clean-deleted"},
      {"folder repair", [=](S& s, std::int64_t d, H) { return s.send("POST", dir_url(d, "/repair")); }, 404, not_found,
       200, "POST /api/directories/{directory_id}/repair"},
      {"folder prune", [=](S& s, std::int64_t d, H) { return json(s, "POST", dir_url(d, "/prune"), core::Json::object()); },
       404, not_found, 200, "POST /api/directories/{directory_id}/prune"},
      {"folder delete", [=](S& s, std::int64_t d, H) { return s.send("DELETE", dir_url(d)); }, 404, not_found, 200,
       "DELETE /api/directories/{directory_id}"},
      {"folder bulk verify",
       [=](S& s, std::int64_t d, H) { return json(s, "POST", "/api/directories/bulk-verify", {{"directory_ids", {d}}}); },
       200, "Not found: Directory not found", 200, "POST /api/directories/bulk-verify"},
      {"folder bulk repair",
       [=](S& s, std::int64_t d, H) { return json(s, "POST", "/api/directories/bulk-repair", {{"directory_ids", {d}}}); },
       200, "Not found: Directory not found", 200, "POST /api/directories/bulk-repair"},
      {"folder bulk delete",
       [=](S& s, std::int64_t d, H) { return json(s, "POST", "/api/directories/bulk-delete", {{"directory_ids", {d}}}); },
       404, not_found, 200, "POST /api/directories/bulk-delete"},
      {"folder add inside one",
       [=](S& s, std::int64_t d, H) {
         const fs::path inner = s.temp() / ("watched" + std::to_string(d)) / "inner";
         fs::create_directories(inner);
         return json(s, "POST", "/api/directories", {{"path", inner.string()}});
       },
       400, "Directory overlaps a watched directory", 400, "POST /api/directories"},
      {"parent folder add",
       [=](S& s, std::int64_t d, H) {
         // A parent whose subfolders are a link to the watched folder and two links to a folder
         // inside it.
         const fs::path around = s.temp() / ("around" + std::to_string(d));
         const fs::path watched = s.temp() / ("watched" + std::to_string(d));
         if (!fs::exists(around / "w")) {
           fs::create_directories(around);
           fs::create_directories(watched / "inner");
           fs::create_directory_symlink(watched, around / "w");
           fs::create_directory_symlink(watched / "inner", around / "w1");
           fs::create_directory_symlink(watched / "inner", around / "w2");
         }
         return json(s, "POST", "/api/directories/add-parent", {{"path", around.string()}});
       },
       200, "skipped []", 200, "POST /api/directories/add-parent"},
      {"parent folder removal",
       [=](S& s, std::int64_t d, H) {
         return json(s, "DELETE", "/api/directories/parents",
                     {{"path", (s.temp() / ("parent" + std::to_string(d))).string()}, {"remove_children", true}});
       },
       404, not_found, 200, "DELETE /api/directories/parents"},
      {"import file",
       [=](S& s, std::int64_t d, H) {
         const fs::path file = s.temp() / ("watched" + std::to_string(d)) / "a.png";
         return json(s, "POST", "/api/library/import-file", {{"watch_directory_id", d}, {"file_path", file.string()}});
       },
       404, not_found, 200, "POST /api/library/import-file"},
      {"file reported missing",
       [=](S& s, std::int64_t d, H) {
         const fs::path file = s.temp() / ("watched" + std::to_string(d)) / "a.png";
         return json(s, "POST", "/api/library/file-missing", {{"file_path", file.string()}});
       },
       200, "File not found in any directory", 200, "POST /api/library/file-missing"},
      {"thumbnail regeneration",
       [=](S& s, std::int64_t d, H) {
         return s.send("POST", "/api/library/regenerate-thumbnails?directory_id=" + std::to_string(d));
       },
       404, not_found, 200, "POST /api/library/regenerate-thumbnails"},
      {"tagging of untagged items",
       [=](S& s, std::int64_t d, H) { return s.send("POST", "/api/library/tag-untagged?directory_id=" + std::to_string(d)); },
       404, not_found, 200, "POST /api/library/tag-untagged"},
      {"waiting tag tasks removal",
       [=](S& s, std::int64_t d, H) {
         return s.send("DELETE", "/api/library/queue/pending/directory/" + std::to_string(d));
       },
       200, "cleared 0", 200, "DELETE /api/library/queue/pending/directory/{directory_id}"},
      {"task list", [=](S& s, std::int64_t, H) { return s.get("/api/library/queue/tasks"); }, 200, hides, 200,
       "GET /api/library/queue/tasks"},
      // The folder's tag task has the folder's id.
      {"task cancel",
       [=](S& s, std::int64_t d, H) { return s.send("POST", fmt::format("/api/library/queue/tasks/{}/cancel", d)); },
       404, "Task {dir} not found", 200, "POST /api/library/queue/tasks/{task_id}/cancel"},
      // The folder's failed task, whose error names the folder's file, among the summary's failures.
      {"task summary",
       [=](S& s, std::int64_t d, H) {
         s.library().pool.get()->execute(
             "INSERT OR REPLACE INTO task_queue (id, task_type, payload, status, error_message, completed_at) "
             "VALUES (?1, 'tag', ?2, 'failed', ?3, datetime('now'))",
             100 + d, core::dump_compact(core::Json{{"directory_id", d}, {"image_id", 1}, {"library_id", s.uuid()}}),
             "Cannot read " + marked("file", d));
         return s.get("/api/library/queue");
       },
       200, hides, 200, "GET /api/library/queue"},
      // Music.
      {"track list", [=](S& s, std::int64_t, H) { return s.get("/api/music/tracks"); }, 200, hides, 200,
       "GET /api/music/tracks"},
      {"track", [=](S& s, std::int64_t d, H) { return s.get(track_url(d)); }, 404, "Track not found", 200,
       "GET /api/music/tracks/{id}"},
      {"album list", [=](S& s, std::int64_t, H) { return s.get("/api/music/albums"); }, 200, hides, 200,
       "GET /api/music/albums"},
      {"album", [=](S& s, std::int64_t d, H) { return s.get("/api/music/albums/" + std::to_string(d)); }, 404,
       "Album not found", 200, "GET /api/music/albums/{id}"},
      {"music facets", [=](S& s, std::int64_t, H) { return s.get("/api/music/facets"); }, 200, hides, 200,
       "GET /api/music/facets"},
      {"related tracks", [=](S& s, std::int64_t d, H) { return s.get(track_url(d, "/related")); }, 404,
       "Track not found", 200, "GET /api/music/tracks/{id}/related"},
      {"track file", [=](S& s, std::int64_t d, H) { return s.get(track_url(d, "/file")); }, 404, "Track not found", 200,
       "GET /api/music/tracks/{id}/file"},
      {"track artwork", [=](S& s, std::int64_t d, H) { return s.get(track_url(d, "/artwork")); }, 404,
       "Artwork unavailable", 200, "GET /api/music/tracks/{id}/artwork"},
      {"track favourite",
       [=](S& s, std::int64_t d, H) { return json(s, "PATCH", track_url(d, "/favorite"), {{"is_favorite", true}}); },
       404, "Track not found", 200, "PATCH /api/music/tracks/{id}/favorite"},
      {"music collection", [=](S& s, std::int64_t, H) { return s.get("/api/music/collections/1"); }, 200, hides, 200,
       "GET /api/music/collections/{id}"},
      {"music collection member",
       [=](S& s, std::int64_t d, H) {
         return json(s, "POST", "/api/music/collections/2/items", {{"item_type", "track"}, {"item_id", d}});
       },
       404, "Music item not found", 200, "POST /api/music/collections/{id}/items"},
      {"music collection member removal",
       [=](S& s, std::int64_t d, H) {
         return json(s, "DELETE", "/api/music/collections/1/items", {{"item_type", "track"}, {"item_id", d}});
       },
       404, "Music item not found", 200, "DELETE /api/music/collections/{id}/items"},
      // Watch history.
      {"continue watching", [=](S& s, std::int64_t, H) { return s.get("/api/watch-history/continue-watching"); }, 200,
       hides, 200, "GET /api/watch-history/continue-watching"},
      {"watch position", [=](S& s, std::int64_t d, H) { return s.get(watch_url(s, d)); }, 404, "Image 1 was not found",
       200, "GET /api/watch-history/{image_id}"},
      {"watch position save",
       [=](S& s, std::int64_t d, H) {
         return json(s, "POST", watch_url(s, d), {{"playback_position", 50}, {"duration", 100}});
       },
       404, "Image 1 was not found at the requested watch-history locator", 200, "POST /api/watch-history/{image_id}"},
      {"watch entry removal", [=](S& s, std::int64_t d, H) { return s.send("DELETE", watch_url(s, d)); }, 404,
       "No watch history for image 1", 200, "DELETE /api/watch-history/{image_id}"},
      // Not sent for a visible folder: what it counts is WatchHistoryRoutes.ClearingAllLeavesWhatTheCallerMayNotSee.
      {"watch history clearing", [=](S& s, std::int64_t, H) { return s.send("DELETE", "/api/watch-history"); }, 200,
       hides, 0, "DELETE /api/watch-history"},
      // Share links made before the folder was hidden.
      {"share info", [=](S& s, std::int64_t d, H) { return s.get(share_url(s, d, "/info")); }, 404, no_share, 200,
       "GET /api/share/{token}/info"},
      {"share events", [=](S& s, std::int64_t d, H) { return s.get(share_url(s, d, "/events")); }, 404, no_share, 0,
       "GET /api/share/{token}/events"},
      {"share playlist", [=](S& s, std::int64_t d, H) { return s.get(share_url(s, d, "/hls/playlist.m3u8")); }, 404,
       no_share, 200, "GET /api/share/{token}/hls/playlist.m3u8"},
      {"share media", [=](S& s, std::int64_t d, H) { return s.get(share_url(s, d, "/hls/media")); }, 404, no_share, 200,
       "GET /api/share/{token}/hls/media"},
      {"share sync",
       [=](S& s, std::int64_t d, H) {
         return json(s, "POST", share_url(s, d, "/sync"), {{"is_playing", true}, {"current_time", 7.5}});
       },
       404, no_share, 200, "POST /api/share/{token}/sync"},
      {"share removal", [=](S& s, std::int64_t d, H) { return s.send("DELETE", share_url(s, d, "")); }, 404, no_share,
       200, "DELETE /api/share/{token}"},
  };
}

// Routes of those groups that name no folder, track or item, each with why.
constexpr const char* kQueueWide = "the tasks the caller may see (QueueWideChangesLeaveHiddenFoldersTasksAlone)";
const std::map<std::string, std::string> kRoutesNamingNoFolder = {
    {"GET /api/directories/parents", "grouped from the folders the caller may see"},
    {"POST /api/directories/dedup", "removes second registrations of one path, naming none"},
    {"GET /api/music/collections", "counts only (MusicCollectionsCountOnlyWhatTheCallerMaySee)"},
    {"POST /api/music/collections", "a new, empty collection"},
    {"PATCH /api/music/collections/{id}", "names only; counts as in the list"},
    {"DELETE /api/music/collections/{id}", "collections only"},
    {"GET /api/share/network-info", "the host's address only"},
    {"GET /api/library/stats", "library totals"},
    {"GET /api/library/untagged", "a library total"},
    {"POST /api/library/queue/reset", kQueueWide},
    {"DELETE /api/library/clear-pending-tasks", kQueueWide},
    {"POST /api/library/clear-duplicate-tasks", kQueueWide},
    {"DELETE /api/library/queue/pending", kQueueWide},
    {"POST /api/library/queue/retry-failed", kQueueWide},
    {"POST /api/library/queue/pause", "the queue's state"},
    {"POST /api/library/queue/resume", "the queue's state"},
    {"GET /api/library/queue/paused", "the queue's state"},
    {"DELETE /api/library/queue/completed", kQueueWide},
    {"POST /api/library/verify-files", "every folder the caller may see (JobsOverEveryFolderLeaveOutHiddenOnes)"},
    {"POST /api/library/clean-missing", "every folder the caller may see (JobsOverEveryFolderLeaveOutHiddenOnes)"},
    {"POST /api/library/detect-ages", "every folder the caller may see (JobsOverEveryFolderLeaveOutHiddenOnes)"},
    {"GET /api/library/events", "an endless stream; events of folders the caller may not see are left out, this "
                                "machine's too while locked (LibraryEventsRoute)"},
};

std::vector<RouteCase> all_route_cases() {
  std::vector<RouteCase> all = route_cases();
  for (RouteCase& c : folder_route_cases()) all.push_back(std::move(c));
  return all;
}

// Who asks, with the lock as it stands, and the folder it may not see.
struct HiddenCase {
  const char* caller;
  bool locked;
  std::int64_t dir;
};
constexpr HiddenCase kHiddenCases[] = {
    {kLanCaller, false, kLanHidden},   // hidden from the local network
    {kLanCaller, true, kNotSafe},      // not family-safe, lock on
    {"127.0.0.1", true, kNotSafe},     // the lock holds on this machine too
};

TEST(ItemVisibilityRoutes, HiddenFoldersAnswerAsAbsentAndVisibleOnesAsBefore) {
  for (const RouteCase& route : all_route_cases()) {
    SCOPED_TRACE(route.name);
    ItemVisibility fx;
    for (const HiddenCase& c : kHiddenCases) {
      SCOPED_TRACE(fmt::format("{} locked={} folder {}", c.caller, c.locked, c.dir));
      fx.server.set_caller(c.caller);
      fx.server.state().family_locked = c.locked;
      const std::string before = fx.item_state(c.dir);
      const Reply r = route.send(fx.server, c.dir, fx.hashes[c.dir]);
      EXPECT_EQ(r.status, route.hidden_status) << r.body;
      EXPECT_EQ(answer_text(r, c.dir), fmt::format(fmt::runtime(route.hidden_text), fmt::arg("dir", c.dir),
                                                   fmt::arg("uuid", fx.server.uuid()), fmt::arg("token", share_tokens[c.dir])));
      EXPECT_EQ(fx.item_state(c.dir), before);
    }
    if (route.visible_status == 0) continue;
    // A folder it may see: a local-network caller while the lock is on.
    fx.server.set_caller(kLanCaller);
    fx.server.state().family_locked = true;
    const Reply r = route.send(fx.server, kVisible, fx.hashes[kVisible]);
    EXPECT_EQ(r.status, route.visible_status) << r.body;
    if (route.hidden_status == 200) {
      EXPECT_NE(answer_text(r, kVisible),
                fmt::format(fmt::runtime(route.hidden_text), fmt::arg("dir", kVisible), fmt::arg("uuid", fx.server.uuid()),
                            fmt::arg("token", share_tokens[kVisible])))
          << r.body;
    }
  }
}

// A new route in the folder, music, watch-history, share or library groups needs a row above (or a reason
// it names nothing a caller may not see), so that it cannot go without the check unnoticed.
TEST(ItemVisibilityRoutes, EveryFolderTrackAndShareRouteHasARow) {
  std::set<std::string> covered;
  for (const RouteCase& c : all_route_cases())
    if (!c.route.empty()) covered.insert(c.route);
  for (const std::string& prefix : kFolderGroups) {
    server::Router router;
    server::RouteGroup group(router, prefix);
    register_folder_groups(prefix, group, std::make_shared<core::AppState>());
    for (const std::string& route : router.method_routes()) {
      EXPECT_TRUE(covered.contains(route) || kRoutesNamingNoFolder.contains(route))
          << route << " has no row in the visibility table";
    }
  }
}

// Items looked for by bare id pass over the folders the caller may not see.
TEST(ItemVisibilityRoutes, BareIdsAreNotFoundInHiddenFolders) {
  ItemVisibility fx;
  // Item 2 lives only in the folder hidden from the local network.
  fx.server.add_item(kLanHidden, "00000000000000aa", {FileRow{(fx.server.temp() / "x.png").string()}});
  fx.server.set_caller(kLanCaller);

  const Reply detail = fx.server.get("/api/images/2");
  EXPECT_EQ(detail.status, 404u);
  EXPECT_EQ(detail.detail(), "Image not found");
  const Reply rating = fx.server.send("PATCH", "/api/images/2/rating?rating=x");
  EXPECT_EQ(rating.status, 404u);
  EXPECT_EQ(rating.detail(), "Image not found");
  const Reply batch = fx.server.send_json("POST", "/api/images/batch/retag", {{"image_ids", {2}}});
  EXPECT_EQ(answer_text(batch, kLanHidden), "Not found: Image not found");
  EXPECT_EQ(fx.server.query_dir(kLanHidden, "SELECT COUNT(*) FROM images WHERE id = 2 AND COALESCE(rating, '') <> 'x'"), 1);

  // Image 1 is in every folder: from the local network only the two it may see hold it.
  const Reply several = fx.server.send("PATCH", "/api/images/1/rating?rating=x");
  EXPECT_EQ(several.detail(), "Image 1 exists in several directories; directory_id is required");
  fx.server.state().family_locked = true;
  EXPECT_EQ(fx.server.send("PATCH", "/api/images/1/rating?rating=x").status, 200u);
  EXPECT_EQ(fx.server.query_dir(kVisible, "SELECT COUNT(*) FROM images WHERE rating = 'x'"), 1);

  // On this machine without the lock every folder counts.
  fx.server.set_caller("127.0.0.1");
  fx.server.state().family_locked = false;
  EXPECT_EQ(fx.server.get("/api/images/2").status, 200u);
}

// An upload that names no folder goes to the first one the caller may see.
TEST(ItemVisibilityRoutes, UploadWithoutAFolderChoosesAVisibleOne) {
  ItemVisibility fx;
  fx.server.library().pool.get()->execute("UPDATE watch_directories SET lan_visible = 0 WHERE id = ?1", kVisible);
  fx.server.set_caller(kLanCaller);
  const Reply r = fx.server.send("POST", "/api/images/upload",
                                 form_with(std::nullopt, tessara::testing::read_file(fx.files[kVisible])),
                                 {{"Content-Type", std::string("multipart/form-data; boundary=") + kFormBoundary}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["directory_id"], kNotSafe);
}

// While the lock is on, a folder's family_safe flag is set at this machine only: from elsewhere it
// is refused and nothing changes; other fields and an unlocked server are as before.
TEST(ItemVisibilityRoutes, FamilySafeIsSetFromThisMachineWhileLocked) {
  ItemVisibility fx;
  auto family_safe = [&](std::int64_t dir) {
    return fx.server.query_library("SELECT family_safe FROM watch_directories WHERE id = " + std::to_string(dir));
  };
  struct Case {
    const char* caller;
    bool locked;
    std::int64_t dir;
    core::Json body;
    unsigned status;
    std::int64_t family_safe_after;
  };
  const Case cases[] = {
      {kLanCaller, true, kVisible, {{"family_safe", false}}, 403, 1},
      {kLanCaller, true, kVisible, {{"family_safe", true}, {"name", "renamed"}}, 403, 1},
      {kLanCaller, true, kVisible, {{"name", "renamed"}}, 200, 1},
      {kLanCaller, false, kVisible, {{"family_safe", false}}, 200, 0},
      {"127.0.0.1", true, kVisible, {{"family_safe", false}}, 200, 0},
      {"127.0.0.1", true, kNotSafe, {{"family_safe", true}}, 404, 0},  // hidden by the lock on this machine too
      {"127.0.0.1", false, kNotSafe, {{"family_safe", true}}, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} locked={} folder {} {}", c.caller, c.locked, c.dir, c.body.dump()));
    fx.server.library().pool.get()->execute("UPDATE watch_directories SET family_safe = ?1 WHERE id = ?2",
                                            c.dir == kNotSafe ? 0 : 1, c.dir);
    fx.server.set_caller(c.caller);
    fx.server.state().family_locked = c.locked;
    const Reply r = fx.server.send_json("PATCH", "/api/directories/" + std::to_string(c.dir), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.detail(), "Family mode configuration is only accessible from localhost");
    }
    EXPECT_EQ(family_safe(c.dir), c.family_safe_after);
  }
}

// A collection counts, pages and shows covers of the members its caller may see, in the list and
// in its own view.
TEST(ItemVisibilityRoutes, CollectionsCountOnlyTheMembersTheyList) {
  ItemVisibility fx;
  auto conn = fx.server.library().pool.get();
  for (std::int64_t dir : {kVisible, kLanHidden, kNotSafe}) {
    conn->execute(
        "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order) "
        "VALUES (1, 1, ?1, ?2, ?1)",
        dir, fx.server.uuid());
    // Counted as an image by its extension.
    fx.server.exec_dir(dir, "UPDATE image_files SET file_extension = 'png'");
  }
  conn->execute("UPDATE collections SET item_count = 3, cover_image_id = 1 WHERE id = 1");

  struct Case {
    const char* caller;
    bool locked;
    std::vector<std::int64_t> listed;
  };
  const Case cases[] = {
      {"127.0.0.1", false, {kVisible, kLanHidden, kNotSafe}},
      {kLanCaller, false, {kVisible, kNotSafe}},
      {kLanCaller, true, {kVisible}},
      {"127.0.0.1", true, {kVisible, kLanHidden}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} locked={}", c.caller, c.locked));
    fx.server.set_caller(c.caller);
    fx.server.state().family_locked = c.locked;
    const auto expected = static_cast<std::int64_t>(c.listed.size());

    const Reply detail = fx.server.get("/api/collections/1");
    ASSERT_EQ(detail.status, 200u) << detail.body;
    const core::Json view = detail.json();
    std::vector<std::int64_t> shown;
    for (const auto& item : view["images"]) shown.push_back(item["directory_id"].get<std::int64_t>());
    EXPECT_EQ(shown, c.listed);
    EXPECT_EQ(view["item_count"], expected);
    // One per page: the last page is the count's, and nothing lies past it.
    const Reply last = fx.server.get(fmt::format("/api/collections/1?per_page=1&page={}", expected));
    EXPECT_EQ(last.json()["has_more"], false) << last.body;
    EXPECT_EQ(last.json()["images"].size(), 1u) << last.body;

    for (const char* query : {"", "?media_type=image"}) {
      SCOPED_TRACE(query);
      const Reply list = fx.server.get(std::string("/api/collections") + query);
      ASSERT_EQ(list.status, 200u) << list.body;
      const core::Json record = list.json()["collections"][0];
      EXPECT_EQ(record["item_count"], expected);
      // The cover is a member the caller may see.
      EXPECT_NE(record["cover_thumbnail_url"].get<std::string>().find(fmt::format("directory_id={}", c.listed[0])),
                std::string::npos)
          << record.dump();
    }
  }
}

// A caller from elsewhere may send a pruned folder's files only into a place that a folder it may
// see owns, by the rule that decides whose a named file is: a place in a hidden folder answers as
// one outside every folder, whatever lies there.
TEST(ItemVisibilityRoutes, DumpstersLieInAFolderTheCallerMaySee) {
  // Folder 1's prune and the discard of its item 1.
  const std::map<std::string, std::function<Reply(ItemServer&, const fs::path&)>> senders = {
      {"prune",
       [](ItemServer& s, const fs::path& dumpster) {
         return s.send_json("POST", "/api/directories/1/prune", {{"dumpster_path", dumpster.string()}});
       }},
      {"curation discard",
       [](ItemServer& s, const fs::path& dumpster) {
         return s.send_json("POST", "/api/images/1/curation-discard",
                            {{"directory_id", kVisible}, {"library_id", s.uuid()}, {"dumpster_path", dumpster.string()}});
       }},
  };
  // Below the fixture's folders: "flat" (flat, seen everywhere) around "flat/hide" (hidden from
  // the local network), which holds a file.
  constexpr std::int64_t kFlat = 4, kNestedHidden = 5;
  struct Row {
    const char* dumpster;
    bool admitted;
  };
  const Row rows[] = {
      {"watched2/dumpster", false},      // a hidden folder
      {"flat/hide", false},              // a hidden folder nested in a visible flat one
      {"flat/hide/dump", false},
      {"flat/hide/taken.png", false},    // what lies there changes nothing
      {"flat/hide/new/dump", false},
      {"flat/other/dump", false},        // below the flat folder: no folder's walk reaches it
      {"elsewhere/dump", false},
      {"watched3/dumpster", true},       // hidden only while the lock is on
      {"flat", true},
      {"flat/dump", true},
  };
  for (const auto& [name, send] : senders) {
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{} into {}", name, row.dumpster));
      ItemVisibility fx;
      const fs::path flat = fx.server.temp() / "flat";
      tessara::testing::write_file(flat / "hide" / "taken.png", "someone's");
      fs::create_directories(flat / "other");
      fx.server.add_watch_row(kFlat, flat);
      fx.server.add_watch_row(kNestedHidden, flat / "hide");
      fx.server.library().pool.get()->execute("UPDATE watch_directories SET recursive = 0 WHERE id = ?1", kFlat);
      fx.server.library().pool.get()->execute("UPDATE watch_directories SET lan_visible = 0 WHERE id = ?1",
                                              kNestedHidden);
      fx.server.set_caller(kLanCaller);
      const Reply r = send(fx.server, fx.server.temp() / row.dumpster);
      if (row.admitted) {
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_FALSE(fs::exists(fx.files[kVisible]));
        continue;
      }
      EXPECT_EQ(r.status, 403u) << r.body;
      EXPECT_EQ(r.detail(), "dumpster_path must lie inside a watched directory");
      EXPECT_TRUE(fs::exists(fx.files[kVisible]));
      EXPECT_EQ(tessara::testing::read_file(flat / "hide" / "taken.png"), "someone's");
    }
  }
}

// The library jobs over every folder leave out the folders the caller may not see.
TEST(ItemVisibilityRoutes, JobsOverEveryFolderLeaveOutHiddenOnes) {
  ItemVisibility fx;
  fx.server.set_caller(kLanCaller);
  fx.server.library().pool.get()->execute("DELETE FROM task_queue");
  fs::remove_all(fx.server.thumbnails());

  const Reply tagged = fx.server.send("POST", "/api/library/tag-untagged");
  EXPECT_EQ(tagged.body, R"({"queued":2})");
  const Reply aged = fx.server.send("POST", "/api/library/detect-ages");
  EXPECT_EQ(aged.body, R"({"queued":2})");
  EXPECT_EQ(fx.server.send("POST", "/api/library/verify-files").status, 200u);
  EXPECT_EQ(fx.server.query_library("SELECT COUNT(*) FROM task_queue WHERE task_type = 'verify_files'"), 2);
  EXPECT_EQ(fx.server.query_library(
                "SELECT COUNT(*) FROM task_queue WHERE json_extract(payload, '$.directory_id') = 2"), 0);

  for (const std::int64_t dir : {kVisible, kLanHidden}) fs::remove(fx.files[dir]);
  const Reply cleaned = fx.server.send("POST", "/api/library/clean-missing");
  EXPECT_EQ(cleaned.body, R"({"message":"Removed 1 missing file references","removed":1})");
  EXPECT_EQ(fx.server.query_dir(kLanHidden, "SELECT COUNT(*) FROM image_files"), 1);

  const Reply remade = fx.server.send("POST", "/api/library/regenerate-thumbnails");
  EXPECT_EQ(remade.body, R"({"failed":0,"missing":1,"regenerated":1})");
  EXPECT_FALSE(fs::exists(fx.server.thumbnails() / (fx.hashes[kLanHidden].substr(0, 16) + ".webp")));
}

// The routes over the whole queue change, and count, only the tasks of folders the caller may see
// and the tasks that name no folder.
TEST(ItemVisibilityRoutes, QueueWideChangesLeaveHiddenFoldersTasksAlone) {
  struct Case {
    const char* name;
    const char* status;  // of every task before the request
    bool duplicated;     // each task twice
    const char* method;
    const char* path;
    const char* answer;
    const char* hidden_after;  // the hidden folder's tasks afterwards: their statuses
  };
  const Case cases[] = {
      {"reset", "pending", false, "POST", "/api/library/queue/reset", R"({"deleted":3})", "pending"},
      {"cancel waiting", "pending", false, "DELETE", "/api/library/clear-pending-tasks?task_type=tag",
       R"({"cancelled":3})", "pending"},
      {"duplicates", "pending", true, "POST", "/api/library/clear-duplicate-tasks", R"({"duplicates_removed":3})",
       "pending,pending"},
      {"clear waiting", "pending", false, "DELETE", "/api/library/queue/pending", R"({"cleared":3})", "pending"},
      {"retry failed", "failed", false, "POST", "/api/library/queue/retry-failed", R"({"retried":3})", "failed"},
      {"clear finished", "completed", false, "DELETE", "/api/library/queue/completed?older_than_hours=1",
       R"({"cleared":3})", "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemVisibility fx;
    auto conn = fx.server.library().pool.get();
    conn->execute("DELETE FROM task_queue");
    for (int copy = 0; copy < (c.duplicated ? 2 : 1); ++copy) {
      for (const std::int64_t dir : {kVisible, kLanHidden, kNotSafe}) {
        const core::Json payload{{"directory_id", dir}, {"image_id", 1}, {"library_id", fx.server.uuid()}};
        conn->execute("INSERT INTO task_queue (task_type, payload, status, completed_at) "
                      "VALUES ('tag', ?1, ?2, datetime('now', '-2 days'))",
                      core::dump_compact(payload), c.status);
      }
      conn->execute("INSERT INTO task_queue (task_type, payload, status, completed_at) "
                    "VALUES ('tag', '{\"note\":\"no folder\"}', ?1, datetime('now', '-2 days'))",
                    c.status);
    }
    fx.server.set_caller(kLanCaller);
    const Reply r = fx.server.send(c.method, c.path);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, c.answer);
    auto st = conn->prepare("SELECT group_concat(status) FROM (SELECT status FROM task_queue "
                            "WHERE json_extract(payload, '$.directory_id') = ?1 ORDER BY id)");
    st.bind(1, kLanHidden);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get<std::optional<std::string>>(0).value_or("none"), c.hidden_after);
  }
}

// Music collections count, and take their cover from, the members the caller may see.
TEST(ItemVisibilityRoutes, MusicCollectionsCountOnlyWhatTheCallerMaySee) {
  ItemVisibility fx;
  // An album member from the folder hidden from the local network.
  fx.server.library().pool.get()->execute(
      "INSERT INTO music_collection_items (collection_id, item_type, item_id, sort_order) VALUES (1, 'album', ?1, -1)",
      kLanHidden);
  struct Case {
    const char* caller;
    bool locked;
    std::int64_t count;
    std::int64_t cover_track;
  };
  const Case cases[] = {
      {"127.0.0.1", false, 4, kLanHidden},
      {kLanCaller, false, 2, kVisible},
      {kLanCaller, true, 1, kVisible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} locked={}", c.caller, c.locked));
    fx.server.set_caller(c.caller);
    fx.server.state().family_locked = c.locked;
    const std::string cover = fmt::format("/api/music/tracks/{}/artwork?library_id={}", c.cover_track, fx.server.uuid());
    const core::Json list = fx.server.get("/api/music/collections").json();
    const core::Json detail = fx.server.get("/api/music/collections/1").json();
    const core::Json renamed = fx.server.send_json("PATCH", "/api/music/collections/1", {{"name", "renamed"}}).json();
    core::Json listed;
    for (const core::Json& record : list["collections"])
      if (record["id"] == 1) listed = record;
    for (const core::Json& record : {listed, detail["collection"], renamed["collection"]}) {
      EXPECT_EQ(record["item_count"], c.count) << record.dump();
      EXPECT_EQ(record["artwork_url"], cover) << record.dump();
    }
    EXPECT_EQ(detail["tracks"].size() + detail["albums"].size(), static_cast<std::size_t>(c.count)) << detail.dump();
  }
}

// ---- routes that take a file path ---------------------------------------------------------------
// The folder a file belongs to is the one a scan would put it in: a hidden folder inside a flat
// folder the caller sees keeps its files, and a subfolder of a flat folder that no watched folder
// takes belongs to none. Either answers as a path outside every watched folder, and nothing is
// handed on to a transcoder or an add-on.

constexpr std::int64_t kFlat = 1;  // not recursive; seen by everyone. kLanHidden and kNotSafe lie in it.

// The settings routes (transcoding with them) and the cast routes as the program registers them,
// with a frame-interpolation graph to open sessions with.
std::vector<ExtraGroup> file_path_groups() {
  settings::SettingsRouteOptions settings_options;
  settings_options.svp_snapshot = []() -> std::optional<settings::SvpGraphSnapshot> {
    return settings::SvpGraphSnapshot{"manager_snapshot", 1, "/run/snapshot/graph.vpy", std::string(64, 'a')};
  };
  settings_options.svp_transitions = std::make_shared<settings::SvpTransitionState>();
  cast::CastRouteOptions cast_options;
  cast_options.lan_ip = [] { return std::optional<std::string>("127.0.0.1"); };
  return {ExtraGroup{"/api/settings",
                     [settings_options](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                       settings::register_settings_routes(g, s, settings_options);
                       transcode::register_transcode_routes(g, std::move(s));
                     }},
          ExtraGroup{"/api/cast", [cast_options](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                       cast::register_cast_routes(g, std::move(s), cast_options);
                     }}};
}

class FilePathVisibility {
 public:
  FilePathVisibility() : server({}, {}, file_path_groups()) {
    const fs::path flat = folder();
    fs::create_directories(flat);
    const bool made = tessara::testing::cached_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
        flat / "clip.mp4");
    if (!made) throw std::runtime_error("ffmpeg could not make the clip");
    for (const char* sub : {"hide", "unsafe", "plain"}) {
      fs::create_directories(flat / sub);
      fs::copy_file(flat / "clip.mp4", flat / sub / "clip.mp4");
    }
    server.add_watch_row(kFlat, flat);
    server.add_watch_row(kLanHidden, flat / "hide");
    server.add_watch_row(kNotSafe, flat / "unsafe");
    auto conn = server.library().pool.get();
    conn->execute("UPDATE watch_directories SET recursive = 0 WHERE id = ?1", kFlat);
    conn->execute("UPDATE watch_directories SET lan_visible = 0 WHERE id = ?1", kLanHidden);
    conn->execute("UPDATE watch_directories SET family_safe = 0 WHERE id = ?1", kNotSafe);

    core::AppState& state = server.state();
    services::TranscodeServiceOptions transcodes;
    transcodes.caps = services::HwCaps{};  // no GPU here
    transcodes.temp_root = transcode_root();
    fs::create_directories(transcodes.temp_root);
    state.transcode = std::make_shared<services::TranscodeService>(transcodes);
    // Every add-on runs, and each is the stand-in.
    state.addon_manager = std::make_shared<addons::AddonManager>(server.temp() / "addons");
    state.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
    const std::uint16_t port = addon.port();
    state.addon_manager->sidecar_config().port = [port](const addons::AddonDescriptor&) -> std::optional<std::uint16_t> {
      return port;
    };
    for (const char* id : {"svp", "whisper-subtitles", "cast"}) {
      state.addon_manager->update_entry(id, [](addons::AddonRunEntry& e) {
        e.state = addons::AddonRunState::of(addons::AddonRunState::Kind::Running);
      });
    }
  }

  fs::path folder() const { return server.temp() / "flat"; }
  fs::path transcode_root() const { return server.temp() / "transcodes"; }

  // Declared first: the server's handlers may still call it until the server is gone.
  tessara::testing::FakeHttpServer addon{[](const tessara::testing::FakeRequest&) {
    return tessara::testing::FakeResponse{200, "{}"};
  }};
  ItemServer server;
};

struct FilePathRoute {
  std::string name;
  std::function<Reply(ItemServer&, const fs::path& file)> send;
  unsigned refused_status;
  std::string refused_text;  // see answer_text
  unsigned admitted_status;
  // A file that is not there, where the caller may see where it would lie.
  unsigned missing_status;
  std::string missing_text;
};

std::vector<FilePathRoute> file_path_routes() {
  auto post = [](ItemServer& s, const std::string& target, core::Json body) { return s.send_json("POST", target, body); };
  auto with_path = [](const fs::path& file) { return core::Json{{"file_path", file.string()}}; };
  auto transcode_play = [=](ItemServer& s, const fs::path& f) { return post(s, "/api/settings/transcode/play", with_path(f)); };
  const std::string outside = "Path is not within a watched directory";
  return {
      {"file info",
       [](ItemServer& s, const fs::path& f) {
         return s.get("/api/images/media/file-info?path=" + core::percent_encode(f.string()));
       },
       403, outside, 200, 400, "Invalid file path"},
      {"dimensions",
       [](ItemServer& s, const fs::path& f) {
         return s.get("/api/settings/util/dimensions?file_path=" + core::percent_encode(f.string()));
       },
       403, outside, 200, 400, "Invalid file path"},
      {"video info", [=](ItemServer& s, const fs::path& f) { return post(s, "/api/settings/video-info", with_path(f)); },
       403, outside, 200, 400, "Invalid file path"},
      {"transcode play", transcode_play, 403, outside, 200, 404, "Video file not found"},
      // What a play would make: its first segment.
      {"transcode segment",
       [=](ItemServer& s, const fs::path& f) {
         const Reply play = transcode_play(s, f);
         if (play.status != 200) return play;
         const std::string id = play.json()["stream_id"];
         Reply segment;
         const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         while (segment.status != 200 && std::chrono::steady_clock::now() < end) {
           segment = s.get("/api/settings/transcode/stream/" + id + "/segment_0.ts");
           if (segment.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         return segment;
       },
       403, outside, 200, 404, "Video file not found"},
      // A refused path reads as one without a level to measure.
      {"audio gain", [=](ItemServer& s, const fs::path& f) { return post(s, "/api/settings/audio-gain", with_path(f)); },
       200, "gain null", 200, 200, "gain null"},
      {"cast play",
       [=](ItemServer& s, const fs::path& f) {
         return post(s, "/api/cast/play", {{"device_id", "dlna-1"}, {"file_path", f.string()}, {"image_id", 1}});
       },
       403, outside, 200, 404, "File not found on disk"},
      {"frame interpolation play",
       [=](ItemServer& s, const fs::path& f) { return post(s, "/api/settings/svp/play", with_path(f)); }, 403, outside,
       200, 404, "Video file not found"},
      {"frame interpolation session",
       [=](ItemServer& s, const fs::path& f) { return post(s, "/api/settings/svp/sessions", with_path(f)); }, 403,
       outside, 200, 400, "Invalid file path"},
      {"subtitle generation",
       [=](ItemServer& s, const fs::path& f) { return post(s, "/api/settings/whisper/generate", with_path(f)); }, 403,
       outside, 200, 404, "Video file not found"},
  };
}

// Who asks, with the lock as it stands, and a file below the flat folder it may see.
struct FilePathCase {
  const char* caller;
  bool locked;
  const char* file;
};
constexpr FilePathCase kRefusedFilePaths[] = {
    {kLanCaller, false, "hide/clip.mp4"},    // a folder hidden from the local network
    {kLanCaller, true, "unsafe/clip.mp4"},   // not family-safe, lock on
    {"127.0.0.1", true, "unsafe/clip.mp4"},  // the lock holds on this machine too
    {"127.0.0.1", false, "plain/clip.mp4"},  // no watched folder takes it in
};

TEST(ItemVisibilityRoutes, FilePathsOfHiddenFoldersInAVisibleFlatFolderAnswerAsOutsideEveryFolder) {
  for (const FilePathRoute& route : file_path_routes()) {
    SCOPED_TRACE(route.name);
    FilePathVisibility fx;
    for (const FilePathCase& c : kRefusedFilePaths) {
      SCOPED_TRACE(fmt::format("{} locked={} {}", c.caller, c.locked, c.file));
      fx.server.set_caller(c.caller);
      fx.server.state().family_locked = c.locked;
      const Reply r = route.send(fx.server, fx.folder() / c.file);
      EXPECT_EQ(r.status, route.refused_status) << r.body;
      EXPECT_EQ(answer_text(r, 0), route.refused_text);
    }
    // Nothing was handed on.
    EXPECT_EQ(fx.addon.requests().size(), 0u);
    EXPECT_TRUE(fs::is_empty(fx.transcode_root()));
    // The flat folder's own file, for a local-network caller while the lock is on.
    fx.server.set_caller(kLanCaller);
    fx.server.state().family_locked = true;
    const Reply r = route.send(fx.server, fx.folder() / "clip.mp4");
    EXPECT_EQ(r.status, route.admitted_status) << r.body;
    EXPECT_NE(answer_text(r, 0), route.refused_text) << r.body;
    fx.server.state().transcode->stop_all_transcodes();
  }
}

// A path written through a hidden folder and out again through ".." answers as outside whatever it
// leads to, so that no answer tells whether the folder it stepped through holds what it named.
TEST(ItemVisibilityRoutes, PathsWrittenThroughAHiddenFolderAnswerAsOutsideEveryFolder) {
  struct Case {
    const char* caller;
    bool locked;
    const char* hidden;  // below the flat folder
  };
  const Case cases[] = {
      {kLanCaller, false, "hide"},
      {kLanCaller, true, "unsafe"},
      {"127.0.0.1", true, "unsafe"},
  };
  for (const FilePathRoute& route : file_path_routes()) {
    SCOPED_TRACE(route.name);
    FilePathVisibility fx;
    for (const char* hidden : {"hide", "unsafe"}) fs::create_directories(fx.folder() / hidden / "sub");
    for (const Case& c : cases) {
      fx.server.set_caller(c.caller);
      fx.server.state().family_locked = c.locked;
      // One step in that is there and one that is not: the same answer.
      for (const char* step : {"sub", "nothing"}) {
        const fs::path written = fx.folder() / c.hidden / step / ".." / ".." / "clip.mp4";
        SCOPED_TRACE(fmt::format("{} locked={} {}", c.caller, c.locked, written.string()));
        const Reply r = route.send(fx.server, written);
        EXPECT_EQ(r.status, route.refused_status) << r.body;
        EXPECT_EQ(answer_text(r, 0), route.refused_text);
      }
    }
    EXPECT_EQ(fx.addon.requests().size(), 0u);
    EXPECT_TRUE(fs::is_empty(fx.transcode_root()));
    // A way through places the caller may see still leads there.
    fx.server.set_caller(kLanCaller);
    fx.server.state().family_locked = true;
    const Reply r = route.send(fx.server, fx.folder() / ".." / fx.folder().filename() / "clip.mp4");
    EXPECT_EQ(r.status, route.admitted_status) << r.body;
    EXPECT_NE(answer_text(r, 0), route.refused_text) << r.body;
    fx.server.state().transcode->stop_all_transcodes();
  }
}

// A file that is not there answers as missing only where the caller may see where it would lie;
// elsewhere (a hidden folder, a place no folder takes, outside every folder) as an existing file
// there does, so that no answer tells what exists where the caller may not look.
TEST(ItemVisibilityRoutes, MissingFilePathsAnswerAsMissingOnlyWhereTheCallerMaySeeThem) {
  struct Case {
    const char* caller;
    fs::path file;  // relative: below the flat folder
    bool told_missing;
    bool locked = false;
  };
  const Case cases[] = {
      {kLanCaller, "hide/nope.mp4", false},
      {kLanCaller, "hide/new/nope.mp4", false},
      {kLanCaller, "plain/nope.mp4", false},  // no watched folder would take it in
      {kLanCaller, "/etc/brindle-nope", false},
      {kLanCaller, "nope.mp4", true},
      {"127.0.0.1", "hide/nope.mp4", true},  // this machine sees every folder
      {"127.0.0.1", "/etc/brindle-nope", true},
      // While the lock is on, this machine is judged like any caller that does not see every folder.
      {"127.0.0.1", "unsafe/nope.mp4", false, true},
      {"127.0.0.1", "unsafe/new/nope.mp4", false, true},
      {"127.0.0.1", "/etc/brindle-nope", false, true},
      {"127.0.0.1", "hide/nope.mp4", true, true},
      {"127.0.0.1", "nope.mp4", true, true},
  };
  for (const FilePathRoute& route : file_path_routes()) {
    SCOPED_TRACE(route.name);
    FilePathVisibility fx;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} locked={} {}", c.caller, c.locked, c.file.string()));
      fx.server.set_caller(c.caller);
      fx.server.state().family_locked = c.locked;
      const Reply r = route.send(fx.server, fx.folder() / c.file);
      EXPECT_EQ(r.status, c.told_missing ? route.missing_status : route.refused_status) << r.body;
      EXPECT_EQ(answer_text(r, 0), c.told_missing ? route.missing_text : route.refused_text);
    }
    EXPECT_EQ(fx.addon.requests().size(), 0u);
  }
}

}  // namespace item_visibility_test
}  // namespace tessara::routes::images::testing
