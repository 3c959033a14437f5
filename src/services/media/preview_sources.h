#pragma once
// What the preview-frame routes read of an item before they look at its frame folder: the stored
// content hash checked against the caller's, and for the list route the item's file name and the
// files a generation may read. Blocking.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/library.h"

namespace tessara::services {

struct PreviewVersion {
  std::string file_hash;              // the item's stored file_hash
  std::filesystem::path library_root;
  std::string library_uuid;
};

struct PreviewSources {
  PreviewVersion version;
  std::string filename;                 // the stored file name
  std::vector<std::string> candidates;  // present, not curation-discarded files, in id order
};

// NotFound "Library '{}' not found or not mounted", the errors of fetch_image_file_hash, and
// NotFound "Preview version is no longer current" when `file_hash` differs from the stored one.
PreviewVersion check_preview_version(const db::LibraryRegistry& registry, std::string_view library_id,
                                     std::int64_t directory_id, std::int64_t image_id, std::string_view file_hash);

// check_preview_version, then the file name and the candidates ("Database error: {}" when either
// cannot be read, a missing row included).
PreviewSources resolve_preview_sources(const db::LibraryRegistry& registry, std::string_view library_id,
                                       std::int64_t directory_id, std::int64_t image_id, std::string_view file_hash);

// Whether a stored file name is a video's: its extension, lower-cased, is mp4, mov, avi, mkv or webm.
bool is_preview_video_name(std::string_view filename);

}  // namespace tessara::services
