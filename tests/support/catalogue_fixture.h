#pragma once
// Catalogue rows written straight into a library's databases, for tests that need a directory's
// images, files, tags and thumbnails without running an import. Header-only: only the suites that
// link the database layer include it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/directory_db.h"
#include "db/library.h"
#include "support/test_env.h"

namespace tessara::testing {

struct CatalogueFile {
  std::string path;
  std::optional<std::string> curation_discarded_at = std::nullopt;
  std::string status = "available";
};

struct CatalogueItem {
  std::string file_hash;  // 16 hex digits
  std::vector<CatalogueFile> files;
  bool favorite = false;
  std::vector<std::int64_t> tag_ids = {};
};

// An images row with its image_files and image_tags rows in the directory's database (created
// when absent); returns the image id.
inline std::int64_t add_catalogue_item(const db::LibraryContext& library, std::int64_t directory_id,
                                      const CatalogueItem& item) {
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  auto conn = pool.get();
  const std::string name =
      item.files.empty() ? std::string("x.png") : std::filesystem::path(item.files.front().path).filename().string();
  conn->execute("INSERT INTO images (filename, file_hash, is_favorite) VALUES (?1, ?2, ?3)", name, item.file_hash,
                item.favorite ? 1 : 0);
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

// A watch_directories row with that id and folder.
inline void add_watch_row(const db::LibraryContext& library, std::int64_t directory_id, const std::filesystem::path& folder,
                   bool recursive = true) {
  library.pool.get()->execute("INSERT INTO watch_directories (id, path, name, recursive) VALUES (?1, ?2, 'd', ?3)",
                              directory_id, folder.string(), recursive ? 1 : 0);
}

// <root>/thumbnails/<hash>.webp with a few bytes.
inline std::filesystem::path add_thumbnail(const db::LibraryContext& library, const std::string& file_hash) {
  const auto p = library.root / "thumbnails" / (file_hash.substr(0, 16) + ".webp");
  std::filesystem::create_directories(p.parent_path());
  write_file(p, "RIFF-webp");
  return p;
}

// The original_path of every image_files row, sorted.
inline std::vector<std::string> file_paths(const db::LibraryContext& library, std::int64_t directory_id) {
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  auto conn = pool.get();
  auto st = conn->prepare("SELECT original_path FROM image_files ORDER BY original_path");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.get<std::string>(0));
  return out;
}

// COUNT(*) of a table of the directory's database.
inline std::int64_t count_rows(const db::LibraryContext& library, std::int64_t directory_id, const std::string& table) {
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  return pool.get()->query_one<std::int64_t>("SELECT COUNT(*) FROM " + table);
}

}  // namespace tessara::testing
