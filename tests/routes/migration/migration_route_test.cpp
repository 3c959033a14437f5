/*
 * Drives the migration routes over HTTP against a running test server and checks the replies, the
 * event stream and the rows that land in library.db. The tests that migrate fill per-directory
 * databases by direct inserts, start a run and then poll the status route, because a run goes on
 * after its start request has been answered. Row counts are therefore read after the status or a
 * log line shows the end of the run. Tests that look at events must subscribe before the start
 * request. Runs find images again by file hash, so the hash prefixes given to the fixture decide
 * which rows count as the same image.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "routes/directories/directory_server.h"
#include "routes/library/library_server.h"
#include "routes/migration/routes.h"
#include "services/library/migration_state.h"

namespace tessara::routes::migration::testing {
namespace {

using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using library::testing::EventClient;
namespace fs = std::filesystem;

constexpr const char* kBase = "/api/settings/migration";

// An empty path gives the bare prefix, which is itself a route: it answers with the overall mode,
// status and progress.
std::string at(const std::string& path) { return std::string(kBase) + path; }

// The options are captured by value in the route callback, so a test must set its delays before
// building the fixture; changing its own options object afterwards has no effect on the routes.
struct Fixture {
  explicit Fixture(MigrationRouteOptions options = {})
      : server(ExtraRoutes{kBase, [options](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
                             register_migration_routes(g, std::move(state), options);
                           }}) {
    // The slot goes into the shared state before the first request, since the routes keep the
    // state of a run there. The two tags take ids 1 and 2, which the links written by fill rely
    // on; a tag added later by a test gets id 3.
    server.state().migration = std::make_shared<services::MigrationSlot>();
    server.exec(server.primary(), "INSERT INTO tags (name) VALUES ('sky'), ('sea')");
  }

  // A watched directory whose database holds `n` images, each with one file row and links to tags
  // 1 and 2 (rows written directly). Hashes are "<prefix><i>".
  std::int64_t directory(const std::string& name, int n, const std::string& prefix) {
    const fs::path folder = server.make_folder(name);
    const std::int64_t id = server.add(folder);
    fill(id, folder, n, prefix);
    return id;
  }
  // Writes straight into the directory's own database through its pool, so no scan or import takes
  // part and the row counts are exactly what the caller asked for.
  void fill(std::int64_t id, const fs::path& folder, int n, const std::string& prefix) {
    auto conn = db::directory_db_pool(server.primary().directory_dbs, id).get();
    for (int i = 0; i < n; ++i) {
      const std::string file = prefix + std::to_string(i) + ".png";
      std::ofstream(folder / file) << "x";
      // Sizes run upward from 100, so three images take 100, 101 and 102 bytes in the database
      // while the real files hold one byte. Size totals in the tests come from these columns, not
      // from the disk.
      conn->execute("INSERT INTO images (filename, file_hash, file_size) VALUES (?1, ?2, ?3)", file,
                    prefix + std::to_string(i), 100 + i);
      // Read before the next insert on this connection, which would replace the value with the id
      // of the image_files row.
      const std::int64_t image = conn->last_insert_rowid();
      conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", image, (folder / file).string());
      // One statement adds two links by using ?1 twice, so n images give 2n links: three images
      // have six.
      conn->execute("INSERT INTO image_tags (image_id, tag_id, confidence) VALUES (?1, 1, 0.5), (?1, 2, 0.9)", image);
    }
  }
  // The table name is joined into the SQL because an identifier cannot be bound as a parameter;
  // callers pass fixed names.
  std::int64_t main_count(const std::string& table) {
    return server.query_int(server.primary(), "SELECT COUNT(*) FROM " + table);
  }
  Json status() { return server.get(at("/status")).json(); }
  bool wait_status(const std::string& want) {
    return directories::testing::eventually([&] { return status()["status"] == want; });
  }
  Reply start(const Json& body) { return server.post(at("/start"), body.dump()); }
  // Works out the path without opening a pool, so a test can ask whether a database exists without
  // bringing it into being.
  fs::path db_file(std::int64_t id) { return db::directory_db_path(server.primary().directory_dbs.directories(), id); }

  DirectoryServer server;
};

// The migration events among the frames (the stream's greeting left out).
std::vector<Json> migration_events(const std::vector<std::string>& frames) {
  // The greeting takes up one frame, so a request for five frames leaves four migration events
  // here.
  std::vector<Json> out;
  for (const Json& e : library::testing::events_of(frames))
    if (e["type"] != "connected") out.push_back(e);
  return out;
}

// The bodies are compared as whole strings, which also fixes the key order and the explicit nulls
// of a state in which nothing has run yet.
TEST(MigrationRoutes, StatusStartsIdleAndStopWithoutRunIsRefused) {
  Fixture f;
  EXPECT_EQ(f.server.get(at("/status")).body,
            R"({"completed":0,"completed_at":null,"current_directory":null,"current_directory_id":null,)"
            R"("directories_completed":0,"directories_total":0,"errors":[],"started_at":null,"status":"idle","total":0})");
  Reply stop = f.server.post(at("/stop"), "");
  EXPECT_EQ(stop.status, 400u);
  EXPECT_EQ(stop.detail(), "No migration is currently running");
  EXPECT_EQ(f.server.get(at("")).body,
            R"({"completed_at":null,"current_mode":"main_db","direction":"to_main_db","errors":[],"progress":null,)"
            R"("started_at":null,"status":"idle"})");
}

TEST(MigrationRoutes, FullRunCopiesImagesFilesAndTagsOnceWithItsEvents) {
  Fixture f;
  const std::int64_t a = f.directory("a", 3, "a");
  f.directory("b", 2, "b");
  EventClient events(f.server.port(), 0, at("/events"));
  // Waiting for the greeting proves that the subscription is in place. Without it the run could
  // send its first events before anyone listens, and the frame counts below would not add up.
  ASSERT_EQ(events.frames(1).size(), 1u);  // subscribed

  // Full mode takes every watched directory and ignores the id list: a alone is named, yet the
  // started event reports two directories.
  ASSERT_EQ(f.start({{"mode", "full"}, {"directory_ids", {a}}}).body, R"({"message":"Migration started","success":true})");
  ASSERT_TRUE(f.wait_status("completed"));
  // Five frames are the greeting, the start, one progress event for each of the two directories
  // and the completion.
  const auto got = migration_events(events.frames(5));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["type"], "migration_started");
  EXPECT_EQ(got[0]["data"], Json({{"directory_count", 2}, {"mode", "full"}}));
  // Progress is sent as a directory begins, so nothing is completed yet, while the total of 3 + 2
  // = 5 images is already known.
  EXPECT_EQ(got[1]["data"], Json({{"completed", 0}, {"directories_completed", 0}, {"directory_id", a},
                                  {"directory_name", "a"}, {"total", 5}}));
  // This event marks the beginning of b: the three images of a are done and one directory is
  // finished.
  EXPECT_EQ(got[2]["data"]["completed"], 3);
  EXPECT_EQ(got[2]["data"]["directories_completed"], 1);
  EXPECT_EQ(got[2]["data"]["total"], 5);
  EXPECT_EQ(got[3]["type"], "migration_completed");
  EXPECT_EQ(got[3]["data"], Json({{"directories_completed", 2}, {"total_migrated", 5}, {"total_skipped", 0}}));
  const Json status = f.status();
  EXPECT_EQ(status["completed"], 5);
  EXPECT_EQ(status["directories_completed"], 2);
  EXPECT_TRUE(status["current_directory"].is_null());
  EXPECT_EQ(f.main_count("images"), 5);
  EXPECT_EQ(f.main_count("image_files"), 5);
  // Five images with two links each.
  EXPECT_EQ(f.main_count("image_tags"), 10);
  EXPECT_EQ(f.server.query_int(f.server.primary(),
                               "SELECT COUNT(*) FROM image_files WHERE watch_directory_id = " + std::to_string(a)),
            3);

  // Again: everything is found by its hash and nothing is added.
  ASSERT_EQ(f.start({{"mode", "full"}}).status, 200u);
  ASSERT_TRUE(f.wait_status("completed"));
  // The client keeps the frames of the first run, so the count goes on: one greeting and four
  // events for each of two runs make nine, and index 7 is the second completion.
  const auto again = migration_events(events.frames(9));
  ASSERT_EQ(again.size(), 8u);
  // Skipped images are counted in total_migrated as well, so the figure tells how many images were
  // processed, not how many rows were added.
  EXPECT_EQ(again[7]["data"], Json({{"directories_completed", 2}, {"total_migrated", 5}, {"total_skipped", 5}}));
  EXPECT_EQ(f.main_count("images"), 5);
  EXPECT_EQ(f.main_count("image_files"), 5);
  EXPECT_EQ(f.main_count("image_tags"), 10);
  // The journal still has one row for each image inserted by the first run; images that are merely
  // found again add no entry.
  EXPECT_EQ(f.main_count("migration_journal"), 5);
}

TEST(MigrationRoutes, SelectiveRunsRepeatsAndSkipsUnknownIdsWithoutCreatingDatabases) {
  Fixture f;
  const std::int64_t a = f.directory("a", 3, "a");
  // The list names a twice and also an id that no watched directory has.
  ASSERT_EQ(f.start({{"mode", "selective"}, {"directory_ids", {a, a, 999}}}).status, 200u);
  ASSERT_TRUE(f.wait_status("completed"));
  const Json status = f.status();
  EXPECT_EQ(status["errors"], Json::array({"Directory 999 not found, skipping"}));
  EXPECT_EQ(status["completed"], 6);  // the second pass only skips
  // The total counts the entries of the request as given, with the repeat and the unknown id: a, a
  // and 999 make three.
  EXPECT_EQ(status["directories_total"], 3);
  EXPECT_EQ(f.main_count("images"), 3);
  // Opening a pool for an unknown id could leave an empty database behind, so the absence of the
  // file is checked too.
  EXPECT_FALSE(fs::exists(f.db_file(999)));

  // A watched directory without a database copies nothing and gets none.
  const std::int64_t empty = f.server.add(f.server.make_folder("empty"));
  // Takes the database away while the directory stays watched. A run passes over such a directory
  // without an error, whereas the validate route reports it.
  db::delete_directory_db(f.server.primary().directory_dbs, empty);
  ASSERT_EQ(f.start({{"mode", "selective"}, {"directory_ids", {empty}}}).status, 200u);
  ASSERT_TRUE(f.wait_status("completed"));
  EXPECT_EQ(f.status()["errors"], Json::array());
  EXPECT_FALSE(fs::exists(f.db_file(empty)));
}

TEST(MigrationRoutes, StartBodiesAndEmptyChoicesAreRefused) {
  Fixture f;
  // An empty detail means that the status alone is checked for that case.
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string detail;
  };
  // A body with a missing or unknown mode gets 422. A well-formed request with nothing to work on
  // gets 400: full mode ignores id 3 and finds no watched directory at all. The import start takes
  // any mode text, so it too fails on the missing directories.
  const Case cases[] = {
      {"/start", R"({"mode":"partial"})", 422, ""},
      {"/start", R"({"directory_ids":[1]})", 422, ""},
      {"/start", R"({"mode":"selective"})", 400, "Selective mode requires at least one directory_id"},
      {"/start", R"({"mode":"full","directory_ids":[3]})", 400, "No directories to migrate"},
      {"/import/start", R"({"mode":"anything"})", 400, "No directories to import"},
      {"/validate", R"({"mode":"partial"})", 422, ""},
      {"/delete-source", R"({})", 422, ""},
  };
  for (const auto& c : cases) {
    Reply r = f.server.post(at(c.path), c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.body;
    }
  }
  // A refused start must leave the state as it was, or a later start could be turned away as
  // already in progress.
  EXPECT_EQ(f.status()["status"], "idle");
}

TEST(MigrationRoutes, StopFinishesTheCurrentDirectoryAndSendsNoCompletion) {
  MigrationRouteOptions options;
  // With 40 ms for each image, the 25 images of b take about a second, which leaves time for both
  // stop requests to arrive while b is being copied.
  options.run.image_delay = std::chrono::milliseconds(40);
  Fixture f(options);
  const std::int64_t a = f.directory("a", 1, "a");
  const std::int64_t b = f.directory("b", 25, "b");
  const std::int64_t c = f.directory("c", 2, "c");
  // Set up before the run so that the cancellation line, awaited below, cannot be missed.
  core::log::Capture log;
  EventClient events(f.server.port(), 0, at("/events"));
  ASSERT_EQ(events.frames(1).size(), 1u);

  ASSERT_EQ(f.start({{"mode", "selective"}, {"directory_ids", {a, b, c}}}).status, 200u);
  // Stop once the second directory has begun.
  ASSERT_EQ(migration_events(events.frames(4)).size(), 3u);
  Reply stop = f.server.post(at("/stop"), "");
  EXPECT_EQ(stop.body, R"({"message":"Migration cancellation requested","success":true})");
  // A stop is accepted once: from then on the run no longer counts as running for this route, even
  // if b is still being copied.
  Reply again = f.server.post(at("/stop"), "");
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.detail(), "No migration is currently running");
  // The status can read cancelled before the copying ends, so the log line is what tells that the
  // worker is done and the counts can be read.
  ASSERT_TRUE(directories::testing::eventually([&] { return log.contains("[Migration] Cancelled by user"); }));

  EXPECT_EQ(f.main_count("images"), 26);  // a and all of b, nothing of c
  const Json status = f.status();
  EXPECT_EQ(status["status"], "cancelled");
  // A cancelled run keeps the directory it stopped in, while a completed run sets the current
  // directory to null.
  EXPECT_EQ(status["current_directory_id"], b);
  // The run has ended, so all it sent is on the channel: a marker sent now comes after every event
  // of the run, and anything more (a completion) would show before it.
  core::emit_event(f.server.state().events->migration_events, "end_of_test", Json::object());
  // The predicate looks at the newest frame, so collecting ends exactly when the marker arrives.
  const auto run = events.frames_until(
      [](std::span<const std::string> frames) { return frames.back().find(R"("type":"end_of_test")") != std::string::npos; });
  ASSERT_TRUE(run) << "no marker after the run's events";
  auto got = migration_events(*run);
  // Drops the marker, leaving the start, the progress of a, the progress of b and the
  // cancellation, which is sent as a migration_error.
  got.pop_back();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3]["type"], "migration_error");
  EXPECT_EQ(got[3]["data"], Json({{"error", "Migration cancelled by user"}}));
}

TEST(MigrationRoutes, TwoStartsAtOnceStartOneRun) {
  MigrationRouteOptions options;
  // Fifty images at 20 ms each keep the run going for about a second, long enough for the requests
  // below to meet it.
  options.run.image_delay = std::chrono::milliseconds(20);
  Fixture f(options);
  f.directory("a", 50, "a");
  Reply r1, r2;
  std::thread t1([&] { r1 = f.start({{"mode", "full"}}); });
  std::thread t2([&] { r2 = f.start({{"mode", "full"}}); });
  t1.join();
  t2.join();
  // Either thread may win, so the sum is checked: 200 for the winner and 400 for the loser, in
  // whichever order.
  EXPECT_EQ(r1.status + r2.status, 600u) << r1.body << r2.body;
  EXPECT_EQ((r1.status == 400 ? r1 : r2).detail(), "A migration is already in progress");
  // Checks and removals wait for the run.
  EXPECT_EQ(f.server.post(at("/validate"), R"({"mode":"full"})").detail(), "A migration is already in progress");
  EXPECT_EQ(f.server.post(at("/cleanup"), "").detail(), "Cannot cleanup while migration is running");
  EXPECT_EQ(f.server.post(at("/delete-source"), R"({"mode":"x"})").detail(),
            "Cannot delete source data while migration is running");
  // Verification is allowed during a run. Its result is not looked at, since the counts are still
  // changing.
  EXPECT_EQ(f.server.post(at("/verify"), "").status, 200u);
  const Json overview = f.server.get(at("")).json();
  EXPECT_EQ(overview["status"], "running");
  // The mode reads per_directory while a directory database exists; with none, it reads main_db.
  EXPECT_EQ(overview["current_mode"], "per_directory");
  EXPECT_TRUE(overview["progress"].is_object());
  ASSERT_TRUE(f.wait_status("completed"));
  EXPECT_EQ(f.main_count("images"), 50);
}

TEST(MigrationRoutes, ValidationReportsEachDirectoryWithoutCreatingDatabases) {
  Fixture f;
  const std::int64_t a = f.directory("a", 3, "a");
  const std::int64_t gone = f.directory("gone", 1, "g");
  // make_folder gives back the path of the folder made earlier. The directory's database outlives
  // the folder, so its image is still counted below although its file is gone.
  fs::remove_all(f.server.make_folder("gone"));
  const std::int64_t bare = f.server.add(f.server.make_folder("bare"));
  db::delete_directory_db(f.server.primary().directory_dbs, bare);
  // Without names the messages fall back to the full path of the directory.
  f.server.exec(f.server.primary(), "UPDATE watch_directories SET name = NULL");

  // Validation answers with a report whose valid flag is false, where the start route refuses the
  // same request with a 400.
  Reply early = f.server.post(at("/validate"), R"({"mode":"selective"})");
  EXPECT_EQ(early.body,
            R"({"errors":["Selective mode requires at least one directory_id"],"estimated_size":0,"image_count":0,"valid":false})");

  const Json body{{"mode", "selective"}, {"directory_ids", {a, gone, bare, 999}}};
  const Json v = f.server.post(at("/validate"), body.dump()).json();
  const std::string gone_path = (f.server.temp() / "media" / "gone").string();
  const std::string bare_path = (f.server.temp() / "media" / "bare").string();
  // Errors follow the order of the requested ids. The directory a adds none, and gone adds two,
  // one for the folder and one for the sampled file.
  EXPECT_EQ(v["errors"], Json::array({
                             "Directory '" + gone_path + "' path does not exist: " + gone_path,
                             "Directory '" + gone_path + "': 1 of 1 sampled files are inaccessible",
                             "Directory '" + bare_path + "' (id=" + std::to_string(bare) + ") has no per-directory database",
                             "Directory ID 999 not found in database",
                         }));
  EXPECT_EQ(v["valid"], false);
  // Three images of a and one of gone; bare and 999 have no database to count.
  EXPECT_EQ(v["image_count"], 4);
  EXPECT_EQ(v["estimated_size"], 100 + 101 + 102 + 100);
  // Counts the ids of the request, including the one that was not found.
  EXPECT_EQ(v["directory_count"], 4);
  EXPECT_FALSE(fs::exists(f.db_file(bare)));
  EXPECT_FALSE(fs::exists(f.db_file(999)));

  // The import check names a directory by its last path component and samples no files.
  const Json import = f.server.post(at("/import/validate"), Json{{"mode", "?"}, {"directory_ids", {gone}}}.dump()).json();
  EXPECT_EQ(import["errors"], Json::array({"Directory 'gone' path does not exist: " + gone_path}));
}

TEST(MigrationRoutes, DeleteSourceNeedsACompletedRunThatVerifies) {
  Fixture f;
  const std::int64_t a = f.directory("a", 3, "a");
  // The mode field must be present, but its text is free. The refusal comes from the state: no run
  // has completed yet.
  Reply before = f.server.post(at("/delete-source"), R"({"mode":"any"})");
  EXPECT_EQ(before.status, 400u);
  EXPECT_EQ(before.detail(), "Cannot delete source data before a completed migration");

  ASSERT_EQ(f.start({{"mode", "full"}}).status, 200u);
  ASSERT_TRUE(f.wait_status("completed"));
  Json verify = f.server.post(at("/verify"), "").json();
  EXPECT_EQ(verify["verified"], true);
  EXPECT_EQ(verify["main_db"], Json({{"files", 3}, {"images", 3}, {"tags", 6}}));
  EXPECT_EQ(verify["directory_details"],
            Json::array({{{"directory_id", a}, {"files", 3}, {"images", 3}, {"tags", 6}}}));

  // A link lost from library.db fails the set comparison though the counts still match.
  f.server.exec(f.server.primary(), "DELETE FROM image_tags WHERE rowid IN (SELECT rowid FROM image_tags LIMIT 1)");
  f.server.exec(f.server.primary(), "INSERT INTO tags (name) VALUES ('x')");
  f.server.exec(f.server.primary(), "INSERT INTO images (filename, file_hash) VALUES ('own', 'own')");
  // Tag 3 is the 'x' just added. This link brings the total back to six, so a comparison of tag
  // counts alone would still pass.
  f.server.exec(f.server.primary(), "INSERT INTO image_tags (image_id, tag_id) SELECT id, 3 FROM images WHERE file_hash = 'own'");
  verify = f.server.post(at("/verify"), "").json();
  EXPECT_EQ(verify["tags_match"], false);
  EXPECT_EQ(verify["verified"], false);
  Reply refused = f.server.post(at("/delete-source"), R"({"mode":"any"})");
  EXPECT_EQ(refused.detail(), "Cannot delete source data: verification failed");
  EXPECT_TRUE(fs::exists(f.db_file(a)));

  // Another run puts the link back; then the sources go.
  ASSERT_EQ(f.start({{"mode", "full"}}).status, 200u);
  ASSERT_TRUE(f.wait_status("completed"));
  EXPECT_EQ(f.server.post(at("/delete-source"), R"({"mode":"any"})").body,
            R"J({"deleted":1,"message":"Deleted 1 source database(s)","success":true})J");
  EXPECT_FALSE(fs::exists(f.db_file(a)));
  // The directory is still watched, but with its database gone the mode changes to main_db.
  EXPECT_EQ(f.server.get(at("")).json()["current_mode"], "main_db");
}

TEST(MigrationRoutes, CleanupRemovesOnlyWhatMigrationsInsertedAndResetsTheState) {
  Fixture f;
  f.directory("a", 3, "a");
  // An image of library.db's own that shares a hash with a directory image.
  f.server.exec(f.server.primary(), "INSERT INTO images (filename, file_hash) VALUES ('mine', 'a0')");
  ASSERT_EQ(f.start({{"mode", "full"}}).status, 200u);
  ASSERT_TRUE(f.wait_status("completed"));
  // The older image plus a1 and a2.
  EXPECT_EQ(f.main_count("images"), 3);
  EXPECT_EQ(f.main_count("image_files"), 3);  // a0's file joined the older image

  // Only a1 and a2 were inserted by the run, so two records go and the older a0 image stays.
  EXPECT_EQ(f.server.post(at("/cleanup"), "").body,
            R"({"message":"Cleaned up 2 migrated records from main database","removed":2,"success":true})");
  EXPECT_EQ(f.server.query_int(f.server.primary(), "SELECT COUNT(*) FROM images WHERE file_hash = 'a0'"), 1);
  EXPECT_EQ(f.main_count("images"), 1);
  // These are the two links the run gave to the older image: cleanup leaves them in place, as it
  // removes inserted images and not what was joined to existing ones.
  EXPECT_EQ(f.main_count("image_tags"), 2);
  EXPECT_EQ(f.status()["status"], "idle");
  EXPECT_TRUE(f.server.get(at("")).json()["progress"].is_null());
  // Cleaning up again succeeds and finds nothing left to remove.
  EXPECT_EQ(f.server.post(at("/cleanup"), "").json()["removed"], 0);
}

TEST(MigrationRoutes, DirectoryListShowsDatabasesAndFoldersWithoutCreatingAny) {
  Fixture f;
  const std::int64_t a = f.directory("a", 2, "a");
  const std::int64_t bare = f.server.add(f.server.make_folder("bare"));
  db::delete_directory_db(f.server.primary().directory_dbs, bare);
  // The second watched directory now has neither a database nor a folder, and it must still be
  // listed.
  fs::remove_all(f.server.make_folder("bare"));
  f.server.exec(f.server.primary(), "UPDATE watch_directories SET name = NULL WHERE id = " + std::to_string(a));
  const Json list = f.server.get(at("/directories")).json()["directories"];
  ASSERT_EQ(list.size(), 2u);
  // With the stored name cleared, the list falls back to the last path component, not to the full
  // path that validation shows.
  EXPECT_EQ(list[0]["name"], "a");
  EXPECT_EQ(list[0]["image_count"], 2);
  // The sizes in the database are 100 and 101.
  EXPECT_EQ(list[0]["total_file_size"], 201);
  EXPECT_EQ(list[0]["db_exists"], true);
  EXPECT_EQ(list[0]["path_exists"], true);
  EXPECT_EQ(list[1]["db_exists"], false);
  EXPECT_EQ(list[1]["path_exists"], false);
  // A missing database gives a count of zero instead of an error, and reading the list must not
  // create the file.
  EXPECT_EQ(list[1]["image_count"], 0);
  EXPECT_FALSE(fs::exists(f.db_file(bare)));
}

}  // namespace
}  // namespace tessara::routes::migration::testing
