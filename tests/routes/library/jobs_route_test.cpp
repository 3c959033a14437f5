// The maintenance and tagging jobs on the real listener, over directory databases made in the test:
// import-file with every refusal, file-missing, verify-files, clean-missing, the thumbnail pass,
// and the tagging and age-detection queues.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "db/directory_db.h"
#include "library_server.h"
#include "services/media/thumbnails.h"
#include "support/image_fixtures.h"

namespace tessara::routes::library::testing {
namespace {

namespace fs = std::filesystem;

using Ids = std::vector<std::int64_t>;

db::DbPool directory(const DirectoryServer& s, std::int64_t id) {
  return db::directory_db_pool(s.primary().directory_dbs, id);
}

void exec_dir(const DirectoryServer& s, std::int64_t id, const std::string& sql) { directory(s, id).get()->exec(sql); }

std::int64_t count_dir(const DirectoryServer& s, std::int64_t id, const std::string& sql) {
  return directory(s, id).get()->query_one<std::int64_t>(sql);
}

// Adds image `image_id` with hash `hash` and one file row per path.
void add_image(const DirectoryServer& s, std::int64_t dir, std::int64_t image_id, const std::string& hash,
               const std::vector<std::string>& paths) {
  auto conn = directory(s, dir).get();
  conn->execute("INSERT INTO images (id, filename, file_hash) VALUES (?1, 'f', ?2)", image_id, hash);
  for (const auto& p : paths)
    conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", image_id, p);
}

std::vector<std::string> payloads(const DirectoryServer& s, const std::string& type) {
  auto conn = s.primary().pool.get();
  auto st = conn->prepare("SELECT payload FROM task_queue WHERE task_type = ?1 ORDER BY id");
  st.bind(1, type);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.get<std::string>(0));
  return out;
}

std::string body_of(const fs::path& path, std::optional<std::int64_t> dir) {
  core::Json b = core::Json::object();
  b["file_path"] = path.string();
  if (dir) b["watch_directory_id"] = *dir;
  return b.dump();
}

TEST(MaintenanceRoutes, ImportFileAcceptsOnlyMediaInsideTheWatchedFolder) {
  auto s = library_server();
  const fs::path folder = s->make_folder("watched");
  const fs::path outside = s->make_folder("outside");
  const std::int64_t dir = s->add(folder);
  tessara::testing::write_solid(folder / "a.png", 16, 12);
  tessara::testing::write_solid(outside / "o.png", 16, 12, {1, 2, 3, 255});
  std::ofstream(folder / "notes.txt") << "text";
  fs::create_directories(folder / "sub");
  fs::create_symlink(outside / "o.png", folder / "escape.png");
  fs::create_symlink(folder / "a.png", folder / "alias.png");

  const std::string d = std::to_string(dir);
  Reply first = s->post("/api/library/import-file", body_of(folder / "a.png", dir));
  ASSERT_EQ(first.status, 200u) << first.body;
  const core::Json imported = first.json();
  EXPECT_EQ(imported["status"], "imported");
  EXPECT_EQ(imported["directory_id"], dir);
  EXPECT_EQ(imported["message"], nullptr);
  EXPECT_TRUE(imported["filename"].get<std::string>().ends_with(".png"));
  const std::string image_id = imported["image_id"].dump();
  const std::string already = R"({"directory_id":)" + d + R"(,"filename":null,"image_id":)" + image_id +
                              R"(,"message":"Path already imported","status":"duplicate"})";

  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // the body, or the detail of an error
  };
  const std::string not_within = "Path is not within a watched directory";
  const std::vector<Case> cases = {
      {body_of(folder / "a.png", std::nullopt), 400, "watch_directory_id required"},
      {R"({"file_path":"/x","watch_directory_id":null})", 400, "watch_directory_id required"},
      {body_of(folder / "a.png", 999), 404, "Directory not found"},
      {body_of("/etc/passwd", dir), 403, not_within},
      {body_of(folder / ".." / "outside" / "o.png", dir), 403, not_within},
      // Refused before the disk is asked, so nothing is told about what exists out there.
      {body_of(outside / "nothing.png", dir), 403, not_within},
      {body_of(folder.string() + "2/a.png", dir), 403, not_within},
      {body_of(folder / "missing.png", dir), 200,
       R"({"directory_id":)" + d + R"(,"filename":null,"image_id":null,"message":"File not found","status":"error"})"},
      {body_of(folder / "sub", dir), 200,
       R"({"directory_id":)" + d + R"(,"filename":null,"image_id":null,"message":"Not a file","status":"error"})"},
      {body_of(folder / "escape.png", dir), 403, not_within},
      {body_of(folder / "notes.txt", dir), 400, "Not a supported media file"},
      {body_of(folder / "a.png", dir), 200, already},
      // The canonical path is what gets imported: these name the same recorded file.
      {body_of(folder / "sub" / ".." / "a.png", dir), 200, already},
      {body_of(folder / "alias.png", dir), 200, already},
  };
  for (const auto& c : cases) {
    Reply r = s->post("/api/library/import-file", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(r.status == 200 ? r.body : r.detail(), c.answer) << c.body;
  }
  EXPECT_FALSE(db::directory_db_exists(s->primary().directory_dbs.directories(), 999));
  EXPECT_EQ(count_dir(*s, dir, "SELECT COUNT(*) FROM image_files"), 1);
  EXPECT_EQ(s->post("/api/library/import-file", R"({"watch_directory_id":1})").status, 422u);
}

// import-file takes a file only into the folder a scan would take it into: a flat folder only its
// own files, and a file of a watched folder nested in another is the nested one's. Whose owner the
// caller may not see is absent; a flat folder answers for a hidden nested one as if it were not there.
TEST(MaintenanceRoutes, ImportFileTakesAFileOnlyIntoTheFolderAScanWouldPutItIn) {
  auto s = library_server();
  const fs::path flat = s->make_folder("flat");
  const fs::path deep = s->make_folder("deep");
  for (const fs::path& sub : {flat / "photos", flat / "hide", flat / "plain", deep / "nested", deep / "hide",
                              deep / "flatnest" / "below", deep / "other", deep / "other" / "dumpster"})
    fs::create_directories(sub);
  auto picture = [n = 0](const fs::path& p) mutable {
    ++n;
    tessara::testing::write_solid(p, 8, 8, {static_cast<std::uint8_t>(n * 20), 10, 10, 255});
  };
  for (const fs::path& p : {flat / "own.png", flat / "photos" / "new.png", flat / "hide" / "new.png",
                            flat / "plain" / "new.png", deep / "nested" / "n.png", deep / "hide" / "h.png",
                            deep / "flatnest" / "below" / "b.png", deep / "other" / "o.png",
                            deep / "other" / "dumpster" / "d.png"})
    picture(p);
  fs::create_symlink(flat / "photos" / "new.png", flat / "alias.png");

  const std::int64_t flat_id = s->add(flat, {{"recursive", false}});
  const std::int64_t photos = s->add(flat / "photos");
  const std::int64_t flat_hide = s->add(flat / "hide");
  const std::int64_t deep_id = s->add(deep);
  // Older catalogues may hold folders nested in a recursive one (adding them is refused now).
  auto nest = [&](const fs::path& folder, bool recursive) {
    s->exec(s->primary(), fmt::format("INSERT INTO watch_directories (path, recursive) VALUES ('{}', {})",
                                      fs::canonical(folder).string(), recursive ? 1 : 0));
    return s->query_int(s->primary(), "SELECT MAX(id) FROM watch_directories");
  };
  nest(deep / "nested", true);
  const std::int64_t deep_hide = nest(deep / "hide", true);
  nest(deep / "flatnest", false);
  s->exec(s->primary(), fmt::format("UPDATE watch_directories SET lan_visible = 0 WHERE id IN ({}, {})", flat_hide,
                                    deep_hide));
  s->set_caller("192.168.1.20");

  struct Case {
    fs::path file;
    std::int64_t dir;
    unsigned status;
    std::string answer;  // the detail of a refusal, or the status of an import
  };
  const std::string not_within = "Path is not within a watched directory";
  const Case cases[] = {
      {flat / "photos" / "new.png", flat_id, 403, not_within},  // a nested folder's file
      {flat / "hide" / "new.png", flat_id, 403, not_within},    // the same as with no folder there
      {flat / "plain" / "new.png", flat_id, 403, not_within},   // a flat folder takes no subfolder's files
      {flat / "alias.png", flat_id, 403, not_within},           // nor through a link
      {deep / "nested" / "n.png", deep_id, 403, not_within},
      {deep / "other" / "dumpster" / "d.png", deep_id, 403, not_within},  // set aside: no scan takes it
      {deep / "hide" / "h.png", deep_id, 404, "Directory not found"},
      {deep / "hide" / "missing.png", deep_id, 404, "Directory not found"},  // before the disk is asked
      {flat / "own.png", flat_id, 200, "imported"},
      {flat / "photos" / "new.png", photos, 200, "imported"},
      {deep / "flatnest" / "below" / "b.png", deep_id, 200, "imported"},  // below the flat one: the outer's
      {deep / "other" / "o.png", deep_id, 200, "imported"},
  };
  for (const Case& c : cases) {
    Reply r = s->post("/api/library/import-file", body_of(c.file, c.dir));
    EXPECT_EQ(r.status, c.status) << c.file << " -> " << r.body;
    EXPECT_EQ(r.status == 200 ? r.json()["status"].get<std::string>() : r.detail(), c.answer) << c.file;
  }
  EXPECT_EQ(count_dir(*s, flat_id, "SELECT COUNT(*) FROM image_files"), 1);
  EXPECT_EQ(count_dir(*s, deep_id, "SELECT COUNT(*) FROM image_files"), 2);
}

// A path another directory already holds (a batch move leaves the item in its source directory)
// is answered with that directory and its item, whose ids belong together; a holder the caller may
// not see is not named.
TEST(MaintenanceRoutes, ImportFileOfAPathHeldElsewhereNamesTheHolder) {
  auto s = library_server();
  const fs::path target = s->make_folder("target");
  const fs::path source = s->make_folder("source");
  const std::int64_t target_id = s->add(target);
  const std::int64_t source_id = s->add(source);
  tessara::testing::write_solid(target / "t.png", 8, 8);
  tessara::testing::write_solid(target / "moved.png", 8, 8, {9, 9, 9, 255});
  // The moved file is the source's image 7; the target's own image 7 is another picture.
  add_image(*s, source_id, 7, "moved-hash", {fs::canonical(target / "moved.png").string()});
  add_image(*s, target_id, 7, "other-hash", {fs::canonical(target / "t.png").string()});

  Reply held = s->post("/api/library/import-file", body_of(target / "moved.png", target_id));
  ASSERT_EQ(held.status, 200u) << held.body;
  EXPECT_EQ(held.body, fmt::format(R"({{"directory_id":{},"filename":null,"image_id":7,)"
                                   R"("message":"Path already imported","status":"duplicate"}})",
                                   source_id));

  s->exec(s->primary(), "UPDATE watch_directories SET lan_visible = 0 WHERE id = " + std::to_string(source_id));
  s->set_caller("192.168.1.20");
  Reply hidden = s->post("/api/library/import-file", body_of(target / "moved.png", target_id));
  ASSERT_EQ(hidden.status, 200u) << hidden.body;
  EXPECT_EQ(hidden.body, fmt::format(R"({{"directory_id":{},"filename":null,"image_id":null,)"
                                     R"("message":"Path already imported","status":"duplicate"}})",
                                     target_id));
  EXPECT_EQ(count_dir(*s, target_id, "SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%moved.png'"), 0);
}

TEST(MaintenanceRoutes, FileMissingActsOnTheFirstListedDirectoryOnly) {
  auto s = library_server();
  const fs::path folder = s->make_folder("present");
  tessara::testing::write_solid(folder / "still-here.png", 8, 8);
  directory(*s, 4);
  directory(*s, 9);
  const Ids order = db::list_directory_db_ids(s->primary().directory_dbs.directories());
  ASSERT_EQ(order.size(), 2u);
  add_image(*s, order[0], 1, "h1", {"/media/x/Shared.png", "/media/x/other.png"});
  add_image(*s, order[1], 1, "h1", {"/media/x/Shared.png"});
  add_image(*s, order[1], 2, "h2", {(folder / "still-here.png").string()});

  const std::string gone = R"({"marked_missing":false,"message":"File not found in any directory"})";
  EXPECT_EQ(s->post("/api/library/file-missing", R"({"file_path":"/media/x/shared.png"})").body, gone);
  EXPECT_EQ(s->post("/api/library/file-missing", R"({"file_path":"/media/x/Shared.png"})").body,
            R"({"marked_missing":true})");
  // The image keeps its other file; the later directory keeps its row.
  EXPECT_EQ(count_dir(*s, order[0], "SELECT COUNT(*) FROM image_files"), 1);
  EXPECT_EQ(count_dir(*s, order[0], "SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(count_dir(*s, order[1], "SELECT COUNT(*) FROM image_files WHERE original_path = '/media/x/Shared.png'"), 1);
  // The caller's word is taken: a file still on disk goes, and its image with its last file.
  EXPECT_EQ(s->post("/api/library/file-missing", body_of(folder / "still-here.png", std::nullopt)).body,
            R"({"marked_missing":true})");
  EXPECT_EQ(count_dir(*s, order[1], "SELECT COUNT(*) FROM images WHERE id = 2"), 0);
  EXPECT_EQ(s->post("/api/library/file-missing", "{}").status, 422u);
}

TEST(MaintenanceRoutes, VerifyFilesQueuesOneTaskPerDirectoryDatabase) {
  auto s = library_server();
  EXPECT_EQ(s->post("/api/library/verify-files", "", std::nullopt).body,
            R"({"message":"File verification queued","task_id":null})");
  directory(*s, 3);
  directory(*s, 5);
  Reply r = s->post("/api/library/verify-files", "", std::nullopt);
  ASSERT_EQ(r.status, 200u);
  const Ids order = db::list_directory_db_ids(s->primary().directory_dbs.directories());
  const std::vector<std::string> stored = payloads(*s, "verify_files");
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stored[i],
              R"({"directory_id":)" + std::to_string(order[i]) + R"(,"library_id":")" + s->primary_uuid() + "\"}");
  }
  const std::int64_t first = s->query_int(s->primary(), "SELECT MIN(id) FROM task_queue");
  EXPECT_EQ(r.json()["task_id"], first);
  EXPECT_EQ(s->query_int(s->primary(), "SELECT COUNT(*) FROM task_queue WHERE priority = 1 AND status = 'pending'"),
            2);
  // Both are still waiting: nothing new.
  EXPECT_EQ(s->post("/api/library/verify-files", "", std::nullopt).json()["task_id"], nullptr);
  s->exec(s->primary(), "UPDATE task_queue SET status = 'completed' WHERE id = " + std::to_string(first));
  EXPECT_EQ(s->post("/api/library/verify-files", "", std::nullopt).json()["task_id"], first + 2);
}

TEST(MaintenanceRoutes, CleanMissingRemovesVanishedFilesButKeepsAnAbsentDrive) {
  auto s = library_server();
  EXPECT_EQ(s->post("/api/library/clean-missing", "", std::nullopt).body,
            R"({"message":"Removed 0 missing file references","removed":0})");
  const fs::path folder = s->make_folder("clean");
  tessara::testing::write_solid(folder / "kept.png", 8, 8);
  add_image(*s, 2, 1, "h1", {(folder / "kept.png").string(), (folder / "gone.png").string()});
  add_image(*s, 2, 2, "h2", {(folder / "gone-too.png").string()});
  // A disk that is not plugged in: its mount folder under /mnt has vanished.
  add_image(*s, 2, 3, "h3", {"/mnt/tessara-unplugged-disk/photo.png"});
  const fs::path dirs = s->primary().directory_dbs.directories();
  std::ofstream(dirs / "6.db") << std::string(8192, 'z');

  core::log::Capture log;
  EXPECT_EQ(s->post("/api/library/clean-missing", "", std::nullopt).body,
            R"({"message":"Removed 2 missing file references","removed":2})");
  EXPECT_EQ(count_dir(*s, 2, "SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_EQ(count_dir(*s, 2, "SELECT COUNT(*) FROM images WHERE id IN (1, 3)"), 2);
  EXPECT_TRUE(log.contains("[tessara_lib::routes::library][ERROR] [Maintenance] Clean failed for dir 6: "));
}

TEST(MaintenanceRoutes, RegenerateThumbnailsMakesOnlyTheMissingOnes) {
  auto s = library_server();
  const fs::path folder = s->make_folder("thumbs");
  const fs::path root = s->primary().root;
  tessara::testing::write_solid(folder / "a.png", 20, 10);
  tessara::testing::write_solid(folder / "b.png", 20, 10, {0, 200, 0, 255});
  tessara::testing::write_solid(folder / "c.png", 20, 10, {0, 0, 200, 255});
  // Taken as a video whatever the letter case: its thumbnail comes from the picture beside it.
  std::ofstream(folder / "clip.MP4") << "not decoded as a picture";
  tessara::testing::write_solid(folder / "clip.jpg", 20, 10);
  const std::string ha(64, 'a'), hb(64, 'b'), hc(64, 'c'), hv(64, 'd'), hx(64, 'e'), hg(64, 'f');
  add_image(*s, 1, 1, ha, {(folder / "a.png").string()});
  // The first file fails, so the second is tried as well: two missing.
  add_image(*s, 1, 2, hb, {(folder / "b-gone.png").string(), (folder / "b.png").string()});
  add_image(*s, 1, 3, hc, {(folder / "c.png").string()});
  add_image(*s, 1, 4, hv, {(folder / "clip.MP4").string()});
  add_image(*s, 1, 5, hx, {(folder / "x-gone.png").string()});
  add_image(*s, 2, 1, hg, {(folder / "a.png").string(), (folder / "c.png").string()});
  // A file marked as not present is not a source, though it is there.
  tessara::testing::write_solid(folder / "off.png", 20, 10);
  add_image(*s, 1, 6, std::string(64, '9'), {(folder / "off.png").string()});
  exec_dir(*s, 1, "UPDATE image_files SET file_exists = 0 WHERE image_id = 6");
  fs::create_directories(services::thumbnails_dir(root));
  std::ofstream(services::thumbnail_path(root, hc)) << "present";

  Reply unknown = s->post("/api/library/regenerate-thumbnails?directory_id=77", "", std::nullopt);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Directory not found");
  EXPECT_FALSE(db::directory_db_exists(s->primary().directory_dbs.directories(), 77));

  EXPECT_EQ(s->post("/api/library/regenerate-thumbnails?directory_id=1", "", std::nullopt).body,
            R"({"failed":2,"missing":5,"regenerated":3})");
  for (const auto& h : {ha, hb, hv}) EXPECT_TRUE(fs::exists(services::thumbnail_path(root, h))) << h;
  EXPECT_FALSE(fs::exists(services::thumbnail_path(root, hx)));
  EXPECT_FALSE(fs::exists(services::thumbnail_path(root, std::string(64, '9'))));
  // Every directory: only the other directory's image and the one that cannot be made are left.
  EXPECT_EQ(s->post("/api/library/regenerate-thumbnails", "", std::nullopt).body,
            R"({"failed":1,"missing":2,"regenerated":1})");
  EXPECT_EQ(s->post("/api/library/regenerate-thumbnails?directory_id=1&directory_id=2", "", std::nullopt).status,
            400u);
}

TEST(TaggingRoutes, TagUntaggedQueuesEachUntaggedImageOnce) {
  auto s = library_server();
  add_image(*s, 3, 1, "h1", {});
  add_image(*s, 3, 2, "h2", {});
  add_image(*s, 3, 3, "h3", {});
  exec_dir(*s, 3, "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (2, 1, 1)");
  add_image(*s, 8, 1, "h1", {});
  const std::string uuid = s->primary_uuid();
  auto payload = [&](std::int64_t dir, std::int64_t image) {
    return R"({"directory_id":)" + std::to_string(dir) + R"(,"image_id":)" + std::to_string(image) +
           R"(,"library_id":")" + uuid + "\"}";
  };

  EXPECT_EQ(s->post("/api/library/tag-untagged?directory_id=3", "", std::nullopt).body, R"({"queued":2})");
  EXPECT_EQ(payloads(*s, "tag"), (std::vector<std::string>{payload(3, 1), payload(3, 3)}));
  EXPECT_EQ(s->query_int(s->primary(), "SELECT COUNT(*) FROM task_queue WHERE priority = 5"), 2);
  // Still waiting: nothing new. Finished: queued again.
  EXPECT_EQ(s->post("/api/library/tag-untagged?directory_id=3", "", std::nullopt).body, R"({"queued":0})");
  s->exec(s->primary(), "UPDATE task_queue SET status = 'completed' WHERE payload = '" + payload(3, 1) + "'");
  EXPECT_EQ(s->post("/api/library/tag-untagged?directory_id=3", "", std::nullopt).body, R"({"queued":1})");
  // A waiting task that names the primary by word blocks the image all the same.
  s->exec(s->primary(), "INSERT INTO task_queue (task_type, payload, status) VALUES ('tag', "
                        "'{\"directory_id\":8,\"image_id\":1,\"library_id\":\"primary\"}', 'pending')");
  EXPECT_EQ(s->post("/api/library/tag-untagged", "", std::nullopt).body, R"({"queued":0})");
  s->exec(s->primary(), "DELETE FROM task_queue WHERE payload LIKE '%\"primary\"%'");
  EXPECT_EQ(s->post("/api/library/tag-untagged", "", std::nullopt).body, R"({"queued":1})");

  Reply unknown = s->post("/api/library/tag-untagged?directory_id=55", "", std::nullopt);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Directory not found");
  EXPECT_FALSE(db::directory_db_exists(s->primary().directory_dbs.directories(), 55));
  EXPECT_EQ(s->post("/api/library/tag-untagged?directory_id=x", "", std::nullopt).status, 400u);
}

TEST(TaggingRoutes, DetectAgesQueuesEveryImageAndKeepsEarlierDirectoriesOnFailure) {
  auto s = library_server();
  for (std::int64_t dir : {1, 2, 3}) {
    add_image(*s, dir, 1, "h1", {});
    add_image(*s, dir, 2, "h2", {});
    exec_dir(*s, dir, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 4)");
  }
  EXPECT_EQ(s->post("/api/library/detect-ages", "", std::nullopt).body, R"({"queued":6})");
  EXPECT_EQ(s->post("/api/library/detect-ages", "", std::nullopt).body, R"({"queued":0})");
  s->exec(s->primary(), "DELETE FROM task_queue");

  // The second directory of the listing cannot prepare its selection.
  const Ids order = db::list_directory_db_ids(s->primary().directory_dbs.directories());
  ASSERT_EQ(order.size(), 3u);
  exec_dir(*s, order[1], "DROP TABLE image_tags");
  Reply r = s->post("/api/library/tag-untagged", "", std::nullopt);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.detail(), "Database error: no such table: image_tags");
  EXPECT_EQ(payloads(*s, "tag"),
            (std::vector<std::string>{R"({"directory_id":)" + std::to_string(order[0]) + R"(,"image_id":2,"library_id":")" +
                                      s->primary_uuid() + "\"}"}));
}

}  // namespace
}  // namespace tessara::routes::library::testing
