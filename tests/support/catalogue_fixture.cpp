/*
 * Puts rows and a small thumbnail file straight into a library, and reads rows back for checks.
 * Images with their files and tags live in a database chosen by directory id, while watch rows go
 * through the library's own pool. Nothing is kept between calls.
 */
#include "support/catalogue_fixture.h"

#include <algorithm>

#include "db/directory_db.h"
#include "support/test_env.h"

namespace tessara::testing {

std::int64_t add_catalogue_item(const db::LibraryContext& library, std::int64_t directory_id, const CatalogueItem& item) {
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  auto conn = pool.get();
  // The image is named after its first file, so "/a/b.png" gives "b.png".
  const std::string name =
      item.files.empty() ? std::string("x.png") : std::filesystem::path(item.files.front().path).filename().string();
  conn->execute("INSERT INTO images (filename, file_hash, is_favorite) VALUES (?1, ?2, ?3)", name, item.file_hash,
                item.favorite ? 1 : 0);
  // Read before the next insert on this connection, which would change it; the file and tag rows
  // refer to it.
  const std::int64_t id = conn->last_insert_rowid();
  for (const CatalogueFile& f : item.files) {
    conn->execute(
        "INSERT INTO image_files (image_id, original_path, file_status, curation_discarded_at) VALUES (?1, ?2, ?3, ?4)",
        id, f.path, f.status, f.curation_discarded_at);
  }
  for (std::int64_t tag : item.tag_ids)
    conn->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2)", id, tag);
  return id;
}

void add_watch_row(const db::LibraryContext& library, std::int64_t directory_id, const std::filesystem::path& folder,
                   bool recursive) {
  library.pool.get()->execute("INSERT INTO watch_directories (id, path, name, recursive) VALUES (?1, ?2, 'd', ?3)",
                              directory_id, folder.string(), recursive ? 1 : 0);
}

std::filesystem::path add_thumbnail(const db::LibraryContext& library, const std::string& file_hash) {
  // Only the first 16 characters of the hash name the file; a shorter hash is used whole.
  const auto p = library.root / "thumbnails" / (file_hash.substr(0, 16) + ".webp");
  std::filesystem::create_directories(p.parent_path());
  write_file(p, "RIFF-webp");
  return p;
}

std::vector<std::string> file_paths(const db::LibraryContext& library, std::int64_t directory_id) {
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  auto conn = pool.get();
  auto st = conn->prepare("SELECT original_path FROM image_files ORDER BY original_path");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.get<std::string>(0));
  return out;
}

std::int64_t count_rows(const db::LibraryContext& library, std::int64_t directory_id, const std::string& table) {
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  // SQL parameters cannot stand for a table name, so it is joined into the text and must be a
  // valid identifier.
  return pool.get()->query_one<std::int64_t>("SELECT COUNT(*) FROM " + table);
}

}  // namespace tessara::testing
