// Every route that names an item or a folder holds its caller to the folders the lists show it: a
// folder hidden from the local network, or not family-safe while the family lock is on, answers as
// if it did not exist, and a folder the caller may see answers as before. Real listener; the
// caller's address is set through the connection layer.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "item_routes_fixture.h"
#include "routes/collections/routes.h"
#include "routes/share/routes.h"
#include "services/media/file_identity.h"
#include "services/streaming/share_sessions.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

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
  // The answer's text (its "detail", or a batch's first per-item error) when the folder is hidden;
  // "{dir}" and "{uuid}" are filled in.
  std::string hidden_text;
  unsigned visible_status;
};

// The answer's text: its "detail", else a batch's first per-item error, else the count a
// collection reports.
std::string answer_text(const Reply& r) {
  const auto j = core::Json::parse(r.body, nullptr, false);
  if (!j.is_object()) return r.body;
  if (j.contains("detail")) return j["detail"].get<std::string>();
  if (j.contains("errors") && !j["errors"].empty()) return j["errors"][0]["error"].get<std::string>();
  if (j.contains("added")) return "added " + j["added"].dump();
  return r.body;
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

// The collection and share routes beside the image routes.
std::vector<ExtraGroup> collection_and_share_groups() {
  return {ExtraGroup{"/api/collections",
                     [](server::RouteGroup& g, std::shared_ptr<server::AppState> s) {
                       collections::register_collection_routes(g, std::move(s));
                     }},
          ExtraGroup{"/api/share", [](server::RouteGroup& g, std::shared_ptr<server::AppState> s) {
                       share::register_share_routes(g, std::move(s));
                     }}};
}

class ItemVisibility {
 public:
  ItemVisibility() : server({}, {}, collection_and_share_groups()) {
    server.state().share_sessions = std::make_shared<services::ShareSessions>();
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
    }
    server.library().pool.get()->execute("UPDATE watch_directories SET lan_visible = 0 WHERE id = ?1", kLanHidden);
    server.library().pool.get()->execute("UPDATE watch_directories SET family_safe = 0 WHERE id = ?1", kNotSafe);
    server.library().pool.get()->execute("INSERT INTO collections (id, name) VALUES (1, 'c')");
  }

  // Whether anything of the folder's item changed: its row, marks and file.
  std::string item_state(std::int64_t dir) {
    const auto rows = server.query_dir(dir, "SELECT COUNT(*) FROM images");
    const auto marks = server.query_dir_text(dir, "SELECT COALESCE(rating, '') || '/' || COALESCE(is_favorite, 0) || '/' || "
                                                  "COALESCE((SELECT group_concat(original_path) FROM image_files), '') "
                                                  "FROM images WHERE id = 1");
    const auto members = server.query_library("SELECT COUNT(*) FROM collection_items WHERE directory_id = " +
                                              std::to_string(dir));
    std::error_code ec;
    return fmt::format("{} rows, {}, file {}, {} members", rows, marks.value_or("none"),
                       fs::exists(files[dir], ec) ? services::compute_file_hash(files[dir]) : "gone", members);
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
       404, not_found, 200},
  };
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
  for (const RouteCase& route : route_cases()) {
    SCOPED_TRACE(route.name);
    ItemVisibility fx;
    for (const HiddenCase& c : kHiddenCases) {
      SCOPED_TRACE(fmt::format("{} locked={} folder {}", c.caller, c.locked, c.dir));
      fx.server.set_caller(c.caller);
      fx.server.state().family_locked = c.locked;
      const std::string before = fx.item_state(c.dir);
      const Reply r = route.send(fx.server, c.dir, fx.hashes[c.dir]);
      EXPECT_EQ(r.status, route.hidden_status) << r.body;
      EXPECT_EQ(answer_text(r), fmt::format(fmt::runtime(route.hidden_text), fmt::arg("dir", c.dir),
                                            fmt::arg("uuid", fx.server.uuid())));
      EXPECT_EQ(fx.item_state(c.dir), before);
    }
    // A folder it may see: a local-network caller while the lock is on.
    fx.server.set_caller(kLanCaller);
    fx.server.state().family_locked = true;
    const Reply r = route.send(fx.server, kVisible, fx.hashes[kVisible]);
    EXPECT_EQ(r.status, route.visible_status) << r.body;
    if (route.hidden_status == 200) {
      EXPECT_NE(answer_text(r), route.hidden_text) << r.body;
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
  EXPECT_EQ(answer_text(batch), "Not found: Image not found");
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

}  // namespace item_visibility_test
}  // namespace tessara::routes::images::testing
