/*
 * Checks a caller's content hash against the one stored for an item, and gathers the item's file
 * name and the paths of its usable files. resolve_preview_sources reads the name and paths only
 * once check_preview_version has accepted the hash.
 */
#include "services/media/preview_sources.h"

#include <array>

#include "core/app_error.h"
#include "db/sqlite.h"
#include "services/library/item_locator.h"
#include "services/media/media_kinds.h"

namespace tessara::services {

PreviewVersion check_preview_version(const db::LibraryRegistry& registry, std::string_view library_id,
                                     std::int64_t directory_id, std::int64_t image_id, std::string_view file_hash) {
  const db::LibraryHandle library = db::require_library(registry, library_id);
  std::string stored = fetch_image_file_hash(*library, directory_id, image_id);
  if (stored != file_hash) throw core::AppError::not_found("Preview version is no longer current");
  // The result holds its own values, so it stays valid after the library handle is released on
  // return.
  return {std::move(stored), library->root, library->uuid};
}

PreviewSources resolve_preview_sources(const db::LibraryRegistry& registry, std::string_view library_id,
                                       std::int64_t directory_id, std::int64_t image_id, std::string_view file_hash) {
  PreviewSources out;
  out.version = check_preview_version(registry, library_id, directory_id, image_id, file_hash);
  // Looked up a second time because the check returns values, not its handle; a library gone in
  // between throws here.
  const db::LibraryHandle library = db::require_library(registry, library_id);
  db::DbPool pool = open_directory_pool(*library, directory_id);
  auto conn = pool.get();
  out.filename = conn->query_one<std::string>("SELECT filename FROM images WHERE id = ?1", image_id);
  // No matching row leaves `candidates` empty without an error, so the caller must be ready for
  // that.
  auto st = conn->prepare_cached(
      "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 "
      "AND curation_discarded_at IS NULL ORDER BY id");
  st.bind(1, image_id);
  while (st.step()) out.candidates.push_back(st.get<std::string>(0));
  return out;
}

bool is_preview_video_name(std::string_view filename) {
  const auto found = path_extension(filename);
  if (!found) return false;
  std::string ext(*found);
  // Only A to Z are changed: "MP4" becomes "mp4", and other bytes stay as they are.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 5> kVideo{"mp4", "mov", "avi", "mkv", "webm"};
  for (auto v : kVideo)
    if (v == ext) return true;
  return false;
}

}  // namespace tessara::services
