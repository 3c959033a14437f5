#pragma once
// The complete_directory_imports task: finishes what a fast import left out for one directory.
// A thumbnail pass on several threads makes every missing thumbnail; a hashing pass on the job's
// own thread fills missing perceptual hashes (copied from another directory database of the
// library when one knows the same content) and the dimensions and durations of videos; then age
// detection is queued when the directory asks for it. Progress goes out as task_progress events.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/sync.h"
#include "db/library.h"
#include "services/media/media_tools.h"
#include "services/tasks/task_bodies.h"
#include "services/media/thumbnails.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

inline constexpr std::string_view kTaskQueueWorkersEnv = "TESSARA_TASK_QUEUE_WORKERS";
inline constexpr std::size_t kMaxThumbnailThreads = 8;

// Threads of the thumbnail pass: the variable's value when it parses as an unsigned decimal
// ("+" allowed), else the logical processors (4 when the system reports none); clamped to 1..8.
std::size_t thumbnail_thread_count(std::optional<std::string_view> env_value, std::size_t logical_processors);
// The same from the process environment and the machine.
std::size_t thumbnail_thread_count();

struct CompletionOptions {
  // Replaces the thread-count rule.
  std::optional<std::size_t> threads;
  VideoThumbnailOptions video_thumbnails;
  std::chrono::milliseconds probe_timeout = kFfprobeTimeout;
  // Called on a thumbnail thread after each image with its processed number (tests cancel here).
  std::function<void(std::uint64_t processed)> after_thumbnail;
};

struct CompletionSummary {
  std::uint64_t thumbnails = 0;
  std::uint64_t perceptual_hashes = 0;
  std::uint64_t video_probes = 0;
  bool cancelled = false;
};

// Blocking. A cancelled job returns normally (with `cancelled` set) after the pass that noticed it.
// Throws AppError: the directory database's own failure, "Connection pool error: {}",
// "Database error: {}", and what queue_age_detection_tasks throws; a thumbnail thread that fails
// makes the job throw once every thread has ended. A directory removed meanwhile ends the job at
// its next item without an error (one info line).
CompletionSummary complete_directory_imports(const core::AppState& state, const db::LibraryContext& library,
                                             std::int64_t directory_id, const core::CancellationToken& token,
                                             const CompletionOptions& options = {});

// Blocking. Queues an age_detect task (priority 10) for each of the directory's images that has no
// age-detection result, when the directory has auto_age_detect set; returns how many were added.
std::int64_t queue_age_detection_tasks(const core::AppState& state, const db::LibraryContext& library,
                                       std::int64_t directory_id);

// The task body as the dispatcher calls it.
void complete_directory_imports_task_body(const AppStatePtr& state, const db::LibraryHandle& library,
                                          std::int64_t directory_id, core::CancellationToken token);

}  // namespace tessara::services
