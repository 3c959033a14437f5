// POST /api/images/batch/{move,delete,retag,age-detect,extract-metadata} against the real server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "item_routes_fixture.h"
#include "services/library/batch_move.h"
#include "services/library/importer.h"
#include "services/tasks/scan_directory.h"
#include "services/media/file_identity.h"
#include "services/media/thumbnails.h"
#include "services/media/video_preview.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

constexpr const char* kSharedHash = "fedcba9876543210";

// Rows 1 and 2 are nested watched directories and 9 is the target of the moves. Each has its own
// database with its own ids, so a bare id may fit items in more than one of them.
class BatchRoutes : public ::testing::Test {
 protected:
  ItemServer server;
  // Initialised from server.temp(), as is target, so both must stay declared after server.
  fs::path watched = server.temp() / "watched";
  fs::path target = server.temp() / "target";

  void SetUp() override {
    fs::create_directories(watched);
    fs::create_directories(target);
    server.add_watch_row(1, watched);
    // Only the row is made here; the folder appears when a test writes something below it.
    server.add_watch_row(2, watched / "two");
    server.add_watch_row(9, target);
  }

  // Without given bytes the content is made from the relative path, so files at different paths
  // get different hashes.
  fs::path put(const std::string& rel, const std::string& bytes = "") {
    const fs::path p = watched / rel;
    fs::create_directories(p.parent_path());
    tessara::testing::write_file(p, bytes.empty() ? "bytes of " + rel : bytes);
    return p;
  }
  Reply post(const std::string& route, const core::Json& body) {
    return server.send_json("POST", "/api/images/batch/" + route, body);
  }
  // An item with a chosen id and one file row in a directory database.
  void add_item_with_id(std::int64_t dir, std::int64_t id, const fs::path& file, const std::string& hash) {
    // Writes the rows directly because a test must choose the id itself, such as 7 in two
    // databases. The values are pasted into the SQL text, so paths with a quote would break it.
    server.exec_dir(dir, "INSERT INTO images (id, filename, original_filename, file_hash) VALUES (" +
                             std::to_string(id) + ", 'x.png', 'x.png', '" + hash + "')");
    server.exec_dir(dir, "INSERT INTO image_files (image_id, original_path, file_exists) VALUES (" +
                             std::to_string(id) + ", '" + file.string() + "', 1)");
  }
  // An item kept only in the library's own database.
  void add_library_item(std::int64_t id, const fs::path& file, const std::string& hash) {
    // These rows belong to no watched directory: the routes can delete such an item but refuse to
    // queue it.
    auto conn = server.library().pool.get();
    conn->execute("INSERT INTO images (id, filename, original_filename, file_hash) VALUES (?1, 'x.png', 'x.png', ?2)",
                  id, hash);
    conn->execute("INSERT INTO image_files (image_id, original_path, file_exists) VALUES (?1, ?2, 1)", id,
                  file.string());
  }
  // Gives the path in the item's first file row, or an empty string if it has none.
  std::string path_of(std::int64_t dir, std::int64_t id) {
    return server
        .query_dir_text(dir, "SELECT original_path FROM image_files WHERE image_id = " + std::to_string(id) +
                                 " ORDER BY id LIMIT 1")
        .value_or("");
  }
  std::int64_t images_in(std::int64_t dir) { return server.query_dir(dir, "SELECT COUNT(*) FROM images"); }
  // Reads the queue of the server's own library in order of insertion. Payloads are parsed, so
  // they compare as JSON and not as text.
  core::Json tasks() {
    auto conn = server.library().pool.get();
    auto st = conn->prepare("SELECT task_type, payload, priority FROM task_queue ORDER BY id");
    core::Json out = core::Json::array();
    while (st.step())
      out.push_back({{"payload", core::Json::parse(st.get<std::string>(1))},
                     {"priority", st.get<std::int64_t>(2)},
                     {"type", st.get<std::string>(0)}});
    return out;
  }
  // One element of a reply's "errors" list, for comparing whole replies.
  static core::Json entry(std::int64_t id, const std::string& error) { return {{"error", error}, {"id", id}}; }
};

TEST(BatchMoveNames, CounterGoesBeforeTheLastExtension) {
  // The counter goes before the last dot only, so archive.tar.gz becomes archive.tar_1.gz. A
  // leading dot starts no extension, so .hidden gets it at the end, as README does.
  const std::pair<std::string, std::string> cases[] = {
      {"a.png", "a_1.png"}, {"README", "README_1"}, {"archive.tar.gz", "archive.tar_1.gz"}, {".hidden", ".hidden_1"}};
  for (const auto& [name, first] : cases) {
    // Counter 0 means the name unchanged, so a search for a free name can start there.
    EXPECT_EQ(services::numbered_file_name(name, 0), name);
    EXPECT_EQ(services::numbered_file_name(name, 1), first);
  }
  EXPECT_EQ(services::numbered_file_name("a.png", 12), "a_12.png");
}

TEST_F(BatchRoutes, MoveChecksTheTargetThenTakesFreeNames) {
  EXPECT_EQ(post("move", {{"image_ids", core::Json::array()}, {"target_directory_id", 9}}).json(),
            (core::Json{{"errors", core::Json::array()}, {"moved", 0}, {"total_requested", 0}}));
  // The id list is empty and the reply is still 404: the target is checked before any item is
  // looked at.
  auto unknown = post("move", {{"image_ids", core::Json::array()}, {"target_directory_id", 4}});
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Target directory not found");
  // The row exists but its folder was never made, which gives 400 instead of the 404 for an
  // unknown directory.
  server.add_watch_row(5, server.temp() / "gone");
  auto gone = post("move", {{"image_ids", core::Json::array()}, {"target_directory_id", 5}});
  EXPECT_EQ(gone.status, 400u);
  EXPECT_EQ(gone.detail(), "Target directory path does not exist on disk");

  const auto first = server.add_file(1, put("x/a.png", "first a"));
  // Same file name as the first but other bytes, so the test can tell which of the two got which
  // name in the target.
  const auto second = server.add_file(1, put("y/a.png", "second a"));
  tessara::testing::write_file(target / "README", "already here");
  const auto readme = server.add_file(1, put("README", "readme"));
  const auto missing = server.add_file(1, put("missing.png"));
  // Removed after it was catalogued, so the row still calls the file existing when the move meets
  // it.
  fs::remove(watched / "missing.png");
  // Five are requested: three move, 999 is an error, and the missing file is neither moved nor
  // reported. Moved and errors therefore needn't add up to total_requested.
  auto r = post("move", {{"image_ids", {first, second, readme, missing, 999}}, {"target_directory_id", 9}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json(), (core::Json{{"errors", {entry(999, "Not found: Image not found")}},
                                  {"moved", 3},
                                  {"total_requested", 5}}));
  EXPECT_EQ(tessara::testing::read_file(target / "a.png"), "first a");
  EXPECT_EQ(tessara::testing::read_file(target / "a_1.png"), "second a");
  EXPECT_EQ(tessara::testing::read_file(target / "README_1"), "readme");
  EXPECT_EQ(path_of(1, second), (target / "a_1.png").string());
  // The row of a file that could not be moved keeps its old path.
  EXPECT_EQ(path_of(1, missing), (watched / "missing.png").string());

  // A file already in the target folder finds its own name taken.
  auto again = post("move", {{"image_ids", {first}}, {"target_directory_id", 9}});
  EXPECT_EQ(again.json()["moved"], 1);
  // a.png is taken by the file itself and a_1.png by the second one, so it ends up as a_2.png and
  // its old name becomes free.
  EXPECT_EQ(path_of(1, first), (target / "a_2.png").string());
  EXPECT_FALSE(fs::exists(target / "a.png"));

  // The item stays in its own directory: its locator serves the file from the target.
  auto file = server.get("/api/images/" + std::to_string(first) + "/file" + server.locator(1));
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, "first a");
}

TEST_F(BatchRoutes, MoveTakesADiscardedFileOutOfTheDumpsterAndKeepsItDiscarded) {
  const fs::path original = put("c.png", "c");
  const auto id = server.add_file(1, original);
  // Puts the file into the dumpster folder first, so the move has to start from there and not from
  // the original path.
  ASSERT_EQ(server.send_json("POST", "/api/images/" + std::to_string(id) + "/curation-discard",
                             core::Json{{"directory_id", 1}})
                .status,
            200u);
  auto r = post("move", {{"image_ids", {id}}, {"target_directory_id", 9}});
  EXPECT_EQ(r.json()["moved"], 1);
  EXPECT_EQ(tessara::testing::read_file(target / "c.png"), "c");
  EXPECT_FALSE(fs::exists(watched / "dumpster" / "c.png"));
  // The move leaves the discard mark alone: a new folder doesn't bring the item back into use.
  EXPECT_EQ(server.query_dir(1, "SELECT COUNT(*) FROM image_files WHERE curation_discarded_at IS NOT NULL"), 1);
}

TEST_F(BatchRoutes, AMovedImageIsListedOnceAfterTheTargetFolderIsScanned) {
  tessara::testing::write_solid(watched / "moved.png", 24, 16);
  // Imported through the real importer, so the row carries the content hash the scan will meet
  // again.
  const auto imported =
      services::import_file(server.state(), server.library(), (watched / "moved.png").string(), 1, true);
  ASSERT_EQ(imported.status, services::ImportStatus::Imported);
  auto r = post("move", {{"image_ids", {*imported.image_id}}, {"target_directory_id", 9}});
  ASSERT_EQ(r.json()["moved"], 1);
  ASSERT_EQ(path_of(1, *imported.image_id), (target / "moved.png").string());

  // The target folder's scan (the watcher's import goes the same way) finds the file catalogued.
  const auto counts =
      services::run_directory_scan(server.state(), server.library(), target.string(), 9, true, false, true);
  // The scan sees the moved file but counts it as a duplicate. Directory 9 gets no row of its own,
  // otherwise the listing below would show the picture twice.
  EXPECT_EQ(counts.found, 1u);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(images_in(9), 0);
  const core::Json listed = server.get("/api/images").json()["images"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], *imported.image_id);
  EXPECT_EQ(listed[0]["directory_id"], 1);
}

TEST_F(BatchRoutes, DeleteRemovesRowsFilesAndDerivedFiles) {
  // Set by hand to a known start. Two successful deletions from directory 1 must bring it to 1,
  // and the failed entries must not lower it.
  server.library().pool.get()->execute("UPDATE watch_directories SET image_count = 3 WHERE id = 1");
  const fs::path kept_file = put("kept.png");
  const auto kept = server.add_file(1, kept_file);
  const fs::path gone_file = put("gone.png");
  const auto gone = server.add_file(1, gone_file);
  // The id given twice is deleted the first time and not found the second; both count in
  // total_requested.
  auto r = post("delete", {{"image_ids", {kept, kept, 555}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json(), (core::Json{{"deleted", 1},
                                  {"errors", {entry(kept, "Not found: Image not found"),
                                              entry(555, "Not found: Image not found")}},
                                  {"total_requested", 3}}));
  EXPECT_TRUE(fs::exists(kept_file));  // without delete_files no file is touched
  auto with_files = post("delete", {{"image_ids", {gone}}, {"delete_files", true}});
  EXPECT_EQ(with_files.json()["deleted"], 1);
  EXPECT_FALSE(fs::exists(gone_file));
  EXPECT_EQ(images_in(1), 0);
  // 3 less the two items really deleted, one in each request.
  EXPECT_EQ(server.query_library("SELECT image_count FROM watch_directories WHERE id = 1"), 1);

  // An item kept only in library.db goes there, with its thumbnail and preview folder.
  const std::string hash = "00112233445566778899";
  // The hash is made up, so the thumbnail and preview folder are planted under it below to see
  // them removed with the item.
  add_library_item(40, put("old.png"), hash);
  fs::create_directories(server.thumbnails());
  tessara::testing::write_file(services::thumbnail_path(server.library().root, hash), "webp");
  fs::create_directories(services::preview_dir(server.library().root, hash));
  auto legacy = post("delete", {{"image_ids", {40}}});
  EXPECT_EQ(legacy.json()["deleted"], 1);
  EXPECT_EQ(server.query_library("SELECT COUNT(*) FROM images WHERE id = 40"), 0);
  EXPECT_FALSE(fs::exists(services::thumbnail_path(server.library().root, hash)));
  EXPECT_FALSE(fs::exists(services::preview_dir(server.library().root, hash)));
}

TEST_F(BatchRoutes, DeleteRollsBackOnlyTheFailingItem) {
  const auto three = server.add_file(1, put("3.png"));
  const auto four = server.add_file(1, put("4.png"));
  const auto five = server.add_file(1, put("5.png"));
  // Makes the deletion of just one item fail inside the database, in the middle of the batch.
  server.exec_dir(1, "CREATE TRIGGER keep_four BEFORE DELETE ON images WHEN old.id = " + std::to_string(four) +
                         " BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The failing item stands before five, which is deleted all the same: one item's failure ends
  // neither the batch nor the work already done.
  auto r = post("delete", {{"image_ids", {three, four, five, 77}}});
  EXPECT_EQ(r.json(), (core::Json{{"deleted", 2},
                                  {"errors", {entry(four, "Internal error: Database error: kept"),
                                              entry(77, "Not found: Image not found")}},
                                  {"total_requested", 4}}));
  EXPECT_EQ(images_in(1), 1);
  // The file row is still there too, so the failed item is kept whole and not left without its
  // path.
  EXPECT_EQ(server.query_dir(1, "SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(four)), 1);
}

TEST_F(BatchRoutes, DeletingOneOfTwoItemsOfOneContentMakesTheThumbnailAgainForTheOther) {
  const fs::path a = watched / "a.png";
  const fs::path b = watched / "two" / "b.png";
  fs::create_directories(b.parent_path());
  tessara::testing::write_solid(a, 30, 20);
  // Equal bytes give equal hashes, so the two items share a single thumbnail file.
  fs::copy_file(a, b);
  server.add_item(1, "filler", {});  // ids differ, so a bare id names one item
  const auto id_a = server.add_file(1, a);
  const auto id_b = server.add_file(2, b);
  ASSERT_NE(id_a, id_b);
  const std::string hash = services::compute_file_hash(a);
  const std::string thumb_b = "/api/images/" + std::to_string(id_b) + "/thumbnail" + server.locator(2);
  // Asking for the thumbnail through the second item is what creates it.
  ASSERT_EQ(server.get(thumb_b).status, 200u);
  ASSERT_TRUE(fs::exists(services::thumbnail_path(server.library().root, hash)));

  EXPECT_EQ(post("delete", {{"image_ids", {id_a}}}).json()["deleted"], 1);
  // The shared thumbnail goes although the other item still shows the same content. The next
  // request for it must therefore make the file anew, as the lines below check.
  EXPECT_FALSE(fs::exists(services::thumbnail_path(server.library().root, hash)));
  EXPECT_EQ(server.get(thumb_b).status, 200u);
  EXPECT_TRUE(fs::exists(services::thumbnail_path(server.library().root, hash)));
}

TEST_F(BatchRoutes, ReprocessingQueuesOneTaskPerItem) {
  for (const auto& [route, success] : {std::pair{"retag", true}, {"age-detect", true}, {"extract-metadata", false}}) {
    core::Json expected{{"errors", core::Json::array()}, {"queued", 0}, {"total_requested", 0}};
    // retag and age-detect carry a "success" field, extract-metadata doesn't; comparing whole
    // replies fixes that difference.
    if (success) expected["success"] = true;
    EXPECT_EQ(post(route, {{"image_ids", core::Json::array()}}).json(), expected) << route;
  }
  const fs::path file = put("t.png");
  const auto id = server.add_file(1, file);
  // Its only file row is recorded as not existing, which leaves the route no path to queue.
  const auto absent = server.add_item(1, kSharedHash, {FileRow{(watched / "x.png").string(), false, "missing"}});
  add_library_item(60, put("legacy.png"), "99887766554433221100");

  // The repeated id is queued once and its second mention is no error, so 1 queued and 3 errors
  // stand against 5 requested.
  auto tag = post("retag", {{"image_ids", {id, id, absent, 60, 61}}});
  EXPECT_EQ(tag.json(), (core::Json{{"errors",
                                     {entry(absent, "Not found: No file path found for image"),
                                      entry(60, "Not found: Image is not in a watched directory"),
                                      entry(61, "Not found: Image not found")}},
                                    {"queued", 1},
                                    {"success", true},
                                    {"total_requested", 5}}));
  // The first tagging task is still waiting, so asking again adds nothing and reports no error
  // either.
  EXPECT_EQ(post("retag", {{"image_ids", {id}}}).json()["queued"], 0);
  EXPECT_EQ(post("retag", {{"image_ids", {id}}}).json()["errors"], core::Json::array());
  // A waiting task blocks only its own type: the same image can be queued for age detection beside
  // tagging.
  EXPECT_EQ(post("age-detect", {{"image_ids", {id}}}).json()["queued"], 1);

  const auto queued = tasks();
  ASSERT_EQ(queued.size(), 2u) << queued.dump();
  EXPECT_EQ(queued[0]["type"], "tag");
  EXPECT_EQ(queued[1]["type"], "age_detect");
  for (const auto& t : queued) {
    EXPECT_EQ(t["priority"], 0);
    EXPECT_EQ(t["payload"]["directory_id"], 1);
    EXPECT_EQ(t["payload"]["image_id"], id);
    EXPECT_EQ(t["payload"]["image_path"], file.string());
  }
}

TEST_F(BatchRoutes, ABareIdHeldTwiceIsRefusedWhileLocatorsReachEachItem) {
  const fs::path one = put("seven.png");
  const fs::path two = put("two/seven.png");
  // The same id in two databases, with different hashes and files, is what makes a bare 7
  // ambiguous.
  add_item_with_id(1, 7, one, "1111111111111111");
  add_item_with_id(2, 7, two, "2222222222222222");
  const auto ambiguous = entry(7, "Bad request: Image 7 exists in several directories; directory_id is required");
  const std::vector<std::pair<std::string, core::Json>> routes = {
      {"move", {{"image_ids", {7}}, {"target_directory_id", 9}}},
      {"delete", {{"image_ids", {7}}, {"delete_files", true}}},
      {"retag", {{"image_ids", {7}}}},
      {"age-detect", {{"image_ids", {7}}}},
      {"extract-metadata", {{"image_ids", {7}}}},
  };
  for (const auto& [route, body] : routes) {
    auto r = post(route, body);
    // The request as a whole succeeds with 200; the refusal is reported per item in the errors
    // list.
    ASSERT_EQ(r.status, 200u) << route << r.body;
    EXPECT_EQ(r.json()["errors"], core::Json::array({ambiguous})) << route;
    EXPECT_EQ(r.json()["total_requested"], 1) << route;
  }
  // The delete above asked for delete_files, so a wrong guess between the two items would have
  // cost one of these files.
  EXPECT_TRUE(fs::exists(one));
  EXPECT_TRUE(fs::exists(two));
  EXPECT_EQ(images_in(1) + images_in(2), 2);
  EXPECT_EQ(tasks().size(), 0u);

  // The second entry has no library_id and still reaches the server's own library.
  const core::Json items = {{{"image_id", 7}, {"directory_id", 2}, {"library_id", server.uuid()}},
                            {{"image_id", 7}, {"directory_id", 1}}};
  auto queued = post("retag", {{"image_ids", core::Json::array()}, {"items", items}});
  EXPECT_EQ(queued.json()["queued"], 2);
  auto moved = post("move", {{"image_ids", core::Json::array()}, {"items", items}, {"target_directory_id", 9}});
  EXPECT_EQ(moved.json()["moved"], 2);
  // Items are handled in the order given: directory 2 comes first and takes the plain name,
  // directory 1 gets the numbered one.
  EXPECT_EQ(path_of(2, 7), (target / "seven.png").string());
  EXPECT_EQ(path_of(1, 7), (target / "seven_1.png").string());
  // The bare 7 is reported as not found, not as ambiguous: items given by locator are handled
  // before bare ids, so both are already gone when it is looked up.
  auto deleted = post("delete", {{"image_ids", {7}}, {"items", items}});
  EXPECT_EQ(deleted.json(), (core::Json{{"deleted", 2},
                                        {"errors", {entry(7, "Not found: Image not found")}},
                                        {"total_requested", 3}}));
  auto unknown_dir = post("delete", {{"image_ids", core::Json::array()},
                                     {"items", {{{"image_id", 7}, {"directory_id", 44}}}}});
  EXPECT_EQ(unknown_dir.json()["errors"], core::Json::array({entry(7, "Not found: Directory not found")}));
  // Opening an SQLite file can create it, so an unknown directory must be refused before its
  // database is opened.
  EXPECT_FALSE(fs::exists(server.directory_db(44)));
}

TEST_F(BatchRoutes, AnItemOfAMountedLibraryIsQueuedWithItsUuid) {
  const fs::path root = server.temp() / "mounted";
  fs::create_directories(root);
  const std::string uuid = db::register_library(*server.state().libraries, db::open_library(root, "Mounted"));
  const auto mounted = db::library_context(*server.state().libraries, uuid).value();
  const fs::path file = put("m.png");
  {
    // The inner block gives connection and pool back before the request is sent.
    auto pool = db::directory_db_pool(mounted->directory_dbs, 3);
    auto conn = pool.get();
    // Number 3 is a directory of the mounted library, not of the server's own, so only an entry
    // with that library's uuid can reach this item.
    conn->execute("INSERT INTO images (id, filename, original_filename, file_hash) VALUES (5, 'm.png', 'm.png', ?1)",
                  std::string(kSharedHash));
    conn->execute("INSERT INTO image_files (image_id, original_path, file_exists) VALUES (5, ?1, 1)", file.string());
  }
  const core::Json items = {{{"image_id", 5}, {"directory_id", 3}, {"library_id", uuid}},
                            {{"image_id", 5}, {"directory_id", 3}, {"library_id", "elsewhere"}}};
  auto r = post("extract-metadata", {{"image_ids", core::Json::array()}, {"items", items}});
  EXPECT_EQ(r.json(), (core::Json{{"errors", {entry(5, "Not found: Library 'elsewhere' not found or not mounted")}},
                                  {"queued", 1},
                                  {"total_requested", 2}}));
  // tasks() reads the server's own library, so work for a mounted library waits in that same
  // queue.
  const auto queued = tasks();
  ASSERT_EQ(queued.size(), 1u);
  // The payload names the library, because the queue alone doesn't tell which library's directory
  // 3 is meant.
  EXPECT_EQ(queued[0]["payload"], (core::Json{{"directory_id", 3}, {"image_id", 5}, {"image_path", file.string()},
                                              {"library_id", uuid}}));
}

TEST_F(BatchRoutes, MistypedIdsAreRefusedBeforeAnythingRuns) {
  const auto id = server.add_file(1, put("kept.png"));
  // A string in the list, a fraction, and a string in place of the list. The strings spell a real
  // id, so a lenient conversion would act on the item, and delete would remove it.
  const core::Json bad_ids[] = {core::Json::array({std::to_string(id)}), core::Json::array({1.5}),
                                core::Json(std::to_string(id))};
  for (const auto& ids : bad_ids) {
    for (const std::string route : {"move", "delete", "retag", "age-detect", "extract-metadata"}) {
      // The valid target is sent to each route so that move has nothing but the ids to object to.
      auto r = post(route, {{"image_ids", ids}, {"target_directory_id", 9}});
      EXPECT_EQ(r.status, 422u) << route << ids.dump();
    }
  }
  // Row, file and queue are untouched after all fifteen requests, so the types are checked before
  // any item is handled.
  EXPECT_EQ(images_in(1), 1);
  EXPECT_TRUE(fs::exists(watched / "kept.png"));
  EXPECT_EQ(tasks().size(), 0u);
}

}  // namespace
}  // namespace tessara::routes::images::testing
