/*
 * Covers the routes that treat a folder as a parent whose direct subfolders are each watched on
 * their own. Adding a parent creates one row, one database and one queued scan per subfolder and
 * registers the parent with the watcher, whose poller later picks up new subfolders. The parent
 * list is derived from the children's parent_path column, and deleting a parent either clears that
 * column or removes the children. The tests therefore check the answer, the catalogue and the
 * watcher's registries together. Those registries are shared with the watcher's threads and are
 * read under their mutexes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "db/directory_db.h"
#include "directory_server.h"
#include "support/image_fixtures.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;

// Gives the resolved spelling the server stores and reports. It throws when the path does not
// exist, so it can only be used while the folder is on disk.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

// A parent folder with the kinds of entries add-parent must tell apart.
struct ParentFixture {
  fs::path parent;
  fs::path elsewhere;
  explicit ParentFixture(const DirectoryServer& s) {
    parent = s.make_folder("parent");
    elsewhere = s.make_folder("elsewhere/target");
    // "a/deep" lies one level too low to be added, and ".hidden" shows that a leading dot does not
    // exclude a folder.
    for (const char* name : {"b", "C", "a", ".hidden", "a/deep"}) fs::create_directories(parent / name);
    tessara::testing::write_file(parent / "notes.txt", "x");
    // A link to a folder outside the parent counts as a subfolder. It keeps the name "link" but is
    // stored under the path of its target.
    fs::create_directory_symlink(elsewhere, parent / "link");
    fs::create_directory_symlink(parent / "a", parent / "same-as-a");  // resolves to a child already added
    // Points to nothing, so like notes.txt it is no folder: it is neither added nor listed as
    // skipped.
    fs::create_symlink(parent / "missing", parent / "broken");
  }
};

TEST(AddParentRoute, AddsEverySubfolderInByteOrderAndSkipsOnTheSecondSend) {
  DirectoryServer s;
  // Started before the first request, so that the route finds a watcher in the state to register
  // the folders with.
  services::DirectoryWatcher& watcher = s.start_watcher();
  ParentFixture f(s);

  Reply r = s.post("/api/directories/add-parent", Json{{"path", f.parent.string()}, {"auto_tag", false}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json reply = r.json();
  const std::string p = canon(f.parent);
  // Byte order puts '.' before capitals and capitals before small letters, hence .hidden, C, a, b,
  // link. Sorting without regard to case would put C after b.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {".hidden", p + "/.hidden"}, {"C", p + "/C"}, {"a", p + "/a"}, {"b", p + "/b"}, {"link", canon(f.elsewhere)}};
  ASSERT_EQ(reply["added"].size(), expected.size()) << r.body;
  EXPECT_EQ(reply["message"], "Added 5 directories, skipped 1 existing");
  // This is "same-as-a", reported by its resolved path. It is skipped because "a" was added
  // earlier in the same request, although no row existed when the request began.
  EXPECT_EQ(reply["skipped"], Json::array({p + "/a"}));
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& added = reply["added"][i];
    EXPECT_EQ(added["name"], expected[i].first);
    EXPECT_EQ(added["path"], expected[i].second);
    ids.push_back(added["id"].get<std::int64_t>());
    // The dump is compared as well, so that an additional member in an entry would fail the test.
    EXPECT_EQ(added.dump(), Json({{"id", ids.back()}, {"name", expected[i].first}, {"path", expected[i].second}}).dump());
  }
  EXPECT_EQ(r.body.substr(0, 10), R"({"added":[)");

  // Rows with the parent and the request's flags, a database and a queued scan each; no row deeper.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 5);
  // auto_tag comes from the request; the flags it does not mention fall back to enabled and
  // recursive. All five rows must match, including the linked one, whose own path lies outside the
  // parent.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories WHERE parent_path = '" + p +
                                         "' AND auto_tag = 0 AND enabled = 1 AND recursive = 1"),
            5);
  // The tasks are compared by position with the new ids, so the scans also have to be queued in
  // the order the folders were added.
  auto tasks = s.scan_tasks();
  ASSERT_EQ(tasks.size(), 5u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(fs::exists(db::directory_db_path(s.primary().directory_dbs.directories(), ids[i])));
    EXPECT_EQ(tasks[i].priority, 300);
    EXPECT_EQ(tasks[i].payload.dump(), Json({{"directory_id", ids[i]},
                                             {"directory_path", expected[i].second},
                                             {"fast_import", true},
                                             {"library_id", s.primary_uuid()},
                                             {"recursive", true}})
                                           .dump());
  }
  {
    // The block ends the lock before the next request, which needs the same registry on the
    // server's side.
    std::lock_guard lock(watcher.watches->mu);
    EXPECT_EQ(watcher.watches->entries.size(), 5u);
  }
  {
    std::lock_guard lock(watcher.parent_dirs->mu);
    // Checked with ASSERT before the lookup below: operator[] on an absent key would insert an
    // empty entry, and following its pointer would crash the test.
    ASSERT_EQ(watcher.parent_dirs->entries.count(p), 1u);
    EXPECT_FALSE(watcher.parent_dirs->entries[p]->auto_tag);
  }

  // Again, with other flags: nothing added, every child skipped, the parent's flags replaced.
  Reply again = s.post("/api/directories/add-parent", Json{{"path", f.parent.string()}}.dump());
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.json()["added"], Json::array());
  EXPECT_EQ(again.json()["skipped"].size(), 6u);
  EXPECT_EQ(again.json()["message"], "Added 0 directories, skipped 6 existing");
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 5);
  // Held until the end of the test and released before the server is destroyed. No request may be
  // added below it, since the route would wait for this mutex.
  std::lock_guard lock(watcher.parent_dirs->mu);
  EXPECT_TRUE(watcher.parent_dirs->entries[p]->auto_tag);
}

// Two watched folders must not overlap when one is recursive. The check works both ways: "b"
// contains the watched b/inner, and "er" lies inside the watched "deep".
TEST(AddParentRoute, AChildAroundOrInsideARecursivelyWatchedFolderIsSkipped) {
  DirectoryServer s;
  const fs::path parent = s.make_folder("albums");
  for (const char* name : {"a", "b/inner", "c"}) fs::create_directories(parent / name);
  const fs::path around = s.make_folder("around");
  fs::create_directories(around / "deep" / "er");
  s.add(parent / "b" / "inner");
  s.add(around / "deep");

  Reply r = s.post("/api/directories/add-parent", Json{{"path", parent.string()}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["skipped"], Json::array({canon(parent / "b")}));
  ASSERT_EQ(r.json()["added"].size(), 2u);
  EXPECT_EQ(r.json()["added"][0]["path"], canon(parent / "a"));
  EXPECT_EQ(r.json()["added"][1]["path"], canon(parent / "c"));

  // "deep" itself is already watched, which does not stop it from being sent as a parent. Its only
  // child is skipped, and the request still succeeds with an empty "added".
  Reply inside = s.post("/api/directories/add-parent", Json{{"path", (around / "deep").string()}}.dump());
  ASSERT_EQ(inside.status, 200u) << inside.body;
  EXPECT_EQ(inside.json()["added"], Json::array());
  EXPECT_EQ(inside.json()["skipped"], Json::array({canon(around / "deep" / "er")}));
  // Two folders added singly plus "a" and "c"; the second request has left no row behind.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 4);
}

// A child skipped for a folder the caller may not see is left out of "skipped" and its count:
// it would name the hidden folder, or point at it. What the caller may see is reported as before.
TEST(AddParentRoute, SkippedNeverNamesAFolderTheCallerMayNotSee) {
  DirectoryServer s;
  const fs::path parent = s.make_folder("albums");
  for (const char* name : {"a", "b/inner", "shown"}) fs::create_directories(parent / name);
  const fs::path elsewhere = s.make_folder("elsewhere/hide");
  // The entry "h" leads to a hidden folder elsewhere. Reporting it would give away the target's
  // path, which is why the answers are searched for that path.
  fs::create_directory_symlink(elsewhere, parent / "h");
  const std::int64_t inner = s.add(parent / "b" / "inner");
  const std::int64_t hide = s.add(elsewhere);
  s.add(parent / "shown");
  // Both flags are cleared so that one pair of folders is hidden in two ways: from the network by
  // lan_visible and from a locked session on this machine by family_safe.
  s.exec(s.primary(), fmt::format("UPDATE watch_directories SET lan_visible = 0, family_safe = 0 WHERE id IN ({}, {})",
                                  inner, hide));
  struct Case {
    const char* caller;
    bool locked;
    Json skipped;
    const char* message;
  };
  // The order matters, because both sends work on the same catalogue. The first adds "a" and the
  // second meets it as existing. In each case "b" and "h" are skipped without a word, so the
  // message counts only the folders it may name.
  const Case cases[] = {
      {"192.168.1.20", false, Json::array({canon(parent / "shown")}), "Added 1 directories, skipped 1 existing"},
      // "a" was added by the first send.
      {"127.0.0.1", true, Json::array({canon(parent / "a"), canon(parent / "shown")}),
       "Added 0 directories, skipped 2 existing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    s.set_caller(c.caller);
    s.state().family_locked = c.locked;
    Reply r = s.post("/api/directories/add-parent", Json{{"path", parent.string()}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["skipped"], c.skipped);
    EXPECT_EQ(r.json()["message"], c.message);
    // The whole body is searched, not only "skipped", so the path cannot slip out through the
    // message or another member. The search for "b" also catches anything below it, such as
    // b/inner.
    EXPECT_EQ(r.body.find(canon(elsewhere)), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(canon(parent / "b")), std::string::npos) << r.body;
  }
  // On this machine without the lock every folder is named, as before.
  s.set_caller("127.0.0.1");
  s.state().family_locked = false;
  Reply all = s.post("/api/directories/add-parent", Json{{"path", parent.string()}}.dump());
  ASSERT_EQ(all.status, 200u) << all.body;
  // The order follows the names of the entries, not the paths reported: the target of "h" stands
  // between "b" and "shown".
  EXPECT_EQ(all.json()["skipped"],
            Json::array({canon(parent / "a"), canon(parent / "b"), canon(elsewhere), canon(parent / "shown")}));
  // inner, hide, shown and the "a" added by the first send. Neither of the later sends has created
  // a row.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 4);
}

TEST(AddParentRoute, ChildrenAreImportedListedAndNewSubfoldersPolled) {
  DirectoryServer s;
  s.start_watcher(std::chrono::milliseconds(100));
  // Without workers the scan would stay in the queue and the image count below would never reach
  // 1.
  s.start_workers();
  const fs::path parent = s.make_folder("shoots");
  fs::create_directories(parent / "day1");
  tessara::testing::write_solid(parent / "day1" / "a.png", 16, 16);

  Reply r = s.post("/api/directories/add-parent", Json{{"path", parent.string()}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::int64_t day1 = r.json()["added"][0]["id"].get<std::int64_t>();
  // Images are counted in the directory's own database and not in library.db, so this also shows
  // that the import wrote to the right place.
  auto images_of = [&](std::int64_t id) {
    return db::directory_db_pool(s.primary().directory_dbs, id).get()->query_one<std::int64_t>(
        "SELECT COUNT(*) FROM images");
  };
  // The import runs on a worker after the answer has been sent, so the count has to be waited for.
  EXPECT_TRUE(eventually([&] { return images_of(day1) == 1; }));
  Json listed = s.get("/api/directories").json()["directories"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "day1");

  // A subfolder made later is added by the poller with the parent's settings.
  fs::create_directories(parent / "day2");
  const std::string day2 = canon(parent / "day2");
  // The row must also carry the parent's path. Otherwise the folder would be watched but missing
  // from the parent's group.
  EXPECT_TRUE(eventually([&] {
    return s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories WHERE path = '" + day2 +
                                        "' AND parent_path = '" + canon(parent) + "'") == 1;
  }));
}

// Every case has the faults of the later checks too as far as it can, so the answer shows which
// check comes first: media types, existence, being a folder, having subfolders, and last the
// library.
TEST(AddParentRoute, RefusalsInTheirOrder) {
  DirectoryServer s;
  const fs::path parent = s.make_folder("p");
  fs::create_directories(parent / "child");
  const fs::path files_only = s.make_folder("files-only");
  tessara::testing::write_file(files_only / "a.txt", "x");
  const fs::path file = files_only / "a.txt";
  const std::string missing = (s.temp() / "nowhere").string();
  const Json none = {{"show_images", false}, {"show_videos", false}, {"show_music", false}};
  struct Case {
    Json body;
    unsigned status;
    std::string detail;
  };
  // An empty `{}` passed as `body` is a JSON null, which turns into an object when the first
  // member is assigned. Each call gets its own copy, so `none` stays unchanged.
  auto with = [](Json body, const std::string& path, const char* library = nullptr) {
    body["path"] = path;
    if (library) body["library_id"] = library;
    return body;
  };
  const std::vector<Case> cases = {
      {with(none, missing, "nope"), 400, "Select at least one media type for this directory"},
      {with({}, missing, "nope"), 400, "Path does not exist: " + missing},
      {with({}, file.string(), "nope"), 400, "Path is not a directory"},
      {with({}, files_only.string(), "nope"), 400, "No subdirectories found in the selected folder"},
      {with({}, parent.string(), "nope"), 404, "Library 'nope' not found or not mounted"},
  };
  for (const auto& c : cases) {
    Reply r = s.post("/api/directories/add-parent", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // A refused request must not leave a row behind, whichever check stopped it.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM watch_directories"), 0);
  // A body that is valid JSON but of the wrong shape is refused with 422 and names the expected
  // type.
  Reply str = s.post("/api/directories/add-parent", "\"x\"");
  EXPECT_EQ(str.status, 422u);
  EXPECT_NE(str.body.find("struct ParentDirectoryCreate"), std::string::npos) << str.body;
}

// Children rows written directly: (parent, lan_visible, family_safe, auto_tag, auto_age_detect, recursive).
void add_child(DirectoryServer& s, const db::LibraryContext& lib, const std::string& path, const std::string& parent,
               int lan_visible = 1, int family_safe = 1, int auto_tag = 0, int age = 0, int recursive = 0) {
  // Goes past the routes, so the paths need not exist on disk, and the flags can be set in
  // combinations per child. The name is fixed because the parent list does not show it.
  auto conn = lib.pool.get();
  conn->execute(
      "INSERT INTO watch_directories (path, name, parent_path, lan_visible, family_safe, auto_tag, auto_age_detect, "
      "recursive) VALUES (?1, 'n', ?2, ?3, ?4, ?5, ?6, ?7)",
      path, parent, lan_visible, family_safe, auto_tag, age, recursive);
  (void)s;
}

// A parent has no row of its own. Its entry is computed from the children the caller may see:
// their number, and each flag is true as soon as one of them has it.
TEST(ListParentsRoute, GroupsChildrenPerLibraryForWhatTheCallerMaySee) {
  DirectoryServer s;
  EXPECT_EQ(s.get("/api/directories/parents").body, R"({"parents":[]})");

  const std::string other_uuid = s.mount_library();
  const auto other = s.library(other_uuid);
  // The flags of /m/P are spread over its children: auto_tag on the first, recursive on the
  // second, auto_age_detect on the third. Leaving a child out therefore shows in the flags as well
  // as in the count.
  add_child(s, s.primary(), "/m/P/1", "/m/P", 1, 1, 1, 0, 0);
  add_child(s, s.primary(), "/m/P/2", "/m/P", 0, 1, 0, 0, 1);   // hidden from the local network
  add_child(s, s.primary(), "/m/P/3", "/m/P", 1, 0, 0, 1, 0);   // not family safe
  add_child(s, s.primary(), "/m/A/1", "/m/A", 0, 1, 0, 0, 0);   // its only child hidden from the network
  add_child(s, s.primary(), "/m/none", "");                     // an empty parent is no parent
  add_child(s, *other, "/o/Q/1", "/o/Q", 1, 1, 0, 0, 1);

  // The arguments follow the order age, tag, recursive, while add_child takes auto_tag before age.
  // Mixing the two up would swap the expected flags.
  auto parent = [](const std::string& uuid, const std::string& name, const std::string& path, int count, bool age,
                   bool tag, bool rec) {
    return Json({{"auto_age_detect", age},
                 {"auto_tag", tag},
                 {"child_count", count},
                 {"library_id", uuid},
                 {"library_name", name},
                 {"path", path},
                 {"recursive", rec}});
  };
  const std::string pu = s.primary_uuid();
  Reply all = s.get("/api/directories/parents");
  ASSERT_EQ(all.status, 200u) << all.body;
  // The primary library comes first and its parents are ordered by path. Seen from this machine
  // /m/P has all three children and so all three flags.
  EXPECT_EQ(all.body, Json({{"parents",
                             {parent(pu, "Local Library", "/m/A", 1, false, false, false),
                              parent(pu, "Local Library", "/m/P", 3, true, true, true),
                              parent(other_uuid, "Mounted", "/o/Q", 1, false, false, true)}}})
                          .dump());
  // The keys come out in this order.
  EXPECT_NE(all.body.find(R"({"auto_age_detect":false,"auto_tag":false,"child_count":1,"library_id":")"),
            std::string::npos);

  EXPECT_EQ(s.get("/api/directories/parents?library_id=primary").json()["parents"].size(), 2u);
  EXPECT_EQ(s.get("/api/directories/parents?library_id=" + other_uuid).json()["parents"].size(), 1u);
  Reply empty = s.get("/api/directories/parents?library_id=");
  EXPECT_EQ(empty.status, 404u);
  EXPECT_EQ(empty.detail(), "Library '' not found or not mounted");

  // A caller on the local network counts only the children it may see, and a parent without one is
  // left out; the family lock leaves out the unsafe child.
  s.set_caller("192.168.1.20");
  // Child 2 is hidden here, taking recursive with it and leaving a count of 2. /m/A has lost its
  // only child and disappears.
  EXPECT_EQ(s.get("/api/directories/parents?library_id=primary").body,
            Json({{"parents", {parent(pu, "Local Library", "/m/P", 2, true, true, false)}}}).dump());
  s.state().family_locked.store(true);
  // The lock removes child 3 as well, so auto_age_detect turns false and only the first child is
  // left.
  EXPECT_EQ(s.get("/api/directories/parents?library_id=primary").body,
            Json({{"parents", {parent(pu, "Local Library", "/m/P", 1, false, true, false)}}}).dump());
  // The lock is still on. From this machine children 1 and 2 are visible, and /m/A is back at
  // index 0, which moves /m/P to index 1.
  s.set_caller("127.0.0.1");
  EXPECT_EQ(s.get("/api/directories/parents?library_id=primary").json()["parents"][1]["child_count"], 2);
}

TEST(RemoveParentRoute, DetachKeepsChildrenAndRemoveDeletesThem) {
  DirectoryServer s;
  services::DirectoryWatcher& watcher = s.start_watcher();
  const fs::path a = s.make_folder("A");
  const fs::path b = s.make_folder("B");
  // Both parents get children of the same names, so removing those of B must go by parent and not
  // by name.
  for (const char* n : {"x", "y"}) {
    fs::create_directories(a / n);
    fs::create_directories(b / n);
  }
  ASSERT_EQ(s.post("/api/directories/add-parent", Json{{"path", a.string()}}.dump()).status, 200u);
  Reply added_b = s.post("/api/directories/add-parent", Json{{"path", b.string()}}.dump());
  ASSERT_EQ(added_b.status, 200u);
  // Takes the lock for one lookup only and gives it back before the next request, so it can be
  // called between requests.
  auto registered = [&](const std::string& p) {
    std::lock_guard lock(watcher.parent_dirs->mu);
    return watcher.parent_dirs->entries.count(p) == 1;
  };
  ASSERT_TRUE(registered(canon(a)) && registered(canon(b)));

  // Another spelling of the parent matches nothing.
  Reply miss = s.request("DELETE", "/api/directories/parents", Json{{"path", canon(a) + "/"}}.dump(),
                         "application/json");
  // Paths are compared as text: the trailing slash is not trimmed and no row matches. The raw
  // string needs the delimiter j because the message contains a closing bracket followed by a
  // quote, which would end a plain R"( literal.
  EXPECT_EQ(miss.body, R"j({"cleared":0,"message":"Stopped watching parent directory (0 directories kept)","removed":0})j");

  // A null remove_children counts as false, so the children are kept.
  Reply detach = s.request("DELETE", "/api/directories/parents",
                           Json{{"path", canon(a)}, {"remove_children", nullptr}}.dump(), "application/json");
  ASSERT_EQ(detach.status, 200u) << detach.body;
  EXPECT_EQ(detach.body, R"j({"cleared":2,"message":"Stopped watching parent directory (2 directories kept)","removed":0})j");
  EXPECT_FALSE(registered(canon(a)));
  // Detaching clears parent_path on the two children of A but leaves them watched, so all four
  // directories are still listed.
  EXPECT_EQ(s.get("/api/directories").json()["directories"].size(), 4u);
  Json parents = s.get("/api/directories/parents").json()["parents"];
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(parents[0]["path"], canon(b));

  // Collected from the earlier answer, because the ids can no longer be looked up once the rows
  // are deleted.
  std::vector<std::int64_t> b_ids;
  for (const auto& d : added_b.json()["added"]) b_ids.push_back(d["id"].get<std::int64_t>());
  Reply removal = s.request("DELETE", "/api/directories/parents",
                            Json{{"path", canon(b)}, {"remove_children", true}, {"library_id", "primary"}}.dump(),
                            "application/json");
  ASSERT_EQ(removal.status, 200u) << removal.body;
  EXPECT_EQ(removal.body, R"j({"cleared":0,"message":"Removed parent directory and 2 child directories","removed":2})j");
  // canon(b) still resolves after the removal, which also shows that the route has taken B out of
  // the catalogue and left the folder itself on disk.
  EXPECT_FALSE(registered(canon(b)));
  // Only the detached children of A remain. The checks below go on to the database files and the
  // active watches, since all of them have to go with the row.
  EXPECT_EQ(s.get("/api/directories").json()["directories"].size(), 2u);
  for (std::int64_t id : b_ids)
    EXPECT_FALSE(fs::exists(db::directory_db_path(s.primary().directory_dbs.directories(), id))) << id;
  {
    std::lock_guard lock(watcher.watches->mu);
    EXPECT_EQ(watcher.watches->entries.size(), 2u);
  }

  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string needle;
  };
  // The array case fails on its length: a list is read as the fields in order and would need all
  // three. The other bodies lack the path, repeat it, give it as null or are no object at all.
  const std::vector<Case> refusals = {
      {"{}", deser + "missing field `path`"},
      {R"({"path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"path":null})", deser},
      {R"(["a"])", "struct ParentDirectoryDelete with 3 elements"},
      {"7", "struct ParentDirectoryDelete"},
  };
  for (const auto& c : refusals) {
    Reply r = s.request("DELETE", "/api/directories/parents", c.body, "application/json");
    EXPECT_EQ(r.status, 422u) << c.body;
    // Only a part of the text is compared, because the full message can carry details such as the
    // position in the body.
    EXPECT_NE(r.body.find(c.needle), std::string::npos) << c.body << " -> " << r.body;
  }
  Reply unknown = s.request("DELETE", "/api/directories/parents", Json{{"path", "/x"}, {"library_id", "nope"}}.dump(),
                            "application/json");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Library 'nope' not found or not mounted");
}

}  // namespace
}  // namespace tessara::routes::directories::testing
