#pragma once
// Collections and tags over the real listener: a primary library with directory databases filled
// row by row, a mounted library, and injected LAN and public callers.
#include <cstdint>
#include <memory>
#include <string>

#include "core/json.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "routes/directories/directory_server.h"

namespace tessara::routes::collections::testing {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;

inline constexpr const char* kLanCaller = "192.168.1.20";
inline constexpr const char* kPublicCaller = "203.0.113.9";

// Creates <id>.db of the library with its schema, then runs `sql` on it.
inline void fill_directory_db(const db::LibraryContext& library, std::int64_t id, const std::string& sql) {
  db::directory_db_pool(library.directory_dbs, id).get()->exec(sql);
}

struct ItemRow {
  std::int64_t id = 0;
  std::string extension = "png";
  std::string status = "available";
  bool discarded = false;
  std::string rating = "pg";
};

// An images row with one file row: hash "h{id}", name "f{id}.{ext}" in /m/d.
inline std::string item_sql(const ItemRow& r) {
  const std::string id = std::to_string(r.id);
  return "INSERT INTO images (id, filename, file_hash, width, height, file_size, rating, view_count) VALUES (" + id +
         ", 'f" + id + "." + r.extension + "', 'h" + id + "', 640, 480, 1000, '" + r.rating + "', 2);" +
         "INSERT INTO image_files (image_id, original_path, file_extension, file_status, curation_discarded_at) "
         "VALUES (" + id + ", '/m/d/f" + id + "." + r.extension + "', '" + r.extension + "', '" + r.status + "', " +
         (r.discarded ? "'2024-01-01'" : "NULL") + ");";
}

// A watch_directories row of the library with its visibility flags.
inline void watch_row(DirectoryServer& s, const db::LibraryContext& library, std::int64_t id, int lan, int pub,
                      int family_safe) {
  s.exec(library, "INSERT INTO watch_directories (id, path, lan_visible, public_access, family_safe) VALUES (" +
                      std::to_string(id) + ", '/m/" + std::to_string(id) + "', " + std::to_string(lan) + ", " +
                      std::to_string(pub) + ", " + std::to_string(family_safe) + ")");
}

}  // namespace tessara::routes::collections::testing
