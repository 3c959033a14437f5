/*
 * Covers opening a library folder, the uuid kept in its settings.json, the registry of open
 * libraries and the reading of auto-mount rows. open_library needs an existing folder and then
 * adds the subfolders, schema and uuid; reopening must find all of that and write nothing. The
 * registry maps ids to shared handles, with one fixed primary that also answers to the id
 * "primary". Exact file contents are compared throughout, because settings.json also holds keys
 * that belong to others.
 */
#include "db/library.h"

#include <regex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "db_test_util.h"
#include "support/test_env.h"

namespace tessara::db {
namespace {

using namespace tessara::db::testing;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;
namespace fs = std::filesystem;

bool is_uuid_v4(const std::string& s) {
  // Version 4 shape in lower case only: the third group starts with 4, the fourth with 8, 9, a or
  // b.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Turns the outcome into text, so an unexpected success shows up as "opened" in the failed
// comparison. Only AppError is caught; any other exception fails the test by itself.
std::string open_error(const fs::path& root) {
  try {
    open_library(root, "Mounted");
  } catch (const core::AppError& e) {
    return e.message();
  }
  return "opened";
}

// Tells whether a file was written again: writing in place changes the modification time, and
// replacing it by a rename changes the inode.
struct FileId {
  ino_t ino;
  timespec mtime;
};
FileId file_id(const fs::path& p) {
  struct stat st {};
  // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

TEST(OpenLibrary, FreshFolderGetsItsFoldersSchemaAndUuid) {
  TempDir root;
  LibraryContext lib = open_library(root.path(), "Local Library");
  EXPECT_TRUE(is_uuid_v4(lib.uuid)) << lib.uuid;
  EXPECT_EQ(lib.name, "Local Library");
  EXPECT_EQ(lib.root, root.path());
  EXPECT_TRUE(fs::is_directory(root / "thumbnails"));
  EXPECT_TRUE(fs::is_directory(root / "directories"));
  EXPECT_EQ(lib.directory_dbs.directories(), root / "directories");
  // The exact bytes: two-space indent and no newline at the end.
  EXPECT_EQ(read_file(root / "settings.json"), "{\n  \"library_uuid\": \"" + lib.uuid + "\"\n}");
  EXPECT_EQ(lib.pool.state().connections, 1u);  // the one kept open
  auto conn = lib.pool.get();
  EXPECT_EQ(schema_versions(*conn).size(), 22u);
}

TEST(OpenLibrary, ReopeningKeepsTheUuidAndDoesNotRewriteTheFile) {
  TempDir root;
  // The temporary context dies at the end of this statement, so its pool handle is released before
  // the folder is opened a second time.
  std::string uuid = open_library(root.path(), "A").uuid;
  const FileId before = file_id(root / "settings.json");
  core::log::Capture capture;
  EXPECT_EQ(open_library(root.path(), "B").uuid, uuid);
  const FileId after = file_id(root / "settings.json");
  EXPECT_EQ(before.ino, after.ino);
  EXPECT_EQ(before.mtime.tv_sec, after.mtime.tv_sec);
  EXPECT_EQ(before.mtime.tv_nsec, after.mtime.tv_nsec);
  EXPECT_TRUE(capture.lines().empty());  // no migration runs either
}

TEST(OpenLibrary, FailuresGiveTheirTextsAndLeaveTheFolderAlone) {
  TempDir dir;
  const fs::path missing = dir / "missing";
  EXPECT_EQ(open_error(missing), "Library path does not exist: " + missing.string());
  // The failed open must not have created the folder.
  EXPECT_FALSE(fs::exists(missing));

  TempDir array_root;
  write_file(array_root / "settings.json", "[1, 2]");
  EXPECT_EQ(open_error(array_root.path()), "settings.json is not a JSON object");
  // Valid JSON of the wrong kind is refused and left as it was, whereas text that does not parse
  // is moved aside and replaced.
  EXPECT_EQ(read_file(array_root / "settings.json"), "[1, 2]");

  // An existing file passes the existence test, then the folders cannot be made under it.
  write_file(dir / "plain-file", "x");
  // 20 is ENOTDIR: a path component is a file where a folder is needed.
  EXPECT_EQ(open_error(dir / "plain-file"), "IO error: Not a directory (os error 20)");
}

TEST(EnsureLibraryUuid, MissingEmptyOrNonTextUuidIsReplacedKeepingOtherKeys) {
  // The uuid is empty, a number, or absent. All three must give the same text: the new uuid comes
  // first even where the key was missing, and 5.0 must not turn into 5.
  for (const char* body : {R"({"library_uuid": "", "network": {"local_port": 9000}, "zeta": 5.0})",
                           R"({"library_uuid": 7, "network": {"local_port": 9000}, "zeta": 5.0})",
                           R"({"network": {"local_port": 9000}, "zeta": 5.0})"}) {
    TempDir root;
    write_file(root / "settings.json", body);
    std::string uuid = ensure_library_uuid(root.path());
    EXPECT_TRUE(is_uuid_v4(uuid)) << body;
    EXPECT_EQ(read_file(root / "settings.json"), "{\n  \"library_uuid\": \"" + uuid +
                                                     "\",\n  \"network\": {\n    \"local_port\": 9000\n  },\n"
                                                     "  \"zeta\": 5.0\n}")
        << body;
    // A second call returning the same uuid shows that the first one stored it.
    EXPECT_EQ(ensure_library_uuid(root.path()), uuid);
  }
}

TEST(EnsureLibraryUuid, StoredUuidIsReturnedAsItIs) {
  TempDir root;
  // Any non-empty text counts, not just a real uuid. The body has no spaces, so a needless rewrite
  // in the indented form would show.
  const std::string body = R"({"library_uuid":"my-own-id","b":1})";
  write_file(root / "settings.json", body);
  EXPECT_EQ(ensure_library_uuid(root.path()), "my-own-id");
  EXPECT_EQ(read_file(root / "settings.json"), body);
}

TEST(EnsureLibraryUuid, UnparsableFileIsSetAsideNotLost) {
  TempDir root;
  write_file(root / "settings.json", "{not json");
  std::string uuid = ensure_library_uuid(root.path());
  EXPECT_EQ(read_file(root / "settings.json"), "{\n  \"library_uuid\": \"" + uuid + "\"\n}");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(root.path())) {
    // rfind from position 0 is a prefix test; the rest of the name is left open.
    if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "{not json");
    }
  }
  // Exactly one copy: the bad text is kept once, under a name that no longer clashes with
  // settings.json.
  EXPECT_EQ(aside, 1);
}

TEST(NewLibraryUuid, RandomVersion4) {
  std::string a = new_library_uuid();
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  EXPECT_NE(a, new_library_uuid());
}

// ---- registry ------------------------------------------------------------------------------------

// A context over a folder without touching its files: enough for the registry.
LibraryContext context(const fs::path& root, std::string uuid, std::string name = "lib") {
  // The registry tests look only at uuid and name, so the pool is opened directly, without
  // migrations or a settings.json.
  return LibraryContext{std::move(uuid), std::move(name), root,
                        DbPool::open(root / "library.db", directory_pool_config()), new_directory_dbs(root)};
}

class RegistryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Spelled out because primary_uuid is declared below and is not yet constructed when this runs.
  // The two texts must stay equal.
  LibraryRegistry registry{context(dir.path(), "11111111-1111-4111-8111-111111111111", "Local Library")};
  const std::string primary_uuid = "11111111-1111-4111-8111-111111111111";
  const std::string mounted_uuid = "22222222-2222-4222-8222-222222222222";
};

TEST_F(RegistryTest, LibraryContextResolvesPrimaryAndMountedIds) {
  EXPECT_EQ(register_library(registry, context(dir.path(), mounted_uuid, "Mounted")), mounted_uuid);
  struct Case {
    const char* id;
    const char* expected_name;  // nullptr: nothing
  };
  // Case holds bare pointers, so these strings must outlive the loop.
  const std::string primary_id = primary_uuid, mounted_id = mounted_uuid;
  // The alias "primary" matches in lower case only. Other spellings, unknown uuids and the empty
  // id find nothing.
  for (const Case& c : {Case{"primary", "Local Library"}, Case{primary_id.c_str(), "Local Library"},
                        Case{mounted_id.c_str(), "Mounted"}, Case{"Primary", nullptr}, Case{"PRIMARY", nullptr},
                        Case{"33333333-3333-4333-8333-333333333333", nullptr}, Case{"", nullptr}}) {
    auto ctx = library_context(registry, c.id);
    if (c.expected_name) {
      ASSERT_TRUE(ctx.has_value()) << c.id;
      EXPECT_EQ((*ctx)->name, c.expected_name) << c.id;
    } else {
      EXPECT_FALSE(ctx.has_value()) << c.id;
    }
    // is_known_library must agree with library_context for every id in the table.
    EXPECT_EQ(is_known_library(registry, c.id), c.expected_name != nullptr) << c.id;
  }
  try {
    require_library(registry, "Primary");
    FAIL();
  } catch (const core::AppError& e) {
    // An unknown library is reported to the caller as 404, with the id exactly as it was given.
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.message(), "Library 'Primary' not found or not mounted");
  }
}

TEST_F(RegistryTest, RegisterReplacesAndUnregisterNeverRemovesThePrimary) {
  ASSERT_EQ(all_libraries(registry).size(), 1u);
  EXPECT_EQ(all_libraries(registry)[0]->uuid, primary_uuid);

  register_library(registry, context(dir.path(), mounted_uuid, "first"));
  // Keeps the first handle across the replacement, to show that registering swaps the entry and
  // does not alter the object behind it.
  auto held = *library_context(registry, mounted_uuid);
  register_library(registry, context(dir.path(), mounted_uuid, "second"));
  auto all = all_libraries(registry);
  // Two and not three: the same uuid replaces its entry. The primary comes first in the list.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->uuid, primary_uuid);
  EXPECT_EQ(all[1]->name, "second");
  EXPECT_EQ(held->name, "first");  // a holder of the replaced handle keeps it

  // The primary is protected under both its alias and its uuid.
  EXPECT_FALSE(unregister_library(registry, "primary"));
  EXPECT_FALSE(unregister_library(registry, primary_uuid));
  EXPECT_FALSE(unregister_library(registry, "unknown"));
  EXPECT_TRUE(library_context(registry, "primary").has_value());
  EXPECT_TRUE(unregister_library(registry, mounted_uuid));
  // The result says whether something was removed, so a second call for the same uuid gives false.
  EXPECT_FALSE(unregister_library(registry, mounted_uuid));
  EXPECT_FALSE(library_context(registry, mounted_uuid).has_value());
  EXPECT_EQ(all_libraries(registry).size(), 1u);
}

TEST_F(RegistryTest, LibraryIdsAreNormalisedToTheUuid) {
  // No id at all means the primary library.
  EXPECT_EQ(normalize_library_id(registry, std::nullopt), primary_uuid);
  EXPECT_EQ(normalize_library_id(registry, "primary"), primary_uuid);
  EXPECT_EQ(normalize_library_id(registry, primary_uuid), primary_uuid);
  // Ids that are not the alias pass through unchanged, so a normalised id may still be unknown and
  // needs its own lookup.
  EXPECT_EQ(normalize_library_id(registry, "Primary"), "Primary");
  EXPECT_EQ(normalize_library_id(registry, mounted_uuid), mounted_uuid);
}

TEST(AutoMountRows, RowsThatAreNotThreeTextsAreSkipped) {
  auto conn = Connection::open_in_memory();
  // The columns have no declared type, so SQLite stores each value as given: 42 stays an integer
  // and does not become text. Row 2 fails on its NULL uuid, row 3 on its path.
  conn.exec("CREATE TABLE m (uuid, name, path, ord);"
            "INSERT INTO m VALUES ('u1', 'One', '/libs/one', 1), (NULL, 'Two', '/libs/two', 2),"
            " ('u3', 'Three', 42, 3), ('u4', 'Four', '/libs/four', 4);");
  auto st = conn.prepare("SELECT uuid, name, path FROM m ORDER BY ord");
  auto rows = read_auto_mount_rows(st);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].uuid, "u1");
  EXPECT_EQ(rows[0].name, "One");
  EXPECT_EQ(rows[0].path, "/libs/one");
  // u4 comes after both bad rows, so a bad row is passed over and does not end the reading.
  EXPECT_EQ(rows[1].uuid, "u4");
}

}  // namespace
}  // namespace tessara::db
