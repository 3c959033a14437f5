/*
 * Checks that library and directory databases reach the current schema from different starting
 * points: empty, at an older version, already up to date or beyond the known list. The tests build
 * a starting state in SQL, run the initialisation and compare the recorded versions, the captured
 * log and the resulting tables, columns and indexes. A migration counts as applied or as skipped,
 * and both kinds are recorded as done; one that fails is rolled back and ends the run. Further
 * tests insert and delete rows to see that the constraints work and that rebuilt tables keep their
 * data.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include "db/directory_db.h"
#include "db/pool.h"
#include "db_test_util.h"
#include "support/test_env.h"

namespace tessara::db {
namespace {

using namespace tessara::db::testing;
using tessara::testing::TempDir;
using Strings = std::vector<std::string>;
using Names = std::set<std::string>;

// Leaves out the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY constraints. Their
// names are numbered by SQLite, so only the explicitly created ones are worth comparing.
std::set<std::string> user_indexes(Connection& conn) {
  std::set<std::string> out;
  for (const auto& n : object_names(conn, "index"))
    if (n.rfind("sqlite_autoindex_", 0) != 0) out.insert(n);
  return out;
}

// Versions count from 1 and the list from 0, so version 14 is read from position 13. The caller
// must keep v between 1 and the length of the list.
std::string description(std::span<const Migration> list, int v) { return std::string(list[v - 1].description); }

// Gives every test its own folder and at most one pool on it. Members are destroyed in reverse
// order, so the pool goes before the folder that holds its file.
class LibrarySchemaTest : public ::testing::Test {
 protected:
  // A connection set up exactly as the pool sets up every connection.
  PooledConnection connect() {
    // The pool is opened on the first call and shared by later ones. With the directory settings
    // no connection is opened in advance, so the test's own connection is the first to touch the
    // file.
    if (!pool) pool = DbPool::open(dir / "library.db", directory_pool_config());
    return pool->get();
  }
  TempDir dir;
  std::optional<DbPool> pool;
};

TEST_F(LibrarySchemaTest, FreshDatabaseRecordsAll22MigrationsAppliedOrSkipped) {
  auto conn = connect();
  core::log::Capture capture;
  init_library_schema(*conn);

  // All numbers are recorded, skipped ones included; otherwise the skipped migrations would be
  // tried again at the next opening.
  EXPECT_EQ(schema_versions(*conn), std::vector<std::int64_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                                16, 17, 18, 19, 20, 21, 22}));
  EXPECT_EQ(applied_versions(capture), std::set<int>({1, 4, 9, 10, 12, 13, 14, 15, 16, 17, 18, 20, 22}));
  // The base schema already contains the columns these migrations add. Their ALTER TABLE fails
  // with a duplicate column name, which is taken as proof that the change is present.
  EXPECT_EQ(skipped_versions(capture), std::set<int>({2, 3, 5, 6, 7, 8, 11, 19, 21}));

  auto lines = log_lines(capture);
  ASSERT_EQ(lines.size(), 44u);
  const auto list = library_migrations();
  for (int v = 1; v <= 22; ++v)
    EXPECT_EQ(lines[2 * (v - 1)],
              "[tessara_lib::db::migrations][INFO] [Migration] Applying v" + std::to_string(v) + ": " +
                  description(list, v));
  EXPECT_EQ(lines[1], "[tessara_lib::db::migrations][INFO] [Migration] v1 applied successfully");
  EXPECT_EQ(lines[3],
            "[tessara_lib::db::migrations][INFO] [Migration] v2 skipped (already applied): duplicate column name: "
            "family_safe");
  EXPECT_EQ(lines[9],
            "[tessara_lib::db::migrations][INFO] [Migration] v5 skipped (already applied): duplicate column name: "
            "file_extension");
  EXPECT_EQ(description(list, 14), "Repair legacy task queue metadata constraint");
  EXPECT_EQ(description(list, 21), "Add music visibility to watch directories");
}

// The missing index on file_extension is expected: version 5 is skipped on a fresh database, so
// the index that it creates on an older one does not appear. The exact comparison would also fail
// if the index turned up.
TEST_F(LibrarySchemaTest, FreshDatabaseHasEveryTableAndIndexButNoFileExtensionIndex) {
  auto conn = connect();
  init_library_schema(*conn);
  // The list includes sqlite_sequence, which SQLite adds by itself once a table uses
  // AUTOINCREMENT.
  EXPECT_EQ(object_names(*conn, "table"),
            Names({"tags", "tag_aliases", "watch_directories", "images", "image_files", "image_tags", "task_queue",
                   "collections", "collection_items", "music_albums", "music_tracks", "music_collections",
                   "music_collection_items", "watch_history", "users", "mounted_libraries", "paired_devices",
                   "device_pairing_grants", "device_pairing_audit", "schema_version", "sqlite_sequence"}));
  EXPECT_EQ(user_indexes(*conn),
            Names({"idx_tags_name",
                   "idx_tags_category",
                   "idx_tag_post_count",
                   "idx_tag_name_post_count",
                   "idx_images_file_hash",
                   "idx_images_perceptual_hash",
                   "idx_images_rating",
                   "idx_images_is_favorite",
                   "idx_images_import_source",
                   "idx_images_min_detected_age",
                   "idx_images_max_detected_age",
                   "idx_images_file_created_at",
                   "idx_images_file_modified_at",
                   "idx_image_files_image_id",
                   "idx_image_files_original_path",
                   "idx_image_files_file_status",
                   "idx_image_files_curation_discarded_at",
                   "idx_image_tags_tag_id",
                   "idx_task_queue_status",
                   "idx_task_queue_task_type",
                   "idx_task_queue_claim",
                   "idx_task_queue_image_id",
                   "idx_collection_items_collection_id",
                   "idx_collection_items_image_id",
                   "idx_collection_items_exact_identity",
                   "idx_music_tracks_album_order",
                   "idx_music_tracks_directory",
                   "idx_music_tracks_artist",
                   "idx_music_tracks_genre",
                   "idx_music_collection_items_collection",
                   "idx_watch_history_image_id",
                   "idx_watch_history_completed",
                   "idx_watch_history_locator",
                   "idx_users_username",
                   "idx_device_pairing_grants_expiry",
                   "idx_device_pairing_grants_authorizer_device",
                   "idx_device_pairing_audit_created"}));

  EXPECT_EQ(column_names(*conn, "watch_directories"),
            Strings({"id", "path", "name", "enabled", "recursive", "auto_tag", "auto_age_detect", "last_scanned_at",
                     "created_at", "comfyui_prompt_node_ids", "comfyui_negative_node_ids", "metadata_format",
                     "parent_path", "public_access", "show_images", "show_videos", "show_music", "family_safe",
                     "lan_visible", "image_count", "tagged_count", "favorited_count"}));
  EXPECT_EQ(column_names(*conn, "task_queue"),
            Strings({"id", "task_type", "payload", "status", "priority", "attempts", "error_message",
                     "next_attempt_at", "created_at", "started_at", "completed_at"}));
  EXPECT_EQ(column_names(*conn, "collection_items"),
            Strings({"id", "collection_id", "image_id", "directory_id", "library_id", "sort_order", "added_at"}));
  EXPECT_EQ(column_names(*conn, "device_pairing_grants").back(), "authorized_by_device_id");
  EXPECT_EQ(column_names(*conn, "watch_history"),
            Strings({"id", "image_id", "playback_position", "duration", "completed", "last_watched", "created_at",
                     "directory_id", "library_id"}));
}

TEST_F(LibrarySchemaTest, ConstraintsOfTheFreshSchema) {
  auto conn = connect();
  init_library_schema(*conn);
  conn->execute("INSERT INTO collections (name) VALUES ('c')");
  // The exact identity is unique; items from before it existed (NULL library and directory) are not.
  const char* insert = "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id) "
                       "VALUES (1, 5, ?1, ?2)";
  // SQLite treats NULLs as different from one another in a unique index, so the same row without
  // an identity can be stored twice.
  conn->execute(insert, nullptr, nullptr);
  conn->execute(insert, nullptr, nullptr);
  conn->execute(insert, 2, "lib");
  EXPECT_THROW(conn->execute(insert, 2, "lib"), DbError);
  // Another directory makes another identity, so the same image number in the same collection is
  // accepted again.
  conn->execute(insert, 3, "lib");

  struct Case {
    const char* sql;
    bool ok;
  };
  // Allowed values stand beside refused ones, so a check that is too strict shows up as well as
  // one that is too loose. The cases share one connection and run in order; the first one creates
  // the task with id 1 that is read after the loop.
  for (const Case& c : {
           Case{"INSERT INTO task_queue (task_type) VALUES ('extract_metadata')", true},
           Case{"INSERT INTO task_queue (task_type) VALUES ('complete_directory_imports')", true},
           Case{"INSERT INTO task_queue (task_type) VALUES ('extractmetadata')", false},
           Case{"INSERT INTO task_queue (task_type, status) VALUES ('tag', 'paused')", false},
           Case{"INSERT INTO tags (name, category) VALUES ('a', 'meta')", true},
           Case{"INSERT INTO tags (name, category) VALUES ('b', 'other')", false},
           Case{"INSERT INTO collections (name, media_type) VALUES ('v', 'video')", true},
           Case{"INSERT INTO collections (name, media_type) VALUES ('m', 'music')", false},
           Case{"INSERT INTO users (username, password_hash, access_level) VALUES ('u', 'h', 'public')", true},
           Case{"INSERT INTO users (username, password_hash, access_level) VALUES ('w', 'h', 'admin')", false},
           Case{"INSERT INTO tag_aliases (alias, target_tag_id) VALUES ('x', 999)", false},  // foreign key
       }) {
    if (c.ok)
      EXPECT_NO_THROW(conn->exec(c.sql)) << c.sql;
    else
      EXPECT_THROW(conn->exec(c.sql), DbError) << c.sql;
  }
  // The insert named only the task type, so these values come from the column defaults.
  EXPECT_EQ(conn->query_one<std::string>("SELECT status FROM task_queue WHERE id = 1"), "pending");
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT attempts FROM task_queue WHERE id = 1"), 0);
}

TEST_F(LibrarySchemaTest, ReopeningAnUpToDateDatabaseRunsNothing) {
  auto conn = connect();
  init_library_schema(*conn);
  // The capture starts after the first run, so an empty log describes the second run alone.
  core::log::Capture capture;
  init_library_schema(*conn);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(schema_versions(*conn).size(), 22u);
}

TEST_F(LibrarySchemaTest, DatabaseBeyondTheListRunsNothing) {
  auto conn = connect();
  // Version 25 lies above the 22 known migrations, as in a database written by a newer program. It
  // must be left alone: nothing is logged and the recorded versions are not filled up from below.
  conn->exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY); INSERT INTO schema_version VALUES (25);");
  core::log::Capture capture;
  init_library_schema(*conn);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(schema_versions(*conn), std::vector<std::int64_t>({25}));
  EXPECT_FALSE(object_names(*conn, "table").count("paired_devices"));  // migration 16 never ran
}

// A library.db as it stood at version 13: the task queue still allowed the old task type and the
// later columns were not there yet.
void make_version_13(Connection& conn, const char* task_type_check) {
  // The argument is pasted directly behind the task_type column, so it must be a complete CHECK
  // clause or empty. The recursive query records versions 1 to 13, which makes 14 the first one to
  // run. The rows at the end give the later steps something to convert: a task with the old type
  // name, a task whose type stays valid, and a collection item without library or directory.
  conn.exec(std::string(R"sql(
CREATE TABLE schema_version (version INTEGER PRIMARY KEY);
WITH RECURSIVE v(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM v WHERE n < 13) INSERT INTO schema_version SELECT n FROM v;
CREATE TABLE watch_directories (
    id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, name TEXT,
    enabled INTEGER NOT NULL DEFAULT 1, recursive INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    family_safe INTEGER NOT NULL DEFAULT 1, lan_visible INTEGER NOT NULL DEFAULT 1);
CREATE TABLE task_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL )sql") + task_type_check + R"sql(,
    payload TEXT, status TEXT NOT NULL DEFAULT 'pending', priority INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER DEFAULT 0, error_message TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT, completed_at TEXT, next_attempt_at TEXT);
CREATE TABLE collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, description TEXT, cover_image_id INTEGER,
    item_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT);
CREATE TABLE collection_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    image_id INTEGER NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE (collection_id, image_id));
INSERT INTO watch_directories (path) VALUES ('/media/a');
INSERT INTO task_queue (task_type, payload, priority, attempts) VALUES ('extractmetadata', '{"image_id":4}', 1, 2);
INSERT INTO task_queue (task_type, payload) VALUES ('tag', '{"image_id":5}');
INSERT INTO collections (name) VALUES ('holiday');
INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES (1, 42, 3);
)sql");
}

TEST_F(LibrarySchemaTest, Version13DatabaseIsBroughtUpToDate) {
  auto conn = connect();
  make_version_13(*conn, "CHECK (task_type IN ('tag', 'scan_directory', 'verify_files', 'upload', "
                         "'age_detect', 'extractmetadata'))");
  core::log::Capture capture;
  init_library_schema(*conn);

  // The old tables really lack the later columns, so versions 19 and 21, which are skipped on a
  // fresh database, do their work here.
  EXPECT_EQ(applied_versions(capture), std::set<int>({14, 15, 16, 17, 18, 19, 20, 21, 22}));
  EXPECT_TRUE(skipped_versions(capture).empty());
  EXPECT_FALSE(capture.contains("Applying v13"));
  EXPECT_EQ(schema_versions(*conn).size(), 22u);

  auto st = conn->prepare("SELECT task_type, payload, priority, attempts FROM task_queue ORDER BY id");
  ASSERT_TRUE(st.step());
  // Only the type name is translated. Payload, priority and attempts must come through unchanged,
  // or waiting tasks would lose their order or their retry count.
  EXPECT_EQ(st.get<std::string>(0), "extract_metadata");
  EXPECT_EQ(st.get<std::string>(1), "{\"image_id\":4}");
  EXPECT_EQ(st.get<std::int64_t>(2), 1);
  EXPECT_EQ(st.get<std::int64_t>(3), 2);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::string>(0), "tag");
  EXPECT_FALSE(st.step());
  // Once the stored rows are converted, the old spelling is no longer accepted for new ones.
  EXPECT_THROW(conn->exec("INSERT INTO task_queue (task_type) VALUES ('extractmetadata')"), DbError);

  // next_attempt_at was the last column of the old table and now stands before created_at. ALTER
  // TABLE can only append columns, so this order shows that the table was built anew and filled by
  // copying.
  EXPECT_EQ(column_names(*conn, "task_queue"),
            Strings({"id", "task_type", "payload", "status", "priority", "attempts", "error_message",
                     "next_attempt_at", "created_at", "started_at", "completed_at"}));
  EXPECT_EQ(column_names(*conn, "watch_directories").back(), "show_music");
  EXPECT_EQ(column_names(*conn, "collections"),
            Strings({"id", "name", "description", "media_type", "cover_image_id", "item_count", "created_at",
                     "updated_at"}));
  auto item = conn->prepare("SELECT collection_id, image_id, directory_id, library_id, sort_order FROM collection_items");
  ASSERT_TRUE(item.step());
  EXPECT_EQ(item.get<std::int64_t>(1), 42);
  // Nothing in the old row tells which library or directory the image came from, so both stay NULL
  // instead of being given a made-up identity. The image number 42 and the position 3 are kept.
  EXPECT_TRUE(item.is_null(2));
  EXPECT_TRUE(item.is_null(3));
  EXPECT_EQ(item.get<std::int64_t>(4), 3);
  EXPECT_TRUE(user_indexes(*conn).count("idx_collection_items_exact_identity"));
  EXPECT_TRUE(user_indexes(*conn).count("idx_task_queue_claim"));
  EXPECT_TRUE(user_indexes(*conn).count("idx_task_queue_image_id"));
}

TEST_F(LibrarySchemaTest, FailingMigrationIsRolledBackAndStopsTheRun) {
  auto conn = connect();
  make_version_13(*conn, "");  // no check at all: a type the new table refuses can be stored
  // The new task table refuses this type, so copying the rows in version 14 must fail on it.
  conn->exec("INSERT INTO task_queue (task_type) VALUES ('bogus')");
  core::log::Capture capture;
  try {
    init_library_schema(*conn);
    FAIL() << "the migration should fail";
  } catch (const DbError& e) {
    EXPECT_NE(e.sqlite_message().find("CHECK constraint failed"), std::string::npos) << e.sqlite_message();
  }
  auto lines = log_lines(capture);
  // The list must not be empty before its last line is read; the assertion ends the test first if
  // it is.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[tessara_lib::db::migrations][ERROR] [Migration] v14 failed: CHECK constraint failed", 0),
            0u)
      << lines.back();
  EXPECT_FALSE(capture.contains("Applying v15"));
  // Version 13 remains the highest recorded, so the next opening starts with version 14 again.
  EXPECT_EQ(schema_versions(*conn).back(), 13);
  EXPECT_FALSE(conn->in_transaction());
  // The half-built table is gone and the old task still has its old type name, so the creation of
  // the table and the conversion of rows were undone together.
  EXPECT_FALSE(object_names(*conn, "table").count("task_queue_new"));
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM task_queue WHERE task_type = 'extractmetadata'"), 1);
}

TEST_F(LibrarySchemaTest, CoverRebuildKeepsEveryRowAndFreesTheCoverFromLegacyImages) {
  auto conn = connect();
  // The schema as it stood before the rebuild, with collections, members, covers and a deleted
  // highest collection id.
  conn->exec(library_schema_sql());
  // Stops one short of the end, so version 22 alone is left for the initialisation further down.
  // The base schema has to be created first, because the migrations change tables that it
  // provides.
  run_migrations(*conn, library_migrations().first(21));
  conn->exec(R"sql(
INSERT INTO images (id, filename, file_hash) VALUES (5, 'a.png', 'h5');
INSERT INTO collections (id, name, description, media_type, cover_image_id, item_count, created_at, updated_at)
VALUES (1, 'one', 'd', 'image', 5, 2, '2024-01-01 00:00:00', '2024-02-01T00:00:00+00:00'),
       (2, 'two', NULL, NULL, NULL, 1, '2024-01-02 00:00:00', NULL),
       (9, 'gone', NULL, NULL, NULL, 0, '2024-01-03 00:00:00', NULL);
DELETE FROM collections WHERE id = 9;
INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order, added_at)
VALUES (1, 5, NULL, NULL, 1, 'x'), (1, 7, 3, 'primary', 2, 'y'), (2, 8, 4, 'u-1', 0, 'z');
)sql");
  // Renders a query as one string per row, with a bar after each value, so that two states of a
  // table can be compared as a whole. Values are read as text, which is why the queries cast their
  // numbers; NULL is written out as a word.
  auto dump = [&](const std::string& sql) {
    std::vector<std::string> rows;
    auto st = conn->prepare(sql);
    while (st.step()) {
      std::string row;
      for (int c = 0; c < st.column_count(); ++c)
        row += (st.is_null(c) ? std::string("NULL") : st.get<std::string>(c)) + "|";
      rows.push_back(row);
    }
    return rows;
  };
  const std::string collections_sql =
      "SELECT CAST(id AS TEXT), name, description, media_type, CAST(cover_image_id AS TEXT), CAST(item_count AS "
      "TEXT), created_at, updated_at FROM collections ORDER BY id";
  const std::string items_sql =
      "SELECT CAST(id AS TEXT), CAST(collection_id AS TEXT), CAST(image_id AS TEXT), CAST(directory_id AS TEXT), "
      "library_id, CAST(sort_order AS TEXT), added_at FROM collection_items ORDER BY id";
  // Taken before the rebuild. Ids, time stamps and NULLs are part of the comparison, so a copy
  // that renumbers rows or fills in defaults would be noticed.
  const auto collections_before = dump(collections_sql);
  const auto items_before = dump(items_sql);

  core::log::Capture capture;
  init_library_schema(*conn);
  EXPECT_EQ(applied_versions(capture), std::set<int>({22}));
  EXPECT_EQ(dump(collections_sql), collections_before);
  EXPECT_EQ(dump(items_sql), items_before);
  // An empty result means that no row refers to a missing parent, which matters because the
  // collection items point to the table that was replaced.
  EXPECT_TRUE(dump("PRAGMA foreign_key_check").empty());
  // Foreign keys must be enforced again after the rebuild; the deletion of a collection further
  // down relies on it to remove the members.
  EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(object_names(*conn, "table").count("collections_rebuilt"));
  // The highest id ever given out was 9, although that row is deleted and the largest remaining id
  // is 2. The counter must move to the new table, or old ids would be handed out again.
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = 'collections'"), 9);

  // A directory item's id is a valid cover, and the legacy images table no longer clears covers.
  EXPECT_NO_THROW(conn->execute("UPDATE collections SET cover_image_id = 4242 WHERE id = 2"));
  conn->exec("DELETE FROM images WHERE id = 5");
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT cover_image_id FROM collections WHERE id = 1"), 5);
  // Members still belong to their collection.
  conn->exec("DELETE FROM collections WHERE id = 1");
  // Collection 1 had two members and collection 2 has one, so the cascade leaves a single row.
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM collection_items"), 1);
  // Continues from the kept counter: 9 + 1 = 10. Without it the id would follow from the remaining
  // rows and be 3.
  EXPECT_EQ(conn->query_one<std::int64_t>("INSERT INTO collections (name) VALUES ('n') RETURNING id"), 10);
}

TEST_F(LibrarySchemaTest, RebuildLeavingADanglingReferenceIsRolledBack) {
  auto conn = connect();
  conn->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (p INTEGER REFERENCES parent(id));"
             "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1);");
  // The parent table comes back empty while the child row still refers to parent 1. Both
  // statements are valid SQL, so the damage only shows when the references are checked afterwards.
  const std::array<Migration, 1> list{{{"Drop the parent", "DROP TABLE parent; CREATE TABLE parent (id INTEGER PRIMARY KEY);", true}}};
  core::log::Capture capture;
  try {
    run_migrations(*conn, list);
    FAIL() << "the foreign key check should refuse the migration";
  } catch (const DbError& e) {
    EXPECT_NE(e.sqlite_message().find("foreign key check failed"), std::string::npos) << e.sqlite_message();
  }
  EXPECT_FALSE(conn->in_transaction());
  // A refused migration must not be recorded as done, or it would be passed over at the next run.
  EXPECT_TRUE(schema_versions(*conn).empty());
  // The single parent row is back, so the DROP TABLE was undone too.
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM parent"), 1);
  EXPECT_EQ(conn->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
}

TEST_F(LibrarySchemaTest, DatabaseFromBeforeFileExtensionsGetsTheColumnFilled) {
  auto conn = connect();
  conn->exec(R"sql(
CREATE TABLE schema_version (version INTEGER PRIMARY KEY);
INSERT INTO schema_version VALUES (1), (2), (3), (4);
CREATE TABLE image_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT, image_id INTEGER NOT NULL, original_path TEXT NOT NULL UNIQUE,
    file_exists INTEGER NOT NULL DEFAULT 1, file_status TEXT NOT NULL DEFAULT 'available',
    last_verified_at TEXT, watch_directory_id INTEGER, created_at TEXT NOT NULL DEFAULT (datetime('now')));
)sql");
  // Pairs a stored path with the extension the migration should derive from it; an empty optional
  // means that the column stays NULL.
  struct Case {
    const char* path;
    std::optional<std::string> extension;
  };
  // Endings are matched without regard to case and stored in lower case, so B.PNG gives png. Only
  // known media types count, which leaves o.txt without a value. The match is on the very end of
  // the path including its dot, so neither p.png.bak nor the bare name png qualifies.
  const std::vector<Case> cases = {
      {"/p/a.png", "png"},    {"/p/B.PNG", "png"},    {"/p/c.jpg", "jpg"},   {"/p/d.JPEG", "jpeg"},
      {"/p/e.gif", "gif"},    {"/p/f.webp", "webp"},  {"/p/g.bmp", "bmp"},   {"/p/h.tiff", "tiff"},
      {"/p/i.TIF", "tif"},    {"/p/j.webm", "webm"},  {"/p/k.mp4", "mp4"},   {"/p/l.mov", "mov"},
      {"/p/m.avi", "avi"},    {"/p/n.Mkv", "mkv"},    {"/p/o.txt", std::nullopt},
      {"/p/p.png.bak", std::nullopt},                 {"/p/png", std::nullopt},
  };
  // The rows are stored before the migration runs, since it is the filling of existing rows that
  // is tested.
  for (const auto& c : cases) conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (1, ?1)", c.path);

  core::log::Capture capture;
  init_library_schema(*conn);
  EXPECT_TRUE(applied_versions(capture).count(5));
  // The index exists here, unlike on a fresh database, because version 5 could add its column and
  // go on to its remaining statements.
  EXPECT_TRUE(user_indexes(*conn).count("idx_image_files_file_extension"));
  for (const auto& c : cases)
    EXPECT_EQ(conn->query_one<std::optional<std::string>>("SELECT file_extension FROM image_files WHERE original_path = ?1",
                                                          c.path),
              c.extension)
        << c.path;
}

// ---- directory databases -------------------------------------------------------------------------

TEST(DirectorySchema, FreshDatabaseAppliesOneFiveSixAndSkipsTwoToFour) {
  TempDir dir;
  auto pool = DbPool::open(dir / "3.db", directory_pool_config());
  auto conn = pool.get();
  core::log::Capture capture;
  init_directory_schema(*conn);

  EXPECT_EQ(schema_versions(*conn), std::vector<std::int64_t>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(applied_versions(capture), std::set<int>({1, 5, 6}));
  EXPECT_EQ(skipped_versions(capture), std::set<int>({2, 3, 4}));
  EXPECT_TRUE(capture.contains("[Migration] Applying v1: Add index on image_files.file_status for directory DB"));
  EXPECT_TRUE(capture.contains("[Migration] v4 skipped (already applied): duplicate column name: curation_discarded_at"));
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(directory_schema_sql().rfind("-- Images in this directory", 0), 0u);

  // There is no tags table here: image_tags holds tag numbers whose tags live in the library
  // database.
  EXPECT_EQ(object_names(*conn, "table"), Names({"images", "image_files", "image_tags", "schema_version", "sqlite_sequence"}));
  EXPECT_EQ(user_indexes(*conn),
            Names({"idx_images_file_hash", "idx_images_perceptual_hash", "idx_images_rating", "idx_images_is_favorite",
                   "idx_images_import_source", "idx_images_min_detected_age", "idx_images_max_detected_age",
                   "idx_images_file_created_at", "idx_images_file_modified_at", "idx_image_files_image_id",
                   "idx_image_files_original_path", "idx_image_files_file_status",
                   "idx_image_files_curation_discarded_at", "idx_image_tags_tag_id"}));
  EXPECT_EQ(column_names(*conn, "image_files"),
            Strings({"id", "image_id", "original_path", "file_extension", "file_exists", "file_status",
                     "curation_original_path", "curation_discarded_at", "last_verified_at", "created_at"}));
  EXPECT_EQ(column_names(*conn, "images").size(), 30u);
}

TEST(DirectorySchema, OpeningAddsTheListIndexesOutsideTheVersionedSchema) {
  TempDir dir;
  auto dbs = new_directory_dbs(dir.path());
  // The pool handle is a temporary that is gone after this statement; the checked-out connection
  // keeps the pool alive.
  auto conn = directory_db_pool(dbs, 3).get();
  auto indexes = user_indexes(*conn);
  EXPECT_TRUE(indexes.contains("idx_images_list_date"));
  EXPECT_TRUE(indexes.contains("idx_images_list_filename"));
  // Still six versions although two more indexes exist, so opening adds them without recording a
  // migration.
  EXPECT_EQ(schema_versions(*conn), std::vector<std::int64_t>({1, 2, 3, 4, 5, 6}));
  // The list's newest and file-name orders are walked through them instead of sorted.
  for (const char* order : {"COALESCE(i.file_modified_at, i.created_at) DESC, i.id DESC",
                            "LOWER(i.original_filename) ASC, i.id ASC"}) {
    auto st = conn->prepare(std::string("EXPLAIN QUERY PLAN SELECT i.id FROM images i ORDER BY ") + order);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step. A sort appears
    // there as the use of a temporary B-tree, so the absence of that phrase shows that the index
    // supplies the order.
    std::string plan;
    while (st.step()) plan += st.get<std::string>(3) + "\n";
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

TEST(DirectorySchema, RowsBehaveAsTheCatalogueNeeds) {
  TempDir dir;
  auto pool = DbPool::open(dir / "3.db", directory_pool_config());
  auto conn = pool.get();
  init_directory_schema(*conn);
  conn->exec("INSERT INTO images (filename, file_hash) VALUES ('0123456789abcdef.png', '0123456789abcdef')");
  // One image may have several files, as with identical copies in different places; it is the path
  // that has to be unique.
  conn->exec("INSERT INTO image_files (image_id, original_path) VALUES (1, '/m/a.png'), (1, '/m/b.png')");
  conn->exec("INSERT INTO image_tags (image_id, tag_id) VALUES (1, 999)");  // a tag of library.db: no key here
  EXPECT_EQ(conn->query_one<std::string>("SELECT rating FROM images"), "pg");
  EXPECT_EQ(conn->query_one<std::string>("SELECT file_status FROM image_files WHERE id = 1"), "available");
  try {
    conn->exec("INSERT INTO image_files (image_id, original_path) VALUES (1, '/m/a.png')");
    FAIL();
  } catch (const DbError& e) {
    // The whole text is compared, table and column included, so a renamed column or a different
    // constraint on the path would be noticed.
    EXPECT_EQ(e.sqlite_message(), "UNIQUE constraint failed: image_files.original_path");
  }
  // The file name differs and only the hash repeats, so it is the hash that makes the row a
  // duplicate.
  EXPECT_THROW(conn->exec("INSERT INTO images (filename, file_hash) VALUES ('x', '0123456789abcdef')"), DbError);
  EXPECT_THROW(conn->exec("UPDATE image_files SET file_status = 'gone'"), DbError);
  // Both files and the tag link disappear with the image through cascading deletes, which work
  // only while foreign keys are switched on for the connection.
  conn->exec("DELETE FROM images WHERE id = 1");
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files"), 0);
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_tags"), 0);
}

}  // namespace
}  // namespace tessara::db
