/*
 * Drives POST /api/directories from the request to its side effects: the row in the library's
 * watch_directories table, the directory's own database, the asset scope and the queued first
 * scan. Each test builds its own DirectoryServer over a fresh temporary library and talks to it
 * over HTTP. Scan workers run only where a test starts them, so elsewhere a queued scan stays
 * pending and can be inspected. Refusals are checked by status and message, and in several tests
 * by counting rows to show that nothing was stored.
 */
#include <gtest/gtest.h>

#include <regex>

#include "db/directory_db.h"
#include "directory_server.h"
#include "platform/shell.h"
#include "support/image_fixtures.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;

TEST(CreateDirectoryRoute, AddsWithDefaultsRowDatabaseAndFirstScan) {
  DirectoryServer s;
  // The scope is installed before the request because adding the folder must also allow it there,
  // which the last line of the test checks.
  auto scope = std::make_shared<platform::AssetScope>();
  s.state().asset_scope.set(scope);
  const fs::path folder = s.make_folder("Holiday");

  Reply r = s.post("/api/directories", Json{{"path", folder.string()}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  // The route stores and answers the resolved path, so the expected value is resolved too; the
  // temporary folder may itself lie behind a symbolic link.
  const std::string canonical = fs::canonical(folder).string();
  const std::int64_t id = r.json()["id"].get<std::int64_t>();
  EXPECT_EQ(r.body, Json({{"id", id},
                          {"message", "Directory added, initial scan queued"},
                          {"name", "Holiday"},
                          {"path", canonical}})
                        .dump());

  auto conn = s.primary().pool.get();
  // The column numbers used below count from 0 in this select list. The request sent only a path,
  // so the values are the defaults: every switch is on except auto_age_detect.
  auto st = conn->prepare(
      "SELECT path, name, enabled, recursive, auto_tag, auto_age_detect, show_images, show_videos, show_music, "
      "parent_path, created_at, last_scanned_at, image_count FROM watch_directories WHERE id = ?1");
  st.bind(1, id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::string>(0), canonical);
  EXPECT_EQ(st.get<std::string>(1), "Holiday");
  EXPECT_EQ(st.get<std::int64_t>(2), 1);
  EXPECT_EQ(st.get<std::int64_t>(3), 1);
  EXPECT_EQ(st.get<std::int64_t>(4), 1);
  EXPECT_EQ(st.get<std::int64_t>(5), 0);
  EXPECT_EQ(st.get<std::int64_t>(6), 1);
  EXPECT_EQ(st.get<std::int64_t>(7), 1);
  EXPECT_EQ(st.get<std::int64_t>(8), 1);
  EXPECT_TRUE(st.is_null(9));
  // The time must be in UTC, written with the offset +00:00 rather than Z, and its fraction may be
  // absent or have 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(st.get<std::string>(10),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << st.get<std::string>(10);
  // No workers run in this test, so the scan has not happened yet: its time is null and the image
  // count is 0.
  EXPECT_TRUE(st.is_null(11));
  EXPECT_EQ(st.get<std::int64_t>(12), 0);

  // Its own database, with the directory schema and all six migrations recorded.
  const fs::path db_file = db::directory_db_path(s.primary().directory_dbs.directories(), id);
  ASSERT_TRUE(fs::exists(db_file));
  auto dir = db::directory_db_pool(s.primary().directory_dbs, id).get();
  EXPECT_EQ(dir->query_one<std::int64_t>("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(dir->query_one<std::int64_t>("SELECT MAX(version) FROM schema_version"), 6);

  auto tasks = s.scan_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, "pending");
  EXPECT_EQ(tasks[0].priority, 300);
  // The payload names the library by its uuid although the request gave none, and it carries the
  // canonical path rather than the one sent.
  EXPECT_EQ(tasks[0].payload.dump(), Json({{"directory_id", id},
                                           {"directory_path", canonical},
                                           {"fast_import", true},
                                           {"library_id", s.primary_uuid()},
                                           {"recursive", true}})
                                         .dump());

  EXPECT_TRUE(scope->is_allowed(folder));
}

TEST(CreateDirectoryRoute, TheQueuedScanImportsTheFolder) {
  DirectoryServer s;
  const fs::path folder = s.make_folder("shots");
  // One picture lies a level down, so the count of 2 below depends on the scan being recursive by
  // default.
  fs::create_directories(folder / "sub");
  tessara::testing::write_solid(folder / "a.png", 32, 24);
  tessara::testing::write_solid(folder / "sub" / "b.png", 20, 30, {10, 200, 10, 255});
  s.start_workers();

  const std::int64_t id = s.add(folder);
  // The scan runs on the server's runtime, so the test polls until the task is completed; the
  // counts below are not final before that.
  ASSERT_TRUE(eventually([&] {
    auto t = s.scan_tasks();
    return !t.empty() && t[0].status == "completed";
  })) << s.scan_tasks()[0].status;

  auto dir = db::directory_db_pool(s.primary().directory_dbs, id).get();
  EXPECT_EQ(dir->query_one<std::int64_t>("SELECT COUNT(*) FROM images"), 2);
  const Json listed = s.get("/api/directories").json()["directories"];
  ASSERT_EQ(listed.size(), 1u);
  // The images were counted in the directory's own database, while this count and the scan time
  // come from the list route. Both sides must be up to date once the task is completed.
  EXPECT_EQ(listed[0]["image_count"], 2);
  EXPECT_FALSE(listed[0]["last_scanned_at"].is_null());
}

TEST(CreateDirectoryRoute, RefusesInTheOrderOfItsChecks) {
  DirectoryServer s;
  const fs::path folder = s.make_folder("real");
  const fs::path file = folder / "note.txt";
  tessara::testing::write_file(file, "x");
  const std::string missing = (s.temp() / "nowhere").string();
  // Has two faults at once, a missing path and no media type. The first case expects the media
  // message, which shows that this check runs before the path is looked at.
  const Json no_kinds = {{"path", missing}, {"show_images", false}, {"show_videos", false}, {"show_music", false}};

  struct Case {
    Json body;
    unsigned status;
    std::string detail;
  };
  // Library ids are matched with their case, so "Primary" is not the alias "primary", and an empty
  // id does not fall back to the primary library.
  std::vector<Case> cases = {
      {no_kinds, 400, "Select at least one media type for this directory"},
      {{{"path", missing}}, 400, "Path does not exist: " + missing},
      {{{"path", ""}}, 400, "Path does not exist: "},
      {{{"path", file.string()}}, 400, "Path is not a directory: " + file.string()},
      {{{"path", folder.string()}, {"library_id", "Primary"}}, 404, "Library 'Primary' not found or not mounted"},
      {{{"path", folder.string()}, {"library_id", ""}}, 404, "Library '' not found or not mounted"},
  };
  for (const auto& c : cases) {
    Reply r = s.post("/api/directories", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
  }
  // A refusal must leave neither a row nor a queued scan behind.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 0);
  EXPECT_TRUE(s.scan_tasks().empty());
}

TEST(CreateDirectoryRoute, OneFolderIsWatchedOnceAcrossLibrariesAndSpellings) {
  DirectoryServer s;
  const std::string mounted = s.mount_library();
  const fs::path folder = s.make_folder("one");
  const fs::path link = s.temp() / "link-to-one";
  fs::create_directory_symlink(folder, link);

  // The folder goes to the mounted library, while the posts below name no library and so aim at
  // the primary one. Their refusal shows that the duplicate check spans libraries.
  s.add(folder, {{"library_id", mounted}});
  // The plain path, a symbolic link, a path through "." with a trailing slash and a detour through
  // ".." all resolve to the same canonical path.
  const std::vector<std::string> spellings = {folder.string(), link.string(), (folder / "." / "").string(),
                                              (folder / ".." / "one").string()};
  for (const auto& p : spellings) {
    Reply r = s.post("/api/directories", Json{{"path", p}}.dump());
    EXPECT_EQ(r.status, 400u) << p;
    EXPECT_EQ(r.detail(), "Directory already added") << p;
  }
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 0);
}

TEST(CreateDirectoryRoute, AFolderSharingFilesWithAWatchedOneOfItsLibraryIsRefused) {
  DirectoryServer s;
  const std::string mounted = s.mount_library();
  const fs::path photos = s.make_folder("photos");
  const fs::path flat = s.make_folder("flat");
  fs::create_directories(photos / "2021" / "june");
  fs::create_directories(flat / "sub");
  fs::create_directories(s.temp() / "outer");
  s.add(photos / "2021");  // recursive
  // The two watched folders differ in reach: 2021 takes in its whole tree, this one only the files
  // directly inside it.
  s.add(flat, {{"recursive", false}});
  const std::string year = fs::canonical(photos / "2021").string();
  struct Case {
    fs::path folder;
    bool recursive;
    std::string detail;  // empty: added
  };
  // What counts is whether two scans would take in the same file, not whether the paths are
  // nested. A folder inside 2021 clashes whether recursive or not, since 2021 already covers it; a
  // folder around it clashes only when recursive. The temporary root surrounds the flat folder as
  // well, but the answer names 2021.
  const Case cases[] = {
      {photos / "2021" / "june", true, "Directory overlaps a watched directory: " + year},   // inside, recursive
      {photos / "2021" / "june", false, "Directory overlaps a watched directory: " + year},  // inside, flat
      {photos, true, "Directory overlaps a watched directory: " + year},                     // around
      {s.temp(), true, "Directory overlaps a watched directory: " + year},
      {flat / "sub", true, ""},  // the flat folder does not take its subfolders' files
  };
  for (const auto& c : cases) {
    Reply r = s.post("/api/directories", Json{{"path", c.folder.string()}, {"recursive", c.recursive}}.dump());
    // An accepted folder joins the watched ones for the rows after it, so the only accepted case
    // stands last.
    if (c.detail.empty()) {
      EXPECT_EQ(r.status, 200u) << c.folder << r.body;
    } else {
      EXPECT_EQ(r.status, 400u) << c.folder;
      EXPECT_EQ(r.detail(), c.detail) << c.folder;
    }
  }
  // A flat folder around a recursive one shares none of its files; another library keeps its own.
  s.add(photos, {{"recursive", false}});
  s.add(photos / "2021" / "june", {{"library_id", mounted}});
  // The primary library holds 2021, flat, flat/sub and photos, which makes 4. The mounted
  // library's june brings the scans to 5, because the queue is shared.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 4);
  EXPECT_EQ(s.scan_tasks().size(), 5u);
}

// A folder the caller may not see (hidden from the local network, or not family-safe while the
// lock is on) still refuses an add that would share its files, without being named; a visible one
// it overlaps as well is named instead.
TEST(CreateDirectoryRoute, AnOverlapWithAFolderTheCallerMayNotSeeNamesNoPath) {
  DirectoryServer s;
  const fs::path media = s.make_folder("media");
  fs::create_directories(media / "hide" / "inner");
  fs::create_directories(media / "shown" / "inner");
  // This folder is added before the visible one, so an answer that simply named the earliest
  // overlap would give it away in the rows around both.
  const std::int64_t hide = s.add(media / "hide");
  s.add(media / "shown");
  // Both flags go off together, and the rows then test them one at a time: lan_visible matters to
  // the local network caller, family_safe to the loopback caller with the lock on.
  s.exec(s.primary(), "UPDATE watch_directories SET lan_visible = 0, family_safe = 0 WHERE id = " + std::to_string(hide));
  const std::string hidden_path = fs::canonical(media / "hide").string();
  const std::string shown_path = fs::canonical(media / "shown").string();
  struct Case {
    const char* caller;
    bool locked;
    fs::path folder;
    std::string detail;
  };
  const std::string overlaps = "Directory overlaps a watched directory";
  // The loopback caller with the lock off may see both folders, so that row does name the hidden
  // path. It shows that the bare message depends on the caller and not on the folder alone.
  const Case cases[] = {
      {"192.168.1.20", false, media / "hide" / "inner", overlaps},
      {"192.168.1.20", false, media, overlaps + ": " + shown_path},  // around both: the one it may see
      {"127.0.0.1", true, media / "hide" / "inner", overlaps},
      {"127.0.0.1", true, media, overlaps + ": " + shown_path},
      {"127.0.0.1", false, media / "hide" / "inner", overlaps + ": " + hidden_path},
      {"192.168.1.20", false, media / "shown" / "inner", overlaps + ": " + shown_path},
  };
  for (const auto& c : cases) {
    // Caller and lock are state of the server, not of the request. Each row sets both, or the
    // values of the row before would carry over.
    s.set_caller(c.caller);
    s.state().family_locked = c.locked;
    Reply r = s.post("/api/directories", Json{{"path", c.folder.string()}}.dump());
    EXPECT_EQ(r.status, 400u) << c.caller << " " << c.folder;
    EXPECT_EQ(r.detail(), c.detail) << c.caller << " " << c.folder;
  }
  // Every row was refused, so only the two folders added at the start remain.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 2);
}

TEST(CreateDirectoryRoute, LibraryAndNameChoices) {
  DirectoryServer s;
  const std::string mounted = s.mount_library();

  // "primary" is the primary library, stored and queued under its uuid.
  const std::int64_t a = s.add(s.make_folder("a"), {{"library_id", "primary"}, {"name", nullptr}});
  // An empty name is kept as it is, whereas the null name given for the first folder falls back to
  // the folder's own name.
  const std::int64_t b = s.add(s.make_folder("b"), {{"library_id", s.primary_uuid()}, {"name", ""}});
  const std::int64_t c = s.add(s.make_folder("c"), {{"library_id", mounted}, {"name", "Named"}, {"recursive", false}});
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 2);
  EXPECT_EQ(s.primary().pool.get()->query_one<std::string>("SELECT name FROM watch_directories WHERE id = ?1", a), "a");
  EXPECT_EQ(s.primary().pool.get()->query_one<std::string>("SELECT name FROM watch_directories WHERE id = ?1", b), "");
  auto lib = s.library(mounted);
  EXPECT_EQ(lib->pool.get()->query_one<std::string>("SELECT name FROM watch_directories WHERE id = ?1", c), "Named");
  EXPECT_TRUE(fs::exists(db::directory_db_path(lib->directory_dbs.directories(), c)));

  // The mounted library's directory has the same id as the primary's first one; its first scan is
  // its own, queued beside the primary's.
  ASSERT_EQ(c, a);
  auto tasks = s.scan_tasks();
  // Tasks are sorted by id, so the positions follow the three adds, and index 2 is the mounted
  // library's scan.
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].payload["library_id"], s.primary_uuid());
  EXPECT_EQ(tasks[2].payload["library_id"], mounted);
  EXPECT_EQ(tasks[2].payload["directory_id"], c);
  EXPECT_EQ(tasks[2].payload["recursive"], false);
}

TEST(CreateDirectoryRoute, ARootWithoutNameIsUnknown) {
  DirectoryServer s;
  // The root has no last component to take a name from. No workers are started here, so the queued
  // scan of the whole file system is not run.
  Reply r = s.post("/api/directories", Json{{"path", "/"}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["name"], "Unknown");
  EXPECT_EQ(r.json()["path"], "/");
}

TEST(CreateDirectoryRoute, BodyReaderRefusals) {
  DirectoryServer s;
  const std::string folder = s.make_folder("x").string();
  // The status tells at which stage a body fails: 415 for the content type, 400 for text that is
  // not JSON, 422 for JSON that does not fit the fields.
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string prefix;
  };
  // The duplicate key is written as raw text because a Json object cannot hold the same key twice.
  // A null show_music is refused, so for this field null is not the same as leaving it out.
  const std::vector<Case> cases = {
      {Json{{"path", folder}}.dump(), std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
      {Json{{"path", folder}}.dump(), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"{}", "application/json", 422, deser + "missing field `path`"},
      {R"({"path":"a","path":"b"})", "application/json", 422, deser},
      {Json{{"path", folder}, {"recursive", "yes"}}.dump(), "application/json", 422, deser + "recursive: "},
      {Json{{"path", folder}, {"show_music", nullptr}}.dump(), "application/json", 422, deser + "show_music: "},
      {"\"" + folder + "\"", "application/json", 422, deser},
  };
  for (const auto& c : cases) {
    Reply r = s.request("POST", "/api/directories", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Only the start of the message is compared, so cases that end at the common prefix accept
    // whatever reason follows. The two requests after the loop look for the reason itself.
    EXPECT_EQ(r.body.substr(0, c.prefix.size()), c.prefix) << r.body;
  }
  Reply dup = s.post("/api/directories", R"({"path":"a","path":"b"})");
  EXPECT_NE(dup.body.find("duplicate field `path`"), std::string::npos) << dup.body;
  Reply str = s.post("/api/directories", "\"" + folder + "\"");
  EXPECT_NE(str.body.find("struct DirectoryCreate"), std::string::npos) << str.body;

  // A key that is not a field is ignored.
  Reply ok = s.post("/api/directories", Json{{"path", folder}, {"colour", "red"}}.dump());
  // Success here also shows that none of the refused bodies had stored this folder, since adding
  // it twice would be refused.
  EXPECT_EQ(ok.status, 200u) << ok.body;
}

}  // namespace
}  // namespace tessara::routes::directories::testing
