#pragma once
// The tag task: one image's predictions from the running auto-tagger sidecar, checked and stored
// as the image's automatic tags. Every failure fails the task (so the queue retries it); a video
// is the only success without tags.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "db/library.h"
#include "services/tagging/tag_persistence.h"
#include "services/tasks/task_bodies.h"

namespace tessara::services {

inline constexpr std::chrono::seconds kAutoTaggerTimeout{60};

// The sidecar's `tags` array checked entry by entry: names trimmed, lower-cased and with "_" for
// blanks; confidence a finite number from 0 to 1; category one of the five names exactly (absent
// or not text: "general"). Duplicates keep the strictly higher confidence, the earlier on a tie.
// Ordered by name. Throws AppError at the first bad entry.
std::vector<AutoTagPrediction> parse_auto_tagger_tags(const core::Json& tags);

// Blocking. The first stored path of the image that is available, not discarded and readable as a
// file, in file-row order. Throws not found "No available file for image {} in directory {}".
std::string find_available_file_path(const db::LibraryContext& library, std::int64_t directory_id,
                                     std::int64_t image_id);

// The task body; `timeout` bounds the whole request.
boost::asio::awaitable<void> tag_image(AppStatePtr state, db::LibraryHandle library, std::int64_t directory_id,
                                       std::int64_t image_id,
                                       std::chrono::milliseconds timeout = kAutoTaggerTimeout);

}  // namespace tessara::services
