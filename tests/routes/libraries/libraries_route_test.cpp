/*
 * Lists, adds, mounts, unmounts, renames and removes libraries over HTTP, and compares the replies
 * with the mounted_libraries table and the folders on disk. Each test takes a fresh
 * DirectoryServer from make_server, which adds the library routes to it, and add posts a library
 * that is expected to be accepted. The lifecycle test is one chain: each stage relies on the state
 * the earlier ones left, so its order matters. The last test leaves HTTP aside and calls the
 * library registry directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/library.h"
#include "routes/directories/directory_server.h"
#include "routes/libraries/routes.h"

namespace tessara::routes::libraries::testing {
namespace {

using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
namespace fs = std::filesystem;

// Returns the server as a temporary built straight into the caller's variable, so it is neither
// copied nor moved.
DirectoryServer make_server() {
  return DirectoryServer(ExtraRoutes{"/api/libraries", register_libraries_routes});
}

// extra is taken by value, so filling it in does not change the caller's object, and the three
// fixed fields replace any of the same name. A refusal is recorded as a failure but still returns
// its body.
Json add(const DirectoryServer& s, const fs::path& path, bool create_new, const std::string& name = "Archive",
         Json extra = Json::object()) {
  extra["path"] = path.string();
  extra["name"] = name;
  extra["create_new"] = create_new;
  Reply r = s.post("/api/libraries", extra.dump());
  EXPECT_EQ(r.status, 200u) << r.body;
  return r.json();
}

TEST(LibrariesRoutes, ListsThePrimaryAloneAtFirstWithItsCounts) {
  DirectoryServer s = make_server();
  // One empty folder gives the counts expected below: one directory and no images.
  s.add(s.make_folder("pics"));
  Reply r = s.get("/api/libraries");
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json primary = Json{{"accessible", true},
                            {"auto_mount", true},
                            {"is_primary", true},
                            {"mounted", true},
                            {"name", "Local Library"},
                            {"path", s.primary().root.string()},
                            {"stats", {{"directories", 1}, {"tags", 0}, {"total_images", 0}}},
                            {"uuid", s.primary_uuid()}};
  // Compared as text, so an added, missing or differently ordered key fails. The primary's entry
  // has no last_mounted_at, unlike that of an added library.
  EXPECT_EQ(r.body, Json({{"libraries", Json::array({primary})}}).dump());
  // "primary" stands in for the uuid here and returns the same entry without the surrounding list.
  EXPECT_EQ(s.get("/api/libraries/primary").body, primary.dump());
}

TEST(LibrariesRoutes, AddRefusesWhatIsNoLibraryAndTheDataDirectoryInAnySpelling) {
  DirectoryServer s = make_server();
  const fs::path empty = s.make_folder("empty");
  const fs::path data = s.primary().root;
  fs::create_directory_symlink(data, s.temp() / "data-link");
  const fs::path copy = s.make_folder("copy");
  // Only settings.json is shared with the data directory, under an unrelated path, so refusing
  // this folder depends on what that file says and not on comparing paths.
  fs::copy_file(data / "settings.json", copy / "settings.json");

  struct Case {
    std::string path;
    bool create_new;
    unsigned status;
    std::string detail;
  };
  const std::string primary_refused = "Cannot register the primary library as an auxiliary library";
  // The first two rows need create_new off, because they test what registering an existing library
  // requires. The data directory is then named directly, through ".", through "thumbnails/.." with
  // a trailing slash, and through a link; create_new does not get round the refusal.
  const Case cases[] = {
      {(s.temp() / "missing").string(), false, 400, "Path does not exist: " + (s.temp() / "missing").string()},
      {empty.string(), false, 400, "No library.db found at: " + empty.string()},
      {data.string(), false, 400, primary_refused},
      {(data / ".").string(), true, 400, primary_refused},
      {(data / "thumbnails" / "..").string() + "/", true, 400, primary_refused},
      {(s.temp() / "data-link").string(), true, 400, primary_refused},
      {copy.string(), true, 400, primary_refused},
  };
  for (const auto& c : cases) {
    Reply r = s.post("/api/libraries", Json{{"path", c.path}, {"name", "X"}, {"create_new", c.create_new}}.dump());
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.path;
  }
  // Refused before anything was created or opened.
  EXPECT_FALSE(fs::exists(copy / "library.db"));
  EXPECT_FALSE(fs::exists(empty / "library.db"));
  // The primary has no row in this table, so zero means that nothing was registered.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT COUNT(*) FROM mounted_libraries"), 0);
  // A malformed body never reaches the handler.
  EXPECT_EQ(s.post("/api/libraries", Json{{"path", "/x"}}.dump()).status, 422u);
}

TEST(LibrariesRoutes, CreateRegisterMountUnmountRenameAndRemove) {
  DirectoryServer s = make_server();
  // Neither this folder nor its parent "libs" exists yet; creating the library has to make both.
  const fs::path first = s.temp() / "libs" / "first";
  Json created = add(s, first, true, "First");
  const std::string uuid = created["uuid"].get<std::string>();
  // The uuid cannot be known beforehand, so it is taken from the reply. The path is compared in
  // canonical form because that is how the server reports it, even if the temporary folder is
  // reached through a link.
  EXPECT_EQ(created, Json({{"message", "Library created and mounted"},
                           {"mounted", true},
                           {"name", "First"},
                           {"path", fs::canonical(first).string()},
                           {"uuid", uuid}}));
  EXPECT_TRUE(fs::is_regular_file(first / "library.db"));
  EXPECT_TRUE(fs::is_directory(first / "thumbnails"));

  // A second library made elsewhere, then registered through a link with auto_mount off.
  const fs::path second = s.temp() / "libs" / "second";
  fs::create_directories(second);
  // The returned context is dropped at once; only the library.db it leaves on disk is wanted. The
  // name "tmp" does not carry over, as the row is found below under "Second".
  db::open_library(second, "tmp");
  fs::create_directory_symlink(second, s.temp() / "second-link");
  Json registered = add(s, s.temp() / "second-link", false, "Second", Json{{"auto_mount", false}});
  // auto_mount off is stored in the row, as checked below, but does not hold back the mount that
  // comes with registering.
  EXPECT_EQ(registered["message"], "Library registered and mounted");
  EXPECT_EQ(registered["path"], fs::canonical(second).string());
  const std::string uuid2 = registered["uuid"].get<std::string>();
  // Positions count up from 1 in the order the libraries were added.
  EXPECT_EQ(s.query_int(s.primary(), "SELECT mount_order FROM mounted_libraries WHERE name = 'First'"), 1);
  EXPECT_EQ(s.query_int(s.primary(), "SELECT mount_order FROM mounted_libraries WHERE name = 'Second'"), 2);
  EXPECT_EQ(s.query_int(s.primary(), "SELECT auto_mount FROM mounted_libraries WHERE name = 'Second'"), 0);

  // Registered again: refused, whatever the spelling.
  Reply again = s.post("/api/libraries", Json{{"path", second.string()}, {"name", "Again"}}.dump());
  // The body leaves out create_new and gets a 400 rather than the 422 of a malformed body, so that
  // field is optional. The match is on the uuid, which is the same through the link and through
  // the real path.
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.detail(), "Library with UUID '" + uuid2 + "' is already registered");

  // A mounted uuid works as a library_id elsewhere.
  Reply dir = s.post("/api/directories", Json{{"path", s.make_folder("in-first").string()}, {"library_id", uuid}}.dump());
  EXPECT_EQ(dir.status, 200u) << dir.body;
  Json list = s.get("/api/libraries").json();
  // The primary and the two added libraries; First is at index 1. The size is asserted because the
  // lines below index into the list.
  ASSERT_EQ(list["libraries"].size(), 3u);
  EXPECT_EQ(list["libraries"][1]["uuid"], uuid);
  EXPECT_EQ(list["libraries"][1]["stats"]["directories"], 1);
  EXPECT_FALSE(list["libraries"][1]["last_mounted_at"].is_null());

  struct Step {
    std::string method;
    std::string target;
    unsigned status;
    // The exact body when the status is 200, otherwise the detail text.
    std::string body_or_detail;
  };
  // The order carries the meaning: the second unmount and the second mount meet a state already
  // reached and still answer 200. The primary is refused under its alias and under its uuid. The
  // list ends with First mounted, which the removal further down relies on.
  const Step steps[] = {
      {"POST", "/api/libraries/" + uuid + "/unmount", 200,
       R"({"message":"Library unmounted","mounted":false,"was_mounted":true})"},
      {"POST", "/api/libraries/" + uuid + "/unmount", 200,
       R"({"message":"Library was not mounted","mounted":false,"was_mounted":false})"},
      {"POST", "/api/libraries/" + uuid + "/mount", 200, R"({"message":"Library 'First' mounted","mounted":true})"},
      {"POST", "/api/libraries/" + uuid + "/mount", 200, R"({"message":"Library is already mounted","mounted":true})"},
      {"POST", "/api/libraries/primary/mount", 200, R"({"message":"Library is already mounted","mounted":true})"},
      {"POST", "/api/libraries/primary/unmount", 400, "Cannot unmount the primary library"},
      {"POST", "/api/libraries/" + s.primary_uuid() + "/unmount", 400, "Cannot unmount the primary library"},
      {"DELETE", "/api/libraries/primary", 400, "Cannot remove the primary library"},
      {"PATCH", "/api/libraries/primary", 400, "Cannot modify the primary library via this endpoint"},
      {"POST", "/api/libraries/nope/mount", 404, "Library 'nope' not registered"},
      {"GET", "/api/libraries/nope", 404, "Library 'nope' not found"},
      {"PATCH", "/api/libraries/nope", 404, "Library 'nope' not found"},
      {"PATCH", "/api/libraries/" + uuid, 200, R"({"updated":true,"uuid":")" + uuid + R"("})"},
  };
  for (const auto& step : steps) {
    // Only PATCH gets a body and a content type. Its empty object changes nothing, yet a known
    // library still answers with updated true.
    Reply r = s.request(step.method, step.target, step.method == "PATCH" ? "{}" : "",
                        step.method == "PATCH" ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(r.status, step.status) << step.method << " " << step.target << ": " << r.body;
    EXPECT_EQ(r.status == 200 ? r.body : r.detail(), step.body_or_detail) << step.method << " " << step.target;
  }

  // Unmounted: listed with mounted false and no stats.
  s.post("/api/libraries/" + uuid2 + "/unmount", "");
  Json entry = s.get("/api/libraries/" + uuid2).json();
  EXPECT_EQ(entry["mounted"], false);
  EXPECT_TRUE(entry["stats"].is_null());
  // Accessible is separate from mounted: the folder is still there, so it stays true after the
  // unmount.
  EXPECT_EQ(entry["accessible"], true);

  // A rename shows at once; the library.db of a registered row must be a regular file to mount.
  EXPECT_EQ(s.patch("/api/libraries/" + uuid2, R"({"name":"Renamed"})").status, 200u);
  EXPECT_EQ(s.get("/api/libraries/" + uuid2).json()["name"], "Renamed");
  // Puts a directory where the database file was, so the path exists but cannot be opened as a
  // library. This works only because Second is unmounted by now; a mounted library would just
  // answer that it is already mounted.
  fs::rename(second / "library.db", second / "library.db.away");
  fs::create_directory(second / "library.db");
  Reply unavailable = s.post("/api/libraries/" + uuid2 + "/mount", "");
  EXPECT_EQ(unavailable.status, 400u);
  EXPECT_EQ(unavailable.detail(), "Library database is unavailable at: " + fs::canonical(second).string());

  // Remove: the row goes, the folder stays; a second remove finds no row.
  Reply removed = s.request("DELETE", "/api/libraries/" + uuid);
  // The message mentions unmounting because First was mounted again in the steps above.
  EXPECT_EQ(removed.body, R"({"message":"Library unregistered and unmounted","removed":true,"uuid":")" + uuid + R"("})");
  EXPECT_TRUE(fs::is_regular_file(first / "library.db"));
  // The registry in memory must forget the uuid as well as the table.
  EXPECT_FALSE(db::is_known_library(*s.state().libraries, uuid));
  Reply gone = s.request("DELETE", "/api/libraries/" + uuid);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.detail(), "Library '" + uuid + "' not found");
}

TEST(LibraryRegistry, RefusesToStoreALibraryUnderThePrimarysUuid) {
  DirectoryServer s = make_server();
  db::LibraryContext copy = db::open_library(s.make_folder("other"), "Other");
  // Changes only the context in memory; the library on disk was opened as an ordinary separate
  // one.
  copy.uuid = s.primary_uuid();
  // copy is given up by the move and must not be used afterwards, even though the call throws.
  EXPECT_THROW(db::register_library(*s.state().libraries, std::move(copy)), core::AppError);
  // Only the primary remains, so the failed call has neither added an entry nor replaced the
  // primary's.
  EXPECT_EQ(db::all_libraries(*s.state().libraries).size(), 1u);
}

}  // namespace
}  // namespace tessara::routes::libraries::testing
