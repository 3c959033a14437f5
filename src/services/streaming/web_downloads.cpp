/*
 * Polls and kills download processes and keeps the list the exit works through; closed_ and that
 * list change under one lock, so a process is caught either by the exit's copy or by its own track
 * call.
 */
#include "services/streaming/web_downloads.h"

#include <algorithm>

namespace tessara::services {

const char* web_download_status_text(WebDownloadStatus status) {
  switch (status) {
    case WebDownloadStatus::Downloading: return "downloading";
    case WebDownloadStatus::Ready: return "ready";
    case WebDownloadStatus::Failed: return "failed";
  }
  return "failed";
}

std::optional<platform::ExitStatus> WebDownloadProcess::try_exit() {
  std::lock_guard lock(mu_);
  // The first status is kept, because a child can be reaped only once.
  if (!status_) status_ = child_.try_wait();
  return status_;
}

void WebDownloadProcess::kill_group() {
  std::lock_guard lock(mu_);
  // After reaping, the system may reuse the group id.
  if (!status_ && !child_.reaped()) child_.kill_group();
}

void WebDownloads::track(const std::shared_ptr<WebDownloadProcess>& process) {
  bool closed = false;
  {
    std::lock_guard lock(running_mu_);
    closed = closed_;
    running_.push_back(process);
  }
  if (closed) process->kill_group();
}

void WebDownloads::untrack(const std::shared_ptr<WebDownloadProcess>& process) {
  std::lock_guard lock(running_mu_);
  std::erase(running_, process);
}

void WebDownloads::kill_running_downloads() {
  std::vector<std::shared_ptr<WebDownloadProcess>> all;
  {
    std::lock_guard lock(running_mu_);
    closed_ = true;
    all = running_;
  }
  // Signals go out from a copy, without holding running_mu_.
  for (auto& p : all) p->kill_group();
}

}  // namespace tessara::services
