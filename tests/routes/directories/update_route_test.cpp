/*
 * Sends partial updates of a watched directory to a test server, then checks the reply, the stored
 * row and whatever the change set off: a queued scan, withdrawn music tracks or refreshed folder
 * watches. Adding a folder queues a scan of its own, so tests that look at the queue first mark it
 * completed and then read only pending tasks. Several tests edit rows directly in SQL to reach
 * states that the route itself would refuse or would react to.
 */
#include <gtest/gtest.h>

#include "directory_server.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;

std::string target(std::int64_t id, const std::string& query = "") {
  return "/api/directories/" + std::to_string(id) + query;
}

// Marks every queued scan done, so the next ones can be told apart.
void update_settle_scans(DirectoryServer& s) { s.exec(s.primary(), "UPDATE task_queue SET status = 'completed'"); }

// Keeps the order of scan_tasks, so with two pending scans index 1 is the one queued later.
std::vector<ScanTask> pending_scans(const DirectoryServer& s) {
  std::vector<ScanTask> out;
  for (auto& t : s.scan_tasks())
    if (t.status == "pending") out.push_back(std::move(t));
  return out;
}

// Reads an integer column of a row in the primary library. The column name is pasted into the SQL
// text, so it must be a literal from the test.
std::int64_t column(const DirectoryServer& s, std::int64_t id, const std::string& col) {
  return s.query_int(s.primary(), "SELECT " + col + " FROM watch_directories WHERE id = " + std::to_string(id));
}

TEST(UpdateDirectoryRoute, WritesOnlyTheGivenFields) {
  DirectoryServer s;
  const std::int64_t id = s.add(s.make_folder("photos"));
  update_settle_scans(s);

  // A null counts as not given, so auto_tag keeps its 1, and the unknown member is ignored.
  // enabled and lan_visible are the only columns that change.
  Reply r = s.patch(target(id), R"({"enabled":false,"auto_tag":null,"lan_visible":false,"other":1})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "{\"id\":" + std::to_string(id) + ",\"updated\":true}");
  EXPECT_EQ(column(s, id, "enabled"), 0);
  EXPECT_EQ(column(s, id, "lan_visible"), 0);
  EXPECT_EQ(column(s, id, "auto_tag"), 1);
  EXPECT_EQ(column(s, id, "recursive"), 1);
  EXPECT_TRUE(pending_scans(s).empty());

  // A flag that only changes a column sets off nothing else.
  for (const char* body : {R"({"auto_tag":false})", R"({"public_access":true})", R"({"family_safe":false})",
                           R"({"show_images":false})", R"({"recursive":false})"}) {
    // Switching a kind off, as with show_images here, needs no scan; only switching one on does.
    ASSERT_EQ(s.patch(target(id), body).status, 200u) << body;
  }
  EXPECT_EQ(column(s, id, "auto_tag"), 0);
  EXPECT_EQ(column(s, id, "public_access"), 1);
  EXPECT_EQ(column(s, id, "family_safe"), 0);
  EXPECT_EQ(column(s, id, "show_images"), 0);
  EXPECT_EQ(column(s, id, "recursive"), 0);
  EXPECT_TRUE(pending_scans(s).empty());

  // The empty name is stored and listed as it is.
  ASSERT_EQ(s.patch(target(id), R"({"name":""})").status, 200u);
  EXPECT_EQ(s.get("/api/directories").json()["directories"][0]["name"], "");
}

// Walks through the refusals: nothing usable in the body, no such row or library, and bodies or
// paths that do not parse.
TEST(UpdateDirectoryRoute, NothingToUpdateAndMisses) {
  DirectoryServer s;
  const std::int64_t id = s.add(s.make_folder("photos"));
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string detail;
  };
  // Unknown members and nulls both leave nothing to write, which is a 400 even for an existing id.
  // A real field is needed to get as far as the 404 for a missing directory.
  const std::vector<Case> cases = {
      {target(id), "{}", 400, "No fields to update"},
      {target(id), R"({"colour":"red"})", 400, "No fields to update"},
      {target(id), R"({"name":null,"enabled":null,"show_music":null})", 400, "No fields to update"},
      {target(999), R"({"enabled":false})", 404, "Directory not found"},
      {target(id, "?library_id=Primary"), R"({"enabled":false})", 404, "Library 'Primary' not found or not mounted"},
  };
  for (const auto& c : cases) {
    Reply r = s.patch(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
  }
  // None of the refused requests touched the row, including those that asked for enabled to be
  // false.
  EXPECT_EQ(column(s, id, "enabled"), 1);

  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  // An array is read as the fields by position, so two values are too few for a struct of 11.
  Reply arr = s.patch(target(id), R"(["n", true])");
  EXPECT_EQ(arr.status, 422u);
  EXPECT_NE(arr.body.find("struct DirectoryUpdate with 11 elements"), std::string::npos) << arr.body;
  // The number 1 is not accepted for a boolean. Only the fixed start of the message is compared,
  // since the rest depends on the field and position.
  Reply typed = s.patch(target(id), R"({"enabled":1})");
  EXPECT_EQ(typed.status, 422u);
  EXPECT_EQ(typed.body.substr(0, deser.size()), deser);
  // An empty object would also give 400, so the text is what shows that the id in the path was
  // refused.
  Reply path = s.patch("/api/directories/x1", "{}");
  EXPECT_EQ(path.status, 400u);
  EXPECT_EQ(path.body, "Invalid URL: Cannot parse `x1` to a `i64`");

  // The array form with all eleven values.
  Reply full = s.patch(target(id), R"(["All", null, null, null, null, null, null, null, null, null, null])");
  EXPECT_EQ(full.status, 200u) << full.body;
}

// A recursive folder may not contain another watched one. The test moves the inner row about to
// show when switching the outer folder to recursive is refused and when it is allowed.
TEST(UpdateDirectoryRoute, AFlatFolderAroundAWatchedOneStaysFlat) {
  DirectoryServer s;
  const fs::path outer = s.make_folder("outer");
  fs::create_directories(outer / "inner");
  fs::create_directories(outer / "other");
  // Added flat, so it covers only its own files and the inner folder can be registered below it.
  const std::int64_t outer_id = s.add(outer, {{"recursive", false}});
  const std::int64_t inner_id = s.add(outer / "inner", {{"recursive", false}});
  const std::string inner = fs::canonical(outer / "inner").string();

  Reply r = s.patch(target(outer_id), R"({"recursive":true,"name":"all"})");
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(r.detail(), "Directory overlaps a watched directory: " + inner);
  EXPECT_EQ(column(s, outer_id, "recursive"), 0);
  // The refusal covers the whole request: the new name, harmless by itself, is not stored either.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories WHERE name = 'all'"), 0);
  // Refused as well when the caller may not see the inner folder, which is then not named.
  s.exec(s.primary(), "UPDATE watch_directories SET lan_visible = 0 WHERE id = " + std::to_string(inner_id));
  // A caller from another address on the network does not see rows with lan_visible 0. The overlap
  // still counts for it, but the message leaves out the path so that the hidden folder is not
  // given away.
  s.set_caller("192.168.1.20");
  Reply hidden = s.patch(target(outer_id), R"({"recursive":true})");
  EXPECT_EQ(hidden.status, 400u) << hidden.body;
  EXPECT_EQ(hidden.detail(), "Directory overlaps a watched directory");
  EXPECT_EQ(column(s, outer_id, "recursive"), 0);
  // Back to the loopback caller, so visibility plays no part in the steps that follow.
  s.set_caller("127.0.0.1");

  // The inner folder may take its own subfolders; the outer one may once nothing lies below it.
  ASSERT_EQ(s.patch(target(inner_id), R"({"recursive":true})").status, 200u);
  EXPECT_EQ(column(s, inner_id, "recursive"), 1);
  // The inner folder's own flag makes no difference; it still lies below the outer one, so the
  // outer one is still refused.
  ASSERT_EQ(s.patch(target(outer_id), R"({"recursive":true})").status, 400u);
  s.exec(s.primary(), "UPDATE watch_directories SET path = '" + fs::canonical(outer / "other").string() +
                          "/x' WHERE id = " + std::to_string(inner_id));
  r = s.patch(target(outer_id), R"({"recursive":true})");
  ASSERT_EQ(r.status, 400u) << "a folder below it, even one gone from disk";
  s.exec(s.primary(), "UPDATE watch_directories SET path = '" + s.temp().string() + "/elsewhere' WHERE id = " +
                          std::to_string(inner_id));
  // The inner row now points beside the outer folder instead of below it, so the same request goes
  // through.
  r = s.patch(target(outer_id), R"({"recursive":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(column(s, outer_id, "recursive"), 1);
  // Sent again to a folder already recursive (here with an overlap left from before), the flag makes
  // no new overlap and the rest of the change is not refused.
  s.exec(s.primary(), "UPDATE watch_directories SET path = '" + inner + "' WHERE id = " + std::to_string(inner_id));
  // The outer row is already recursive, so the flag changes nothing and the overlap put back above
  // is not checked against it. The new name can therefore be saved.
  r = s.patch(target(outer_id), R"({"recursive":true,"name":"again"})");
  EXPECT_EQ(r.status, 200u) << r.body;
}

TEST(UpdateDirectoryRoute, ShowingAKindQueuesOneScan) {
  DirectoryServer s;
  const fs::path folder = s.make_folder("videos");
  const std::int64_t id = s.add(folder, {{"recursive", false}});
  update_settle_scans(s);

  // Already true, given again: a scan all the same; a second one while it waits adds nothing.
  ASSERT_EQ(s.patch(target(id), R"({"show_videos":true})").status, 200u);
  ASSERT_EQ(s.patch(target(id), R"({"show_videos":true})").status, 200u);
  auto pending = pending_scans(s);
  // Two requests leave one task, because the second finds the first one's scan still pending.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].priority, 300);
  // The exact text shows that this payload has no clean_deleted member, unlike the one the scan
  // route queues.
  EXPECT_EQ(pending[0].payload.dump(), Json({{"directory_id", id},
                                             {"directory_path", fs::canonical(folder).string()},
                                             {"fast_import", true},
                                             {"library_id", s.primary_uuid()},
                                             {"recursive", false}})
                                           .dump());

  // The payload carries the recursive flag stored by the same request.
  update_settle_scans(s);
  // The folder was added flat, so a payload built from the old row would say false. The row has to
  // be written before the scan is queued.
  ASSERT_EQ(s.patch(target(id), R"({"recursive":true,"show_images":true})").status, 200u);
  pending = pending_scans(s);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].payload["recursive"], true);
}

TEST(UpdateDirectoryRoute, MountedLibraryRowAndScanPayload) {
  DirectoryServer s;
  const std::string mounted = s.mount_library();
  const std::int64_t in_primary = s.add(s.make_folder("p"));
  const std::int64_t in_mounted = s.add(s.make_folder("m"), {{"library_id", mounted}});
  // Both are the first row of their library and share an id, so an update or a scan that ignored
  // the library would hit the wrong directory.
  ASSERT_EQ(in_primary, in_mounted);
  update_settle_scans(s);

  ASSERT_EQ(s.patch(target(in_mounted, "?library_id=" + mounted), R"({"show_music":true,"name":"M"})").status, 200u);
  auto lib = s.library(mounted);
  EXPECT_EQ(lib->pool.get()->query_one<std::string>("SELECT name FROM watch_directories WHERE id = ?1", in_mounted),
            "M");
  // The primary's row with the same id keeps the name it took from its folder.
  EXPECT_EQ(s.primary().pool.get()->query_one<std::string>("SELECT name FROM watch_directories WHERE id = ?1",
                                                           in_primary),
            "p");
  auto pending = pending_scans(s);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].payload["library_id"], mounted);

  // A scan waiting for the same id of the mounted library does not hold back the primary's.
  ASSERT_EQ(s.patch(target(in_primary), R"({"show_images":true})").status, 200u);
  pending = pending_scans(s);
  // Pending scans are matched by library and id together, so the two tasks wait side by side.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].payload["library_id"], s.primary_uuid());
}

// Hiding music marks the directory's tracks unavailable and picks the album's artwork anew from
// the tracks that are left.
TEST(UpdateDirectoryRoute, HidingMusicWithdrawsTracksAndRefreshesAlbumArtwork) {
  DirectoryServer s;
  const fs::path x = s.make_folder("x");
  const fs::path y = s.make_folder("y");
  const std::int64_t dx = s.add(x);
  const std::int64_t dy = s.add(y);
  update_settle_scans(s);
  tessara::testing::write_file(x / "cover.png", "png");
  tessara::testing::write_file(y / "cover.png", "png");
  auto conn = s.primary().pool.get();
  // The album starts with the cover from x. Its first track lies in x and its second in y, so
  // hiding x forces the cover to change while one track remains.
  conn->execute("INSERT INTO music_albums (id, album_key, title, artist, artwork_path) VALUES (1, 'k', 'A', 'B', ?1)",
                (x / "cover.png").string());
  conn->execute(
      "INSERT INTO music_tracks (path, directory_id, album_id, title, artist, track_number, artwork_path) VALUES "
      "(?1, ?2, 1, 't1', 'a', 1, ?3), (?4, ?5, 1, 't2', 'a', 2, ?6)",
      (x / "1.mp3").string(), dx, (x / "cover.png").string(), (y / "2.mp3").string(), dy, (y / "cover.png").string());

  ASSERT_EQ(s.patch(target(dx), R"({"show_music":false})").status, 200u);
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT is_available FROM music_tracks WHERE directory_id = ?1", dx), 0);
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT is_available FROM music_tracks WHERE directory_id = ?1", dy), 1);
  // Track 1 is withdrawn, so the album takes the cover of track 2, the only one still available.
  EXPECT_EQ(conn->query_one<std::string>("SELECT artwork_path FROM music_albums WHERE id = 1"),
            (y / "cover.png").string());
  EXPECT_EQ(column(s, dx, "show_music"), 0);
  EXPECT_TRUE(pending_scans(s).empty());

  // Both at once: the withdrawal, and a scan for the kind shown.
  ASSERT_EQ(s.patch(target(dy), R"({"show_images":true,"show_music":false})").status, 200u);
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT is_available FROM music_tracks WHERE directory_id = ?1", dy), 0);
  // With both tracks withdrawn no cover is left and the column becomes NULL. The IS NOT NULL
  // condition turns that into an empty result, so no NULL is read as a string.
  EXPECT_TRUE(conn->query_optional<std::string>("SELECT artwork_path FROM music_albums WHERE id = 1 AND "
                                                "artwork_path IS NOT NULL") == std::nullopt);
  ASSERT_EQ(pending_scans(s).size(), 1u);
  EXPECT_EQ(pending_scans(s)[0].payload["directory_id"], dy);
}

// The watcher's entries show whether a request caused a refresh, since the row is changed in SQL
// where the watcher does not notice.
TEST(UpdateDirectoryRoute, ARequestNamingEnabledOrRecursiveRefreshesTheWatchesEvenWhenItFails) {
  DirectoryServer s;
  // Started before the folder is added, so that adding it is what puts the watch in place.
  services::DirectoryWatcher& watcher = s.start_watcher();
  const std::int64_t id = s.add(s.make_folder("photos"));
  const services::WatchKey key{s.primary_uuid(), id};
  // Holds the watcher's mutex while it looks, because the entries are shared with the running
  // watcher.
  auto watched = [&] {
    std::lock_guard lock(watcher.watches->mu);
    return watcher.watches->entries.count(key) == 1;
  };
  ASSERT_TRUE(watched());

  // Disabled behind the watcher's back: only a refresh drops the watch.
  s.exec(s.primary(), "UPDATE watch_directories SET enabled = 0 WHERE id = " + std::to_string(id));
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string detail;
    bool still_watched;
  };
  // The order matters. The row is already disabled, so the first refresh drops the watch. The
  // first three cases must not refresh: one names another field, one gives only nulls, one has no
  // such library. The last names enabled and refreshes although its directory is missing.
  const std::vector<Case> cases = {
      {target(999), R"({"auto_tag":false})", 404, "Directory not found", true},
      {target(id), R"({"enabled":null,"recursive":null})", 400, "No fields to update", true},
      {target(id, "?library_id=nowhere"), R"({"enabled":false})", 404, "Library 'nowhere' not found or not mounted",
       true},
      {target(999), R"({"enabled":false})", 404, "Directory not found", false},
  };
  for (const auto& c : cases) {
    Reply r = s.patch(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.target << " " << c.body;
    EXPECT_EQ(watched(), c.still_watched) << c.target << " " << c.body;
  }

  // Enabled again behind its back: a failing request naming recursive brings the watch back.
  s.exec(s.primary(), "UPDATE watch_directories SET enabled = 1 WHERE id = " + std::to_string(id));
  // Id 999 does not exist, yet the watch of the other directory returns, so a refresh goes over
  // all rows and not just the one named.
  Reply r = s.patch(target(999), R"({"recursive":true})");
  EXPECT_EQ(r.status, 404u);
  EXPECT_TRUE(watched());
}

}  // namespace
}  // namespace tessara::routes::directories::testing
