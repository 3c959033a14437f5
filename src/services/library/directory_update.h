#pragma once
// Changing the stored settings of one watched directory, with the follow-up work some changes set
// off: a media kind switched on queues a scan, music switched off withdraws the directory's tracks.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/library.h"
#include "services/library/item_locator.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// The fields a request names; an absent field leaves its column unchanged.
struct DirectoryChanges {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<bool> recursive;
  std::optional<bool> auto_tag;
  std::optional<bool> auto_age_detect;
  std::optional<bool> public_access;
  std::optional<bool> show_images;
  std::optional<bool> show_videos;
  std::optional<bool> show_music;
  std::optional<bool> family_safe;
  std::optional<bool> lan_visible;
};

// Blocking. One UPDATE of the given columns, then: show_music given false withdraws the music
// (remove_directory_data); any show_* given true (also when it already was) queues a scan with the
// stored path and recursive flag, unless one is already waiting. Answers {"id","updated":true}.
// Throws bad request "No fields to update", the overlap refusal of directory_overlap_error (recursive
// given true for a flat folder around another watched folder; one `visible` refuses is not named), not found "Directory not found" (no row changed),
// "Connection pool error: {}", "Database error: {}", or the error of the follow-up work (the new
// settings stay).
core::Json apply_directory_update(const core::AppState& state, const db::LibraryContext& library,
                                  std::int64_t directory_id, const DirectoryChanges& changes,
                                  const DirectoryVisible& visible = {});

}  // namespace tessara::services
