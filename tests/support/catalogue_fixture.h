#pragma once
// Catalogue rows written straight into a library's databases, for tests that need a directory's
// images, files, tags and thumbnails without running an import.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/library.h"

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
std::int64_t add_catalogue_item(const db::LibraryContext& library, std::int64_t directory_id, const CatalogueItem& item);

// A watch_directories row with that id and folder.
void add_watch_row(const db::LibraryContext& library, std::int64_t directory_id, const std::filesystem::path& folder,
                   bool recursive = true);

// <root>/thumbnails/<hash>.webp with a few bytes.
std::filesystem::path add_thumbnail(const db::LibraryContext& library, const std::string& file_hash);

// The original_path of every image_files row, sorted.
std::vector<std::string> file_paths(const db::LibraryContext& library, std::int64_t directory_id);
// COUNT(*) of a table of the directory's database.
std::int64_t count_rows(const db::LibraryContext& library, std::int64_t directory_id, const std::string& table);

}  // namespace tessara::testing
