#pragma once
// The vocabulary of the task queue: task types, row states, the retry limit and the waits of the
// workers. Every wait is a field with its production default so tests can shorten it.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tessara::services {

inline constexpr std::string_view kTaskQueueLogTarget = "tessara_lib::services::task_queue";

// Task types, as the table's CHECK constraint lists them.
inline constexpr std::string_view kTaskTag = "tag";
inline constexpr std::string_view kTaskScanDirectory = "scan_directory";
inline constexpr std::string_view kTaskVerifyFiles = "verify_files";
inline constexpr std::string_view kTaskUpload = "upload";
inline constexpr std::string_view kTaskAgeDetect = "age_detect";
inline constexpr std::string_view kTaskExtractMetadata = "extract_metadata";
inline constexpr std::string_view kTaskCompleteDirectoryImports = "complete_directory_imports";

inline constexpr std::array<std::string_view, 7> kTaskTypes{
    kTaskTag,       kTaskScanDirectory,   kTaskVerifyFiles,           kTaskUpload,
    kTaskAgeDetect, kTaskExtractMetadata, kTaskCompleteDirectoryImports};

// Row states.
inline constexpr std::string_view kTaskPending = "pending";
inline constexpr std::string_view kTaskProcessing = "processing";
inline constexpr std::string_view kTaskCompleted = "completed";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskCancelled = "cancelled";

// A task that has failed this many runs is failed for good.
inline constexpr std::int64_t MAX_TASK_ATTEMPTS = 3;

// Seconds until the next run of a task that had failed `attempts_before` times before the run
// that just failed: 2^attempts_before (1 s after the first failure, 2 s after the second).
std::int64_t default_retry_delay_seconds(std::int64_t attempts_before);

struct TaskQueueTimings {
  // A paused worker looks at the flag again after this.
  std::chrono::milliseconds pause_poll{2000};
  // An idle worker claims again after this unless an enqueue wakes it first.
  std::chrono::milliseconds idle_wait{5000};
  // Pause after a failed claim or finish.
  std::chrono::milliseconds error_sleep{2000};
  // A finish that failed is tried again after this, doubling up to finish_retry_max, until the
  // row has left "processing".
  std::chrono::milliseconds finish_retry_first{2000};
  std::chrono::milliseconds finish_retry_max{60000};
  // The retry delay of a failed run, in whole seconds (written to the row by SQLite).
  std::function<std::int64_t(std::int64_t attempts_before)> retry_delay_seconds = default_retry_delay_seconds;
};

}  // namespace tessara::services
