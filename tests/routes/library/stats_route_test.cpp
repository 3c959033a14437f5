#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "db/sqlite.h"
#include "library_server.h"

namespace tessara::routes::library::testing {
namespace {

namespace fs = std::filesystem;

// Creates <id>.db with its schema, then fills it on a connection of its own that may break the
// rating check (the empty rating text is counted as "unrated").
void make_directory_db(DirectoryServer& s, std::int64_t id, const std::string& sql) {
  db::directory_db_pool(s.primary().directory_dbs, id).get();
  auto conn = db::Connection::open(db::directory_db_path(s.primary().directory_dbs.directories(), id));
  conn.exec("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;");
  conn.exec(sql);
}

std::string images(std::int64_t first, const std::string& rating, int n, int favorite = 0) {
  std::string sql;
  for (int i = 0; i < n; ++i) {
    const std::int64_t id = first + i;
    sql += "INSERT INTO images (id, filename, file_hash, rating, is_favorite) VALUES (" + std::to_string(id) +
           ", 'f" + std::to_string(id) + "', 'h" + std::to_string(id) + "', '" + rating + "', " +
           std::to_string(i < favorite ? 1 : 0) + ");";
  }
  return sql;
}

TEST(LibraryStatsRoute, EmptyLibraryAnswersTheLibraryDbFigures) {
  auto s = library_server();
  s->exec(s->primary(), "INSERT INTO tags (name) VALUES ('a'), ('b')");
  s->exec(s->primary(),
          "INSERT INTO task_queue (task_type, payload, status) VALUES ('tag', '{}', 'pending'), "
          "('tag', '{}', 'processing'), ('tag', '{}', 'processing'), ('tag', '{}', 'failed')");
  Reply r = s->get("/api/library/stats");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"by_rating":{},"favorites":0,"missing_files":0,"queue":{"pending":1,"processing":2},)"
            R"("total_images":0,"total_tags":2,"watch_directories":0})");
  EXPECT_EQ(s->get("/api/library/untagged").body, R"({"untagged_count":0})");
}

TEST(LibraryStatsRoute, SumsEveryDirectoryDatabaseAndPassesOverOthers) {
  auto s = library_server();
  // The same library with a short wait for a directory database that cannot be opened.
  db::OpenLibraryOptions short_waits;
  short_waits.directory_pool.checkout_timeout = std::chrono::milliseconds(200);
  s->state().libraries = std::make_shared<db::LibraryRegistry>(
      db::open_library(s->primary().root, std::string(db::kPrimaryLibraryName), short_waits));
  // A watched directory with a database, and 42.db that no watched row names.
  const std::int64_t watched = s->add(s->make_folder("watched"));
  s->exec(s->primary(), "DELETE FROM task_queue");
  make_directory_db(*s, watched,
                    images(1, "pg", 3, 1) + images(4, "x", 1) +
                        "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (1, 1, 1), (2, 1, 0);"
                        "INSERT INTO image_files (image_id, original_path, file_status) VALUES "
                        "(1, '/a', 'missing'), (1, '/b', 'missing'), (2, '/c', 'drive_offline'), (3, '/d', 'unknown');");
  make_directory_db(*s, 42, images(1, "pg", 2, 2) + images(3, "", 1) +
                                "INSERT INTO image_tags (image_id, tag_id) VALUES (2, 7), (2, 8);"
                                "INSERT INTO image_files (image_id, original_path, file_status) VALUES (1, '/e', 'missing');");
  const fs::path dirs = s->primary().directory_dbs.directories();
  // Names that are not directory databases, though they hold images.
  fs::copy_file(dirs / "42.db", dirs / "notes.db");
  fs::copy_file(dirs / "42.db", dirs / "42.db.bak");
  // A database that cannot be opened: not SQLite at all.
  std::ofstream(dirs / "7.db") << std::string(8192, 'z');

  Reply r = s->get("/api/library/stats");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"by_rating":{"pg":5,"unrated":1,"x":1},"favorites":3,"missing_files":3,)"
            R"("queue":{"pending":0,"processing":0},"total_images":7,"total_tags":0,"watch_directories":1})");
  // Untagged: 2 of 4 in the watched directory (manual and automatic tags both count), 2 of 3 in 42.db.
  EXPECT_EQ(s->get("/api/library/untagged").body, R"({"untagged_count":4})");
}

}  // namespace
}  // namespace tessara::routes::library::testing
