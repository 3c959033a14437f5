// Verify, clean-deleted, repair and prune of one watched directory, on the real listener.
#include <gtest/gtest.h>

#include "core/log.h"
#include "db/directory_db.h"
#include "directory_server.h"
#include "support/catalogue_fixture.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;
using tessara::testing::add_catalogue_item;
using tessara::testing::add_thumbnail;
using tessara::testing::CatalogueFile;
using tessara::testing::CatalogueItem;
using tessara::testing::count_rows;
using tessara::testing::file_paths;
using tessara::testing::write_file;

// `query` has to bring its own question mark, as in "?library_id=nope".
std::string route(std::int64_t id, const std::string& action, const std::string& query = "") {
  return "/api/directories/" + std::to_string(id) + "/" + action + query;
}

// Sixteen hex digits padded with zeros, so hash(10) is "000000000000000a"; the 17th byte of the
// buffer is the terminator. The same text names an item's thumbnail, as in hash(3) + ".webp".
std::string hash(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

// A path whose nearest existing ancestor is "/": the folder of an unplugged drive.
const std::string kVanished = "/brindle-vanished-drive-9f3c";

// One watched directory "w" on its own server, with helpers that place files on disk and rows in
// the catalogue independently of each other. A test describes a mismatch by calling only one of
// them, or both with different paths.
struct Watched {
  DirectoryServer s;
  fs::path folder;
  std::int64_t id = 0;

  explicit Watched(bool recursive = true) {
    // Rows and expected answers are built from this path, so it must have the resolved spelling
    // the server stores.
    folder = fs::canonical(s.make_folder("w"));
    id = s.add(folder, {{"recursive", recursive}});
    // Closes every queued task, including a scan queued by the add, so none is pending when the
    // maintenance routes are called. No worker runs in these tests.
    s.exec(s.primary(), "UPDATE task_queue SET status = 'completed'");
  }
  // Creates missing parent folders and returns the full path, ready for a catalogue row. Unless
  // told otherwise all files contain "x", so content cannot tell them apart; an empty `content`
  // writes the relative path instead.
  fs::path file(const std::string& rel, const std::string& content = "x") {
    fs::path p = folder / rel;
    fs::create_directories(p.parent_path());
    write_file(p, content.empty() ? rel : content);
    return p;
  }
  // Writes rows only and never touches the disk. `n` decides the content hash, so each item of a
  // test needs its own number, while one item may list several files.
  std::int64_t item(int n, std::vector<CatalogueFile> files, bool favorite = false) {
    return add_catalogue_item(s.primary(), id, {hash(n), std::move(files), favorite});
  }
  const db::LibraryContext& lib() { return s.primary(); }
};

TEST(VerifyAndCleanRoutes, CountRemoveAndKeepRowsOfAnOfflineDrive) {
  Watched w;
  w.s.exec(w.lib(), "UPDATE watch_directories SET enabled = 0");  // disabled directories are processed
  w.item(1, {{w.file("a.png").string()}});
  // The file is missing but its folder is still there, so this counts as a deletion. The next
  // row's whole path is gone up to "/", which counts as an offline drive and keeps the row.
  w.item(2, {{(w.folder / "gone.png").string()}});
  w.item(3, {{kVanished + "/c.png"}});
  const fs::path thumb_gone = add_thumbnail(w.lib(), hash(2));

  // The route takes no body, and the request is sent without a Content-Type header.
  Reply v = w.s.post(route(w.id, "verify"), "", std::nullopt);
  ASSERT_EQ(v.status, 200u) << v.body;
  EXPECT_EQ(v.body, Json({{"deleted", 1}, {"directory_id", w.id}, {"drive_offline", 1}, {"verified", 1}}).dump());
  // The thumbnail has to go together with the last file row of its content.
  EXPECT_FALSE(fs::exists(thumb_gone));
  EXPECT_EQ(file_paths(w.lib(), w.id), (std::vector<std::string>{kVanished + "/c.png", (w.folder / "a.png").string()}));

  // The clean-up keeps the offline row too, whether or not verification marked it first.
  w.item(4, {{(w.folder / "gone2.png").string()}});
  // Added after the verification, so nothing has marked this row as offline. The clean-up has to
  // find that out for itself.
  w.item(5, {{kVanished + "/e.png"}});
  Reply c = w.s.post(route(w.id, "clean-deleted"), "", std::nullopt);
  ASSERT_EQ(c.status, 200u) << c.body;
  EXPECT_EQ(c.body, Json({{"directory_id", w.id}, {"message", "Removed 1 records for missing files"}, {"removed", 1}})
                        .dump());
  // a.png and the two rows on the vanished drive are left; only gone2.png was removed. The repeat
  // below finds nothing more to remove.
  EXPECT_EQ(count_rows(w.lib(), w.id, "image_files"), 3);
  EXPECT_EQ(w.s.post(route(w.id, "clean-deleted"), "", std::nullopt).json()["message"],
            "Removed 0 records for missing files");
}

TEST(VerifyAndCleanRoutes, UnknownDirectoriesAndLibraries) {
  Watched w;
  for (const char* action : {"verify", "clean-deleted", "repair"}) {
    // Only one directory exists, so its id plus 40 is certainly unknown.
    Reply r = w.s.post(route(w.id + 40, action), "", std::nullopt);
    EXPECT_EQ(r.status, 404u) << action;
    EXPECT_EQ(r.detail(), "Directory not found") << action;
    Reply lib = w.s.post(route(w.id, action, "?library_id=nope"), "", std::nullopt);
    EXPECT_EQ(lib.status, 404u);
    EXPECT_EQ(lib.detail(), "Library 'nope' not found or not mounted");
    EXPECT_EQ(w.s.post(route(w.id, action, "?library_id=primary"), "", std::nullopt).status, 200u) << action;
  }
  // Asking for an unknown id must not create a per-directory database for it as a side effect of
  // opening one.
  EXPECT_FALSE(db::directory_db_exists(w.lib().directory_dbs.directories(), w.id + 40));
  EXPECT_EQ(w.s.post("/api/directories/x1/verify", "", std::nullopt).status, 400u);
}

// Every missing row is matched by file name against the names that occur once on disk. Each row
// and file below stands for one outcome of that match.
TEST(RepairRoute, RepointsMovedFilesAndRemovesWhatCannotBeFound) {
  Watched w;
  const auto& f = w.folder;
  w.file("a.png");
  w.file("sub/m.png");                            // moved into a subfolder
  w.file("new.png");                              // renamed from old.png
  w.file("z/d.png");                              // two missing rows name d.png
  w.file("t.png");
  w.file("sub/t.png");                            // a name twice on disk
  w.file("case.png");                             // differs in case from the row's Case.png
  w.file("dumpster/u.png");
  w.file("dumpster/v.png");
  // If the walk followed this link, it would meet a.png and the others again under sub/loop. Names
  // that are unique would then look like duplicates, and the walk might never end.
  fs::create_directory_symlink(f, f / "sub" / "loop");  // a link back up the tree

  w.item(1, {{(f / "a.png").string()}});
  w.item(2, {{(f / "m.png").string()}});
  const std::int64_t renamed = w.item(3, {{(f / "old.png").string()}});
  // Rows 4 and 5 both look for a d.png, but only z/d.png exists. One of them is pointed to it and
  // the other is removed, because a file can belong to one row only.
  w.item(4, {{(f / "x/d.png").string()}});
  const std::int64_t dup = w.item(5, {{(f / "y/d.png").string()}});
  w.item(6, {{(f / "old/t.png").string()}});
  w.item(7, {{(f / "gone/Case.png").string()}});
  // This row is dropped although its file exists, while the next one, which differs by carrying a
  // timestamp, is kept and counts as valid.
  w.item(8, {{(f / "dumpster/u.png").string()}});
  w.item(9, {{(f / "dumpster/v.png").string(), "2026-01-01T00:00:00+00:00"}});
  for (int n : {3, 5, 8}) add_thumbnail(w.lib(), hash(n));
  (void)renamed;
  (void)dup;

  // Of the nine rows, a.png and dumpster/v.png are valid, m.png and one d.png are repaired, and
  // the other five are removed: old.png has no file of its name, the second d.png has none left,
  // t.png is ambiguous, Case.png differs in case and dumpster/u.png is not kept.
  Reply r = w.s.post(route(w.id, "repair"), "", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  // a, m, new, d, case: t occurs twice, dumpster files are no candidates.
  EXPECT_EQ(r.body, Json({{"directory_id", w.id}, {"files_on_disk", 5}, {"removed", 5}, {"repaired", 2}, {"valid", 2}})
                        .dump());
  EXPECT_EQ(file_paths(w.lib(), w.id),
            (std::vector<std::string>{(f / "a.png").string(), (f / "dumpster/v.png").string(),
                                      (f / "sub/m.png").string(), (f / "z/d.png").string()}));
  // Images that lost their only file row are gone as well, so four images match the four remaining
  // paths.
  EXPECT_EQ(count_rows(w.lib(), w.id, "images"), 4);
  const fs::path thumbs = w.lib().root / "thumbnails";
  EXPECT_FALSE(fs::exists(thumbs / (hash(3) + ".webp")));
  EXPECT_TRUE(fs::exists(thumbs / (hash(5) + ".webp")));  // the duplicate's content is still shown
  EXPECT_FALSE(fs::exists(thumbs / (hash(8) + ".webp")));
}

TEST(RepairRoute, NonRecursiveDirectoriesAndVanishedFolders) {
  // Without recursion the walk stays in the top folder. sub/m.png is therefore no candidate for
  // the missing m.png, the row is removed and files_on_disk is 0.
  Watched w(false);
  w.file("sub/m.png");
  w.item(1, {{(w.folder / "m.png").string()}});
  Reply r = w.s.post(route(w.id, "repair"), "", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["removed"], 1);
  EXPECT_EQ(r.json()["files_on_disk"], 0);

  w.item(2, {{(w.folder / "q.png").string()}});
  // With the whole folder gone, every row would look missing. The route refuses before changing
  // anything, so the row added just above survives.
  fs::remove_all(w.folder);
  Reply gone = w.s.post(route(w.id, "repair"), "", std::nullopt);
  EXPECT_EQ(gone.status, 400u);
  EXPECT_EQ(gone.detail(), "Directory path does not exist");
  EXPECT_EQ(count_rows(w.lib(), w.id, "image_files"), 1);
}

TEST(PruneRoute, MovesNonFavouritesIntoTheDumpsterMirroringFolders) {
  Watched w;
  // Must exist before the request, since it is what the log lines at the end are looked up in.
  core::log::Capture log;
  // A file outside the watched folder has no relative path to mirror, so it ends up directly in
  // the dumpster as c.png.
  const fs::path outside = w.s.make_folder("elsewhere") / "c.png";
  write_file(outside, "outside");
  w.item(1, {{w.file("a.png", "A").string()}});
  // One image with two files. Both have to move, since the prune works on the image and not on a
  // single path.
  w.item(2, {{w.file("s/b.png", "B").string()}, {outside.string()}});
  w.item(3, {{w.file("fav.png", "F").string()}}, true);
  w.item(4, {{(w.folder / "gone.png").string()}});
  for (int n : {1, 2, 3}) add_thumbnail(w.lib(), hash(n));

  // "moved" counts files: a.png, s/b.png, c.png and also gone.png, which is missing on disk and
  // yet is not a failure. The log below counts images instead: 4 in all, 1 favourite, 3 to prune.
  Reply r = w.s.post(route(w.id, "prune"), "{}");
  ASSERT_EQ(r.status, 200u) << r.body;
  const fs::path dumpster = w.folder / "dumpster";
  EXPECT_EQ(r.body,
            Json({{"directory_id", w.id}, {"dumpster_path", dumpster.string()}, {"failed", 0}, {"moved", 4}}).dump());
  // Each file has its own content, so reading it back proves that the right file arrived under the
  // right name.
  EXPECT_EQ(tessara::testing::read_file(dumpster / "a.png"), "A");
  EXPECT_EQ(tessara::testing::read_file(dumpster / "s/b.png"), "B");
  EXPECT_EQ(tessara::testing::read_file(dumpster / "c.png"), "outside");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(w.folder / "fav.png"));
  EXPECT_EQ(file_paths(w.lib(), w.id), std::vector<std::string>{(w.folder / "fav.png").string()});
  EXPECT_EQ(count_rows(w.lib(), w.id, "images"), 1);
  const fs::path thumbs = w.lib().root / "thumbnails";
  EXPECT_FALSE(fs::exists(thumbs / (hash(1) + ".webp")));
  EXPECT_TRUE(fs::exists(thumbs / (hash(3) + ".webp")));

  const std::string target = "[tessara_lib::routes::directories][INFO] ";
  EXPECT_TRUE(log.contains(target + "[Prune] Request: directory_id=" + std::to_string(w.id) + ", library_id=None"));
  EXPECT_TRUE(log.contains(target + "[Prune] Resolved library: uuid=" + w.s.primary_uuid() +
                           ", name=Local Library, data_dir=" + w.lib().root.string()));
  EXPECT_TRUE(log.contains(target + "[Prune] Directory path: " + w.folder.string()));
  EXPECT_TRUE(log.contains(target + "[Prune] DB stats: total_images=4, favorited=1, to_prune=3"));

  // A second prune of a file of the same name keeps both.
  w.item(5, {{w.file("a.png", "A2").string()}});
  // A path of blanks counts as not given, so the default dumpster is used again. a.png is taken
  // there, and the newcomer becomes a_1.png instead of overwriting it.
  Reply again = w.s.post(route(w.id, "prune"), R"({"dumpster_path":"  "})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(tessara::testing::read_file(dumpster / "a.png"), "A");
  EXPECT_EQ(tessara::testing::read_file(dumpster / "a_1.png"), "A2");
}

TEST(PruneRoute, AllFavouritesMoveNothing) {
  Watched w;
  w.item(1, {{w.file("a.png").string()}}, true);
  // An explicit null also selects the default dumpster. With nothing to move, the folder is not
  // even created.
  Reply r = w.s.post(route(w.id, "prune"), R"({"dumpster_path":null})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["moved"], 0);
  EXPECT_EQ(r.json()["failed"], 0);
  EXPECT_FALSE(fs::exists(w.folder / "dumpster"));
}

TEST(PruneRoute, AGivenDumpsterFolderAndItsChecks) {
  Watched w;
  w.item(1, {{w.file("p/a.png", "A").string()}});
  const fs::path given = w.s.temp() / "bin";
  fs::create_directories(given);
  fs::create_directory_symlink(given, w.s.temp() / "bin-link");

  // The refusals use the same directory and the same file, which must still be in place after the
  // last of them.
  Reply rel = w.s.post(route(w.id, "prune"), R"({"dumpster_path":"bin"})");
  EXPECT_EQ(rel.status, 400u);
  EXPECT_EQ(rel.detail(), "dumpster_path must be an absolute path");
  Reply text = w.s.post(route(w.id, "prune"), "{}", "text/plain");
  EXPECT_EQ(text.status, 415u);
  EXPECT_EQ(w.s.post(route(w.id, "prune"), R"({"dumpster_path":5})").status, 422u);
  w.s.set_caller("192.168.1.20");
  // The same folder is accepted from loopback further down. A caller from the network may only
  // name a place inside a watched directory, and "bin" lies beside it.
  Reply far = w.s.post(route(w.id, "prune"), Json({{"dumpster_path", given.string()}}).dump());
  EXPECT_EQ(far.status, 403u);
  EXPECT_EQ(far.detail(), "dumpster_path must lie inside a watched directory");
  EXPECT_TRUE(fs::exists(w.folder / "p/a.png"));  // nothing moved by the refusals

  w.s.set_caller("127.0.0.1");
  // Detours through a link, a dot and a folder "x" that does not exist. The answer has to name the
  // real folder, so both the dots and the link must be resolved.
  const std::string spelled = (w.s.temp() / "bin-link" / "." / "x" / "..").string();
  Reply r = w.s.post(route(w.id, "prune"), Json({{"dumpster_path", spelled}}).dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  // A given folder gets a level for the library and one for the directory id, so several
  // directories can share it without mixing their files. The default dumpster has no such levels.
  const fs::path expect = fs::canonical(given) / w.s.primary_uuid() / std::to_string(w.id);
  EXPECT_EQ(r.json()["dumpster_path"], expect.string());
  EXPECT_EQ(tessara::testing::read_file(expect / "p/a.png"), "A");

  // From the network, a folder inside a watched directory is accepted.
  w.item(2, {{w.file("q.png").string()}});
  w.s.set_caller("192.168.1.20");
  // "keep" does not exist yet, so the check that it lies inside the watched folder cannot depend
  // on the folder being there.
  Reply inside = w.s.post(route(w.id, "prune"), Json({{"dumpster_path", (w.folder / "keep").string()}}).dump());
  ASSERT_EQ(inside.status, 200u) << inside.body;
  EXPECT_TRUE(fs::exists(w.folder / "keep" / w.s.primary_uuid() / std::to_string(w.id) / "q.png"));
}

}  // namespace
}  // namespace tessara::routes::directories::testing
