#pragma once
// The HLS transcoding service as the shared state and the exit see it: the stopping flag, the
// shutdown signal, the generation counter and the lock the exit holds while it stops every
// transcode. The sessions themselves (ffmpeg children and their output folders) come with the
// streaming service; until then no session can exist, so stopping all of them has nothing to do.
#include <cstdint>
#include <mutex>

#include "core/async_locks.h"

namespace tessara::services {

inline constexpr const char* kShutdownInProgressText = "Application shutdown is in progress";

class TranscodeService {
 public:
  TranscodeService() = default;
  TranscodeService(const TranscodeService&) = delete;
  TranscodeService& operator=(const TranscodeService&) = delete;

  bool is_stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  void set_stopping() {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Throws AppError::service_unavailable("Application shutdown is in progress") while stopping.
  void ensure_accepting() const;

  core::WatchValue<bool>& shutdown_signal() { return shutdown_; }
  core::AsyncRwLock& lock() { return rw_; }
  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

  // Moves the generation on and stops every running session; never fails. When it returns no
  // transcode process of the service is left running.
  void stop_all_transcodes();

 private:
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  core::WatchValue<bool> shutdown_{false};
  core::AsyncRwLock rw_;
};

}  // namespace tessara::services
