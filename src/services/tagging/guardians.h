#pragma once
// The tag and age guardians: endless loops, started with the task queue, that queue tag and
// age_detect tasks for images lacking results while the matching add-on runs. Each cycle runs one
// sweep over every library on the blocking pool and then sleeps; the workers do the work.
//
// The tag sweep walks each auto-tagged directory's untagged images by id, at most 50 file rows
// per directory and sweep, resuming after the last id of the previous sweep and starting over
// from the lowest id after a portion of fewer than 50 rows, so every image is reached in turn.
// Videos are left out in SQL (by their file extension) and again by their path.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "services/library/file_tracker.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

struct GuardianTimings {
  std::chrono::milliseconds tag_wait{std::chrono::seconds(300)};
  std::chrono::milliseconds age_first_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds age_wait{std::chrono::seconds(300)};
};

// File rows the tag sweep reads per directory and sweep.
inline constexpr std::int64_t kTagSweepPortion = 50;

// (library uuid, directory id) -> the last image id the previous sweep reached there.
using TagSweepCursors = std::map<std::pair<std::string, std::int64_t>, std::int64_t>;

boost::asio::awaitable<void> tag_guardian(std::shared_ptr<core::AppState> state,
                                          std::shared_ptr<std::atomic<bool>> running, GuardianTimings timings = {});
boost::asio::awaitable<void> age_guardian(std::shared_ptr<core::AppState> state,
                                          std::shared_ptr<std::atomic<bool>> running, GuardianTimings timings = {});

// Blocking. The number of tag tasks newly queued (duplicates of waiting tasks do not count).
// A directory whose drive is offline (see path_or_ancestor_exists) is passed over.
// Throws AppError ("Connection pool error: {}", "Database error: {}").
std::uint32_t tag_guardian_sweep(const core::AppState& state, TagSweepCursors& cursors,
                                 const MountRoots& mounts = {});
// Blocking. Queues age detection for every enabled directory with auto_age_detect set.
void age_guardian_sweep(const core::AppState& state);

}  // namespace tessara::services
