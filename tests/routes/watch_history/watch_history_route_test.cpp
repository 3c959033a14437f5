/*
 * Sends requests to the watch-history routes on a test server that holds a primary library and a
 * mounted one, then checks the JSON replies and the rows left in the primary library's
 * watch_history table. Each test builds its own History, which seeds the image databases and
 * watched folders, so nothing carries over between tests. Saves go through the save helpers and
 * listings come back as comparable strings, while direct SQL plants rows that lack a library or a
 * directory. The caller address and the family lock are state on the server: they decide what
 * listing and clearing reach, so they are set just before the requests they concern.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "routes/collections/collection_fixture.h"
#include "routes/watch_history/routes.h"

namespace tessara::routes::watch_history::testing {
namespace {

using collections::testing::DirectoryServer;
using collections::testing::ExtraRoutes;
using collections::testing::fill_directory_db;
using collections::testing::kPublicCaller;
using collections::testing::Reply;

// Builds one INSERT per id in a single string, so one exec call fills a directory. Name and hash
// derive from the id: 7 gives 'v7.mp4' and 'h7', the same in whichever directory it is put.
std::string images_sql(const std::vector<int>& ids) {
  std::string sql;
  for (int id : ids)
    sql += "INSERT INTO images (id, filename, file_hash) VALUES (" + std::to_string(id) + ", 'v" + std::to_string(id) +
           ".mp4', 'h" + std::to_string(id) + "');";
  return sql;
}

// A primary library and a mounted one, each directory with its folder on disk unless noted:
//   primary dir 1 (LAN, family-safe): 1 2 3 7 | dir 2 (public): 7 8 | dir 3 (folder missing): 9
//   mounted dir 5: 20
struct History {
  // Must stay the first member: the two library ids below are initialised by calling into it, and
  // members initialise in declaration order.
  std::unique_ptr<DirectoryServer> s = std::make_unique<DirectoryServer>(
      ExtraRoutes{"/api/watch-history", [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
                    register_watch_history_routes(g, std::move(state));
                  }});
  std::string primary = s->primary_uuid();
  std::string mounted = s->mount_library();

  History() {
    // Id 7 goes into directories 1 and 2 on purpose, so a request that names only the image is
    // ambiguous. The other ids exist once across both libraries.
    fill_directory_db(s->primary(), 1, images_sql({1, 2, 3, 7}));
    fill_directory_db(s->primary(), 2, images_sql({7, 8}));
    fill_directory_db(s->primary(), 3, images_sql({9}));
    fill_directory_db(*s->library(mounted), 5, images_sql({20}));
    // The last three numbers are LAN, public and family-safe. Directory 1 is therefore closed to
    // public callers, and directory 2 to LAN callers and to anyone while the family lock is on.
    watch_dir(s->primary(), 1, s->make_folder("d1").string(), 1, 0, 1);
    watch_dir(s->primary(), 2, s->make_folder("d2").string(), 0, 1, 0);
    // This folder is never created. All its flags are on, so when image 9 is absent from a listing
    // the missing folder is the reason, not visibility.
    watch_dir(s->primary(), 3, (s->temp() / "gone").string(), 1, 1, 1);
    watch_dir(*s->library(mounted), 5, s->make_folder("d5").string(), 1, 1, 1);
  }

  // Only adds the watch_directories row; the id has to match the one given to fill_directory_db
  // for the images to belong to this folder.
  void watch_dir(const db::LibraryContext& lib, int id, const std::string& path, int lan, int pub, int safe) {
    s->exec(lib, "INSERT INTO watch_directories (id, path, lan_visible, public_access, family_safe) VALUES (" +
                     std::to_string(id) + ", '" + path + "', " + std::to_string(lan) + ", " + std::to_string(pub) +
                     ", " + std::to_string(safe) + ")");
  }

  // The target and body are passed on unchanged, which lets tests send a bad id such as "abc", a
  // bad query or broken JSON.
  Reply save(const std::string& id_and_query, const std::string& body) const {
    return s->post("/api/watch-history/" + id_and_query, body);
  }
  // std::to_string writes six decimals, so 89.9 is sent as 89.900000 and still parses to the same
  // double. A value needing more decimals would be rounded before it reached the route.
  Reply save_at(int id, int dir, double position, double duration, const std::string& lib = "primary") const {
    return save(std::to_string(id) + "?library_id=" + lib + "&directory_id=" + std::to_string(dir),
                "{\"playback_position\": " + std::to_string(position) + ", \"duration\": " + std::to_string(duration) +
                    "}");
  }
  // Counts in the primary library's database, which also holds the rows for items of the mounted
  // library. The default condition "1" is true for every row.
  std::int64_t rows(const std::string& where = "1") const {
    return s->query_int(s->primary(), "SELECT COUNT(*) FROM watch_history WHERE " + where);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The check on
  // "total" pins it to the number of entries returned after the limit, not the number that
  // matched.
  core::Json list(const std::string& query = "") const {
    Reply r = s->get("/api/watch-history/continue-watching" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    core::Json j = r.json();
    EXPECT_EQ(j["total"], j["items"].size());
    return j;
  }
  // "library/directory/image" of each listed entry, in order.
  static std::vector<std::string> keys(const core::Json& listing) {
    // Putting the whole locator in one string lets a single vector comparison check membership,
    // order and count together.
    std::vector<std::string> out;
    for (const auto& e : listing["items"])
      out.push_back(e["library_id"].get<std::string>() + "/" + std::to_string(e["directory_id"].get<std::int64_t>()) +
                    "/" + std::to_string(e["image_id"].get<std::int64_t>()));
    return out;
  }
  // Has to produce the same form as keys(), since the expected lists are built here and compared
  // with its output.
  std::string key(const std::string& lib, int dir, int id) const {
    return lib + "/" + std::to_string(dir) + "/" + std::to_string(id);
  }
};

// Every step saves the same item, so each one overwrites the last. Going from 95 of 100 to 89.9 of
// 100 must turn completed back to false, which shows it is worked out again from each save and
// does not stick.
TEST(WatchHistoryRoutes, SavesApplyTheCompletionRuleAfreshAndReadBack) {
  History h;
  struct Step {
    double position, duration;
    bool completed;
    double progress;
  };
  // Progress is position divided by duration: 89.9 / 100 = 0.899 is unfinished and 0.95 is
  // finished. A duration of 0 gives 0.0 instead of a division, and 150 / 100 stays 1.5, not capped
  // at 1.
  for (const Step& st : std::vector<Step>{{95, 100, true, 0.95}, {89.9, 100, false, 0.899}, {10, 100, false, 0.1},
                                          {30, 0, false, 0.0}, {150, 100, true, 1.5}}) {
    SCOPED_TRACE(st.position);
    Reply r = h.save_at(2, 1, st.position, st.duration);
    ASSERT_EQ(r.status, 200u) << r.body;
    core::Json j = r.json();
    EXPECT_EQ(j["completed"], st.completed);
    EXPECT_DOUBLE_EQ(j["progress"].get<double>(), st.progress);
    EXPECT_EQ(j["library_id"], h.primary);  // "primary" is stored and answered as the uuid
    // The save reply leaves this field out; the read below has it as a string.
    EXPECT_FALSE(j.contains("last_watched"));
    Reply read = h.s->get("/api/watch-history/2?library_id=" + h.primary + "&directory_id=1");
    ASSERT_EQ(read.status, 200u) << read.body;
    EXPECT_DOUBLE_EQ(read.json()["playback_position"].get<double>(), st.position);
    EXPECT_EQ(read.json()["completed"], st.completed);
    EXPECT_TRUE(read.json()["last_watched"].is_string());
  }
  // Five saves of one locator leave one row, so a save updates the existing entry.
  EXPECT_EQ(h.rows(), 1);
  EXPECT_EQ(h.rows("library_id = '" + h.primary + "'"), 1);
  // The same item found without naming its library, and by "position".
  Reply r = h.save("2?directory_id=1", R"({"position": 5, "duration": 100})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(h.rows(), 1);
}

// Each case is either refused or skipped, so they can share one History and the table must still
// be empty after the loop.
TEST(WatchHistoryRoutes, RefusalsAndTheSkipRule) {
  History h;
  // An empty detail means only the status is checked. The expected skip reply names image 2, so a
  // new case with status 200 has to target that image.
  struct Case {
    std::string target, body;
    unsigned status;
    std::string detail;  // for 4xx answers in the {"detail"} form
  };
  // The first two cases name an unknown library yet answer 200, so a save with nothing to record
  // is skipped before its locator is looked up. The third differs from its body in both directory
  // and library and reports the directory, which fixes the order of those checks. Cases meant to
  // reach the locator checks carry a duration of 5 so that the skip rule does not catch them.
  const std::vector<Case> cases = {
      {"2?library_id=nowhere&directory_id=99", "{}", 200, ""},
      {"2?library_id=nowhere", R"({"playback_position": 0, "duration": 0})", 200, ""},
      {"2?directory_id=3&library_id=" + h.mounted, R"({"directory_id": 4, "library_id": "x", "duration": 5})", 400,
       "Watch history directory locator does not match request body"},
      {"2?library_id=" + h.mounted, R"({"library_id": "primary", "duration": 5})", 400,
       "Watch history library locator does not match request body"},
      {"2?directory_id=9", R"({"duration": 5})", 404, "Image 2 was not found at the requested watch-history locator"},
      {"7", R"({"duration": 5})", 404, "Image 7 was not found at the requested watch-history locator"},
      {"2", R"({"position": 1, "playback_position": 2})", 422, ""},
      {"2", R"({"duration": "long"})", 422, ""},
      {"2", "{", 400, ""},
      {"abc", "{}", 400, ""},
      {"2?directory_id=x", "{}", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Reply r = h.save(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
    // A skipped save answers with zeros and no library or directory, since nothing was resolved.
    if (c.status == 200) {
      core::Json skip = core::Json::parse(
          R"({"completed":false,"duration":0.0,"image_id":2,"playback_position":0.0,"progress":0.0,"skipped":true})");
      EXPECT_EQ(r.json(), skip);
    }
  }
  // Has to come before the last save of this test, which is accepted and may add a row.
  EXPECT_EQ(h.rows(), 0);
  // Both spellings fill one field, so sending the two together counts as a duplicate, and the
  // message uses the longer name.
  EXPECT_NE(h.save("2", R"({"position": 1, "playback_position": 2})").body.find("duplicate field `playback_position`"),
            std::string::npos);
  // "primary" and the primary library's uuid are one library.
  Reply same = h.save("2?library_id=primary", R"({"library_id": ")" + h.primary + R"(", "duration": 5})");
  EXPECT_EQ(same.status, 200u) << same.body;
}

// Reads and deletes share the lookup of a bare image id, but a delete that gives library and
// directory goes by the stored row instead.
TEST(WatchHistoryRoutes, ReadsResolveTheItemAndDeletesRemoveIt) {
  History h;
  // No row: zeros for the resolved locator.
  Reply none = h.s->get("/api/watch-history/20");
  // Image 20 exists only in the mounted library, so an answer without any query shows that the
  // lookup covers mounted libraries and fills in both parts of the locator.
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(none.json(), core::Json::parse(R"({"completed":false,"directory_id":5,"duration":0.0,"image_id":20,)"
                                           R"("last_watched":null,"library_id":")" +
                                           h.mounted + R"(","playback_position":0.0,"progress":0.0})"));
  // Id 7 lies in two directories: only a read naming one finds it.
  EXPECT_EQ(h.s->get("/api/watch-history/7").detail(), "Image 7 was not found");
  EXPECT_EQ(h.s->get("/api/watch-history/7?directory_id=2").status, 200u);
  // Naming a library confines the search to it: image 1 exists in the primary library, but there
  // is no fallback to it.
  EXPECT_EQ(h.s->get("/api/watch-history/1?library_id=" + h.mounted).detail(), "Image 1 was not found");

  // The entry has to be saved while the image still exists, because a save for an item that cannot
  // be found answers 404.
  ASSERT_EQ(h.save_at(3, 1, 40, 100).status, 200u);
  // A delete naming both parts works after the item has gone from its directory.
  db::directory_db_pool(h.s->primary().directory_dbs, 1).get()->exec("DELETE FROM images WHERE id = 3");
  // Without a full locator the route must find the image first, and that now fails even though its
  // history row is still there.
  EXPECT_EQ(h.s->request("DELETE", "/api/watch-history/3").detail(), "Image 3 was not found");
  Reply gone = h.s->request("DELETE", "/api/watch-history/3?library_id=primary&directory_id=1");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(gone.json(), core::Json::parse(R"({"directory_id":1,"image_id":3,"library_id":")" + h.primary +
                                           R"(","success":true})"));
  // The row went with the previous request, so the same delete now reports missing history, not a
  // missing image.
  EXPECT_EQ(h.s->request("DELETE", "/api/watch-history/3?library_id=primary&directory_id=1").detail(),
            "No watch history for image 3");
  EXPECT_EQ(h.s->request("DELETE", "/api/watch-history/3?library_id=elsewhere&directory_id=1").detail(),
            "Library elsewhere was not found");

  ASSERT_EQ(h.save_at(1, 1, 40, 100).status, 200u);
  ASSERT_EQ(h.save_at(20, 5, 40, 100, h.mounted).status, 200u);
  // Counts one row from each library. Repeating the request is still a success, with 0 deleted.
  EXPECT_EQ(h.s->request("DELETE", "/api/watch-history").json(), core::Json::parse(R"({"deleted":2,"success":true})"));
  EXPECT_EQ(h.s->request("DELETE", "/api/watch-history").json(), core::Json::parse(R"({"deleted":0,"success":true})"));
}

// Clearing everything clears what the caller may see: entries of folders hidden from it stay and
// are not counted; an unlocated entry goes with the one item it belongs to, or stays when it
// belongs to none.
TEST(WatchHistoryRoutes, ClearingAllLeavesWhatTheCallerMayNotSee) {
  struct Case {
    std::string caller;
    bool locked;
    std::int64_t deleted;
    std::string kept;  // image ids of the rows left
  };
  // Six rows exist each time: 1, 8 and 20 with a locator, and 1, 7 and 8 without a full one. A LAN
  // caller sees directories 1 and 5, so 1, 1 and 20 go; the family lock gives the same result
  // because directory 2 is not family-safe. A public caller sees directories 2 and 5, so 8, 8 and
  // 20 go. Loopback without the lock removes all six, including the row of 7 that has no single
  // owner.
  const std::vector<Case> cases = {
      {"192.168.1.20", false, 3, "7,8,8"},
      {"127.0.0.1", true, 3, "7,8,8"},
      {kPublicCaller, false, 3, "1,1,7"},
      {"127.0.0.1", false, 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} locked={}", c.caller, c.locked));
    // A new server for each case, because the request under test deletes the rows the next case
    // needs.
    History h;
    ASSERT_EQ(h.save_at(1, 1, 40, 100).status, 200u);
    ASSERT_EQ(h.save_at(8, 2, 40, 100).status, 200u);
    ASSERT_EQ(h.save_at(20, 5, 40, 100, h.mounted).status, 200u);
    // Unlocated: 1 of directory 1, 8 of directory 2, and 7, which two directories hold.
    h.s->exec(h.s->primary(),
              "INSERT INTO watch_history (image_id, playback_position, duration) VALUES (1, 12, 100), (7, 13, 100);"
              "INSERT INTO watch_history (image_id, playback_position, duration, directory_id) VALUES (8, 14, 100, 2)");
    // Set only after the rows are in place, so the restricted caller affects the delete and not
    // the setup.
    h.s->set_caller(c.caller);
    h.s->state().family_locked = c.locked;
    const Reply r = h.s->request("DELETE", "/api/watch-history");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json(), core::Json({{"deleted", c.deleted}, {"success", true}}));
    // group_concat over no rows yields NULL, which COALESCE turns into the empty string the last
    // case expects. The inner ORDER BY puts the ids in order for the comparison, and repeated ids
    // stay, as in "7,8,8".
    auto conn = h.s->primary().pool.get();
    EXPECT_EQ(conn->query_one<std::string>(
                  "SELECT COALESCE(group_concat(image_id), '') FROM (SELECT image_id FROM watch_history ORDER BY image_id)"),
              c.kept);
  }
}

// A row without a library is matched to an item only if exactly one item fits. The test follows
// such rows through reading, listing, saving and deleting.
TEST(WatchHistoryRoutes, UnlocatedRowsCountOnlyWhenTheyResolveOnce) {
  History h;
  // Id 1 exists once; id 7 in two directories; id 8 once, with the row naming its directory.
  h.s->exec(h.s->primary(),
            "INSERT INTO watch_history (image_id, playback_position, duration) VALUES (1, 12, 100), (7, 13, 100);"
            "INSERT INTO watch_history (image_id, playback_position, duration, directory_id) VALUES (8, 14, 100, 2)");
  Reply one = h.s->get("/api/watch-history/1");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_DOUBLE_EQ(one.json()["playback_position"].get<double>(), 12);
  EXPECT_EQ(one.json()["library_id"], h.primary);
  EXPECT_DOUBLE_EQ(h.s->get("/api/watch-history/8").json()["playback_position"].get<double>(), 14);
  // Naming directory 1 in the request does not settle whose row this is, since directory 2 holds a
  // 7 as well. The read therefore gives 0 and not the stored 13.
  EXPECT_DOUBLE_EQ(h.s->get("/api/watch-history/7?directory_id=1").json()["playback_position"].get<double>(), 0);

  std::vector<std::string> listed = History::keys(h.list());
  EXPECT_EQ(listed, (std::vector<std::string>{h.key(h.primary, 1, 1), h.key(h.primary, 2, 8)}));

  // Saving 1 and 8 must leave no row without a library for them, or an item would have two
  // entries. Saving 7 in directory 1 adds its own row and leaves the ambiguous one alone.
  ASSERT_EQ(h.save_at(1, 1, 50, 100).status, 200u);
  ASSERT_EQ(h.save_at(8, 2, 50, 100).status, 200u);
  ASSERT_EQ(h.save_at(7, 1, 50, 100).status, 200u);
  EXPECT_EQ(h.rows("library_id IS NULL"), 1);  // only the ambiguous row of 7 stays
  EXPECT_EQ(h.rows("library_id IS NULL AND image_id = 7"), 1);
  EXPECT_DOUBLE_EQ(h.s->get("/api/watch-history/1").json()["playback_position"].get<double>(), 50);
  // Deleting 7 in directory 1 leaves the row no single item owns.
  EXPECT_EQ(h.s->request("DELETE", "/api/watch-history/7?directory_id=1").status, 200u);
  // The row saved for directory 1 is gone, so the one left is the row planted without a locator.
  EXPECT_EQ(h.rows("image_id = 7"), 1);
}

// Apart from 1, 8 and 20, each row breaks one condition for being listed, so a wrong entry in the
// result points to the rule that failed.
TEST(WatchHistoryRoutes, ContinueWatchingListsOnlyWhatTheCallerMayStillPlay) {
  History h;
  ASSERT_EQ(h.save_at(1, 1, 10, 100).status, 200u);            // listed
  ASSERT_EQ(h.save_at(2, 1, 95, 100).status, 200u);            // completed
  ASSERT_EQ(h.save_at(8, 2, 10, 100).status, 200u);            // public, not family-safe
  ASSERT_EQ(h.save_at(9, 3, 10, 100).status, 200u);            // folder missing on disk
  ASSERT_EQ(h.save_at(20, 5, 10, 100, h.mounted).status, 200u);  // mounted library
  ASSERT_EQ(h.save_at(3, 1, 10, 100).status, 200u);            // item removed below
  h.s->exec(h.s->primary(), "INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, "
                            "duration) VALUES ('" + h.primary + "', 1, 7, 0, 100)");  // position 0
  // Removed after its entry was saved, leaving a history row whose item no longer exists.
  db::directory_db_pool(h.s->primary().directory_dbs, 1).get()->exec("DELETE FROM images WHERE id = 3");

  // Saved in order 1, 8, 20 (most recent last) among the listable ones.
  h.s->exec(h.s->primary(), "UPDATE watch_history SET last_watched = '2024-01-0' || (image_id % 10) || ' 00:00:00'");
  h.s->exec(h.s->primary(), "UPDATE watch_history SET last_watched = '2024-02-01 00:00:00' WHERE image_id = 20");
  const std::string p1 = h.key(h.primary, 1, 1), p8 = h.key(h.primary, 2, 8), m20 = h.key(h.mounted, 5, 20);

  struct Case {
    const char* name;
    std::string caller;
    bool locked;
    std::string query;
    std::vector<std::string> expected;
  };
  // A limit of 0 or -5 is raised to 1 and so returns just the newest entry. LAN loses 8, public
  // loses 1, and the lock takes out 8 for any caller. Image 20 survives every case because its
  // directory has all three flags on.
  const std::vector<Case> cases = {
      {"loopback", "127.0.0.1", false, "", {m20, p8, p1}},
      {"limit 0", "127.0.0.1", false, "?limit=0", {m20}},
      {"limit -5", "127.0.0.1", false, "?limit=-5", {m20}},
      {"limit 2", "127.0.0.1", false, "?limit=2", {m20, p8}},
      {"LAN", "192.168.1.20", false, "", {m20, p1}},
      {"public", kPublicCaller, false, "", {m20, p8}},
      {"locked loopback", "127.0.0.1", true, "", {m20, p1}},
      {"locked public", kPublicCaller, true, "", {m20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.s->set_caller(c.caller);
    h.s->state().family_locked = c.locked;
    EXPECT_EQ(History::keys(h.list(c.query)), c.expected);
  }
  // Undoes the settings of the last case, a locked public caller; otherwise the final listing
  // could not show 8 and 1.
  h.s->set_caller("127.0.0.1");
  h.s->state().family_locked = false;
  // A limit that is not a number is refused, unlike one out of range, which is adjusted.
  EXPECT_EQ(h.s->get("/api/watch-history/continue-watching?limit=abc").status, 400u);

  // An unmounted library's rows drop out.
  ASSERT_TRUE(db::unregister_library(*h.s->state().libraries, h.mounted));
  EXPECT_EQ(History::keys(h.list()), (std::vector<std::string>{p8, p1}));
}

// Creates 130 playable entries, more than the cap, so 500 is cut to 100 and a request without a
// limit returns 20.
TEST(WatchHistoryRoutes, ContinueWatchingCapsTheLimitAtOneHundred) {
  History h;
  std::string sql;
  // The images have to exist as well as the history rows, since entries of removed items are not
  // listed. Ids from 100 up stay clear of the 1, 2, 3 and 7 already in this directory.
  for (int id = 100; id < 230; ++id) sql += images_sql({id});
  db::directory_db_pool(h.s->primary().directory_dbs, 1).get()->exec(sql);
  // The recursive query yields 100 to 229, the same ids as the images above. Position 5 of 100
  // keeps each entry started but unfinished.
  h.s->exec(h.s->primary(),
            "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 229) "
            "INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration) "
            "SELECT '" + h.primary + "', 1, i, 5, 100 FROM n");
  EXPECT_EQ(h.list("?limit=500")["total"], 100);
  EXPECT_EQ(h.list()["total"], 20);
}

}  // namespace
}  // namespace tessara::routes::watch_history::testing
