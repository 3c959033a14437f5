#pragma once
// What planning hands to the per-file steps: one group per tag file, holding the media items that
// share its stem.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessara::services::tag_files {

// One media item of a group.
struct MediaTarget {
  std::string library_id;  // as selected ("primary" stays "primary")
  // The canonical media path once it passed validation, else the stored path; invalid UTF-8 as U+FFFD.
  std::string media_path;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  // The canonical registered directory; the tag file must lie beneath it.
  std::filesystem::path directory_root;
};

// One tag file and the media items that share its stem.
struct StemGroup {
  // The derived path (media path with the extension txt), never a canonical form.
  std::filesystem::path sidecar_path;
  std::vector<MediaTarget> targets;  // candidate order
  std::vector<std::string> errors;   // candidate order; empty when every target is sound
};

}  // namespace tessara::services::tag_files
