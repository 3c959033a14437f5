#include "services/streaming/transcode_service.h"

#include "core/app_error.h"

namespace tessara::services {

void TranscodeService::ensure_accepting() const {
  if (is_stopping()) throw core::AppError::service_unavailable(kShutdownInProgressText);
}

void TranscodeService::stop_all_transcodes() {
  std::lock_guard lock(mu_);
  ++generation_;
  // kill_all_transcode_sessions goes here once sessions exist; there are none to stop yet.
}

}  // namespace tessara::services

