/*
 * Checks the directory list and the single-directory detail over real HTTP. Each test starts its
 * own DirectoryServer, adds folders through the POST route and then, where a test needs particular
 * counters or visibility flags, writes them straight into watch_directories. The answers are read
 * back as parsed JSON, or as raw text where the exact spelling matters. List and detail are
 * checked against the same rows, because both must hide the same directories from a caller.
 * Nothing carries over between tests, since the temporary folder and the catalogue belong to the
 * server object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "directory_server.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;

// Comparing the result with a literal vector is an exact check: a missing key fails it, and so
// does an extra one, which a lookup of single keys would not notice.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Works on list answers only. A null name makes get<std::string>() throw, so the helper also
// relies on the list giving every directory a text name, even when the stored one is NULL.
std::vector<std::string> names_in(const Reply& r) {
  std::vector<std::string> out;
  // json() returns a temporary. Keeping it in a local keeps the array alive for the loop; looping
  // over r.json()["directories"] directly could leave the range pointing into a destroyed object.
  const Json reply = r.json();
  for (const auto& d : reply["directories"]) out.push_back(d["name"].get<std::string>());
  return out;
}

// The folders hold no files and no worker is started, so the numbers in the answer come from the
// rows written here and not from a scan.
TEST(ListDirectoriesRoute, RecordKeysCountersSharesAndMusic) {
  DirectoryServer s;
  const fs::path folder = s.make_folder("Trips");
  const std::int64_t id = s.add(folder);
  const std::int64_t empty = s.add(s.make_folder("Zero"));
  // With 3 images the shares are 2 / 3 = 66.7 percent favourites and 1 / 3 = 33.3 percent tagged,
  // both rounded to one decimal.
  s.exec(s.primary(), "UPDATE watch_directories SET image_count = 3, tagged_count = 1, favorited_count = 2 WHERE id = " +
                          std::to_string(id));
  // Tagged images without any images would divide 5 by 0. The share has to come out as 0.0
  // instead.
  s.exec(s.primary(), "UPDATE watch_directories SET image_count = 0, tagged_count = 5 WHERE id = " +
                          std::to_string(empty));
  // Three tracks belong to the first directory, but the third has is_available = 0, so music_count
  // must be 2. The paths under /m do not exist; the count goes by directory_id and the flag.
  s.exec(s.primary(),
         "INSERT INTO music_albums (id, album_key, title, artist) VALUES (1, 'k', 'Album', 'Artist');"
         "INSERT INTO music_tracks (path, directory_id, album_id, title, artist, is_available) VALUES "
         "('/m/1.mp3', " + std::to_string(id) + ", 1, 't1', 'a', 1), ('/m/2.mp3', " + std::to_string(id) +
             ", 1, 't2', 'a', 1), ('/m/3.mp3', " + std::to_string(id) + ", 1, 't3', 'a', 0);");

  Reply r = s.get("/api/directories");
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json dirs = r.json()["directories"];
  ASSERT_EQ(dirs.size(), 2u);
  // "Trips" sorts ahead of "Zero", so index 0 is the directory with the counters and index 1 the
  // one without images.
  const Json& d = dirs[0];
  // The list record has 25 keys. The detail record further down has 17: it lacks the counters, the
  // shares, library_id and uses_per_directory_db.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{
                            "auto_age_detect", "auto_tag", "created_at", "enabled", "family_safe", "favorited_count",
                            "favorited_pct", "id", "image_count", "lan_visible", "last_scanned_at", "library_id",
                            "metadata_format", "music_count", "name", "path", "path_exists", "public_access",
                            "recursive", "show_images", "show_music", "show_videos", "tagged_count", "tagged_pct",
                            "uses_per_directory_db"}));
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["name"], "Trips");
  // The stored path is the resolved one, so the expectation is resolved too. Otherwise the test
  // would fail wherever the temporary folder is reached through a symbolic link.
  EXPECT_EQ(d["path"], fs::canonical(folder).string());
  EXPECT_EQ(d["library_id"], s.primary_uuid());
  EXPECT_EQ(d["metadata_format"], "auto");
  EXPECT_EQ(d["music_count"], 2);
  EXPECT_EQ(d["image_count"], 3);
  EXPECT_EQ(d["path_exists"], true);
  EXPECT_EQ(d["uses_per_directory_db"], true);
  EXPECT_EQ(d["public_access"], false);
  EXPECT_EQ(d["lan_visible"], true);
  EXPECT_TRUE(d["last_scanned_at"].is_null());
  // Shares are floating-point numbers with one decimal.
  EXPECT_NE(r.body.find("\"favorited_pct\":66.7"), std::string::npos) << r.body;
  // The raw text is searched because parsing would hide the difference between 0.0 and 0, which
  // compare equal as JSON numbers.
  EXPECT_NE(r.body.find("\"tagged_pct\":33.3"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"tagged_pct\":0.0"), std::string::npos) << r.body;
  EXPECT_EQ(dirs[1]["music_count"], 0);
}

// Digit runs compare as numbers and letter case is ignored: Img2, img9, img10. Plain byte order
// would put img10 before img9.
TEST(ListDirectoriesRoute, NaturalNameOrderWithPathFallback) {
  DirectoryServer s;
  for (const char* n : {"img10", "img9", "Img2"}) s.add(s.make_folder(n));
  const std::int64_t unnamed = s.add(s.make_folder("2024"));
  // Without a stored name the list shows the folder name "2024". The row still comes after the
  // named ones, although '2' is a smaller character than 'I', so the displayed text is not simply
  // sorted with the rest.
  s.exec(s.primary(), "UPDATE watch_directories SET name = NULL WHERE id = " + std::to_string(unnamed));

  EXPECT_EQ(names_in(s.get("/api/directories")), (std::vector<std::string>{"Img2", "img9", "img10", "2024"}));
  // The detail keeps the stored NULL.
  EXPECT_TRUE(s.get("/api/directories/" + std::to_string(unnamed)).json()["name"].is_null());
}

TEST(ListDirectoriesRoute, LibrariesAndMediaTypeFilter) {
  DirectoryServer s;
  const std::string mounted = s.mount_library();
  s.add(s.make_folder("b-primary"));
  s.add(s.make_folder("a-mounted"), {{"library_id", mounted}, {"show_music", false}});
  // Takes the same name as the primary library's directory on purpose, so that the order of the
  // two can only be settled by the library.
  s.add(s.make_folder("b-mounted"), {{"library_id", mounted}, {"name", "b-primary"}, {"show_images", false}});

  Reply all = s.get("/api/directories");
  ASSERT_EQ(all.status, 200u);
  const Json dirs = all.json()["directories"];
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0]["library_id"], mounted);  // the name decides first
  EXPECT_EQ(dirs[1]["library_id"], s.primary_uuid());  // equal names: the primary library first
  EXPECT_EQ(dirs[2]["library_id"], mounted);

  // The word "primary" and the primary library's uuid must select the same single directory.
  for (const std::string& q : std::vector<std::string>{"primary", s.primary_uuid()}) {
    Reply r = s.get("/api/directories?library_id=" + q);
    ASSERT_EQ(r.json()["directories"].size(), 1u) << q;
    EXPECT_EQ(r.json()["directories"][0]["library_id"], s.primary_uuid()) << q;
  }
  EXPECT_EQ(s.get("/api/directories?library_id=" + mounted).json()["directories"].size(), 2u);
  // Each filter drops the directory whose matching show flag is off: music loses a-mounted, image
  // loses the mounted b-primary. Two equal names remain for music because they live in different
  // libraries.
  EXPECT_EQ(names_in(s.get("/api/directories?media_type=music")), (std::vector<std::string>{"b-primary", "b-primary"}));
  EXPECT_EQ(names_in(s.get("/api/directories?media_type=image")), (std::vector<std::string>{"a-mounted", "b-primary"}));
  // The two filters combine. Both mounted directories kept the default for videos, so neither is
  // dropped.
  EXPECT_EQ(s.get("/api/directories?media_type=video&library_id=" + mounted).json()["directories"].size(), 2u);

  Reply unknown = s.get("/api/directories?library_id=nope");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Library 'nope' not found or not mounted");

  struct Refusal {
    std::string query;
    std::string text;
  };
  // These refusals come from reading the query string and are plain text, so the whole body is
  // compared and not a "detail" member. Variant names are case-sensitive, and a repeated field is
  // refused rather than letting one value win.
  const std::vector<Refusal> refusals = {
      {"media_type=Music",
       "Failed to deserialize query string: unknown variant `Music`, expected one of `image`, `video`, `music`"},
      {"media_type=", "Failed to deserialize query string: unknown variant ``, expected one of `image`, `video`, `music`"},
      {"library_id=a&library_id=b", "Failed to deserialize query string: duplicate field `library_id`"},
  };
  for (const auto& c : refusals) {
    Reply r = s.get("/api/directories?" + c.query);
    EXPECT_EQ(r.status, 400u) << c.query;
    EXPECT_EQ(r.body, c.text);
  }
}

// Each hidden directory has its own reason: "home" is closed to other machines and "adult" is not
// family safe. "adult" is also public, so outside callers see it until the lock is on, which shows
// that the lock outranks public access.
TEST(ListDirectoriesRoute, ScopeAndFamilyLockHideDirectoriesFromListAndDetail) {
  DirectoryServer s;
  const std::int64_t open = s.add(s.make_folder("open"), {{"name", "open"}});
  const std::int64_t home_only = s.add(s.make_folder("home"), {{"name", "home"}});
  const std::int64_t adult = s.add(s.make_folder("adult"), {{"name", "adult"}});
  const std::string set = "UPDATE watch_directories SET ";
  s.exec(s.primary(), set + "public_access = 1 WHERE id = " + std::to_string(open));
  s.exec(s.primary(), set + "lan_visible = 0 WHERE id = " + std::to_string(home_only));
  s.exec(s.primary(), set + "family_safe = 0, public_access = 1 WHERE id = " + std::to_string(adult));

  struct Case {
    std::string caller;
    bool locked;
    std::vector<std::string> visible;
  };
  // The visible names are written in list order. The lock applies to loopback as well: there it
  // removes "adult" but leaves "home". For a network caller both rules add up and only "open" is
  // left.
  const std::vector<Case> cases = {
      {"127.0.0.1", false, {"adult", "home", "open"}},
      {"::1", false, {"adult", "home", "open"}},
      {"192.168.1.20", false, {"adult", "open"}},
      {"::ffff:10.0.0.7", false, {"adult", "open"}},
      {"203.0.113.9", false, {"adult", "open"}},
      {"127.0.0.1", true, {"home", "open"}},
      {"192.168.1.20", true, {"open"}},
  };
  const std::map<std::string, std::int64_t> ids = {{"open", open}, {"home", home_only}, {"adult", adult}};
  for (const auto& c : cases) {
    s.set_caller(c.caller);
    // Caller and lock stay in force on the server until changed, so both are set afresh in each
    // round before any request.
    s.state().family_locked.store(c.locked);
    EXPECT_EQ(names_in(s.get("/api/directories")), c.visible) << c.caller << " locked=" << c.locked;
    for (const auto& [name, id] : ids) {
      const bool visible = std::find(c.visible.begin(), c.visible.end(), name) != c.visible.end();
      Reply d = s.get("/api/directories/" + std::to_string(id));
      // A hidden directory answers exactly like an id that does not exist, so the caller cannot
      // learn from the status or the text that it is there.
      EXPECT_EQ(d.status, visible ? 200u : 404u) << c.caller << " " << name;
      if (!visible) {
        EXPECT_EQ(d.detail(), "Directory not found");
      }
    }
  }
}

// The row outlives its folder. Only path_exists turns false, in the list and in the detail alike,
// so a missing drive does not make directories vanish from the answer.
TEST(ListDirectoriesRoute, FolderGoneFromDiskIsStillListed) {
  DirectoryServer s;
  const fs::path folder = s.make_folder("gone");
  const std::int64_t id = s.add(folder);
  fs::remove_all(folder);
  const Json d = s.get("/api/directories").json()["directories"][0];
  EXPECT_EQ(d["path_exists"], false);
  EXPECT_EQ(s.get("/api/directories/" + std::to_string(id)).json()["path_exists"], false);
}

TEST(DirectoryDetailRoute, KeysLibrariesAndMisses) {
  DirectoryServer s;
  const std::string mounted = s.mount_library();
  const fs::path folder = s.make_folder("one");
  const std::int64_t id = s.add(folder, {{"auto_age_detect", true}});

  Reply r = s.get("/api/directories/" + std::to_string(id));
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json d = r.json();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"auto_age_detect", "auto_tag", "created_at", "enabled",
                                                  "family_safe", "id", "lan_visible", "last_scanned_at",
                                                  "metadata_format", "name", "path", "path_exists", "public_access",
                                                  "recursive", "show_images", "show_music", "show_videos"}));
  EXPECT_EQ(d["auto_age_detect"], true);
  EXPECT_EQ(d["name"], "one");
  EXPECT_EQ(d["path"], fs::canonical(folder).string());
  EXPECT_EQ(d["path_exists"], true);
  EXPECT_TRUE(d["created_at"].is_string());
  // Naming the primary library explicitly must give the same bytes as leaving library_id out.
  EXPECT_EQ(s.get("/api/directories/" + std::to_string(id) + "?library_id=primary").body, r.body);
  // A leading plus is a valid part of the number, and in a path it is not decoded to a space.
  EXPECT_EQ(s.get("/api/directories/+" + std::to_string(id)).body, r.body);

  // With library_id the id is looked up in that library alone. The mounted library has no
  // directories, so the primary library's id is a miss there.
  Reply other = s.get("/api/directories/" + std::to_string(id) + "?library_id=" + mounted);
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.detail(), "Directory not found");
  Reply missing = s.get("/api/directories/999999");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.detail(), "Directory not found");
  // "primary" is matched with its case; "Primary" is taken as an ordinary library id and not
  // found.
  Reply lib = s.get("/api/directories/1?library_id=Primary");
  EXPECT_EQ(lib.status, 404u);
  EXPECT_EQ(lib.detail(), "Library 'Primary' not found or not mounted");
  // An id that is not a number fails before any lookup, with a plain text 400 instead of a JSON
  // detail.
  Reply bad = s.get("/api/directories/abc");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `abc` to a `i64`");
}

}  // namespace
}  // namespace tessara::routes::directories::testing
