#pragma once
// Web-video downloads by id, kept by the web-video playback routes, and the yt-dlp processes still
// running for them, which the exit kills with their process groups.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrent_map.h"
#include "platform/process.h"

namespace tessara::services {

enum class WebDownloadStatus { Downloading, Ready, Failed };
const char* web_download_status_text(WebDownloadStatus status);

// One download's state, in memory only. Each change is made under the record's own lock.
struct WebDownload {
  struct Fields {
    std::string url;      // as the client sent it
    std::string quality;  // as sent, "720p" when none was
    std::optional<std::string> filename;
    std::optional<std::string> error;
    double progress = 0;
    WebDownloadStatus status = WebDownloadStatus::Downloading;
  };

  explicit WebDownload(Fields initial) : fields_(std::move(initial)) {}
  void change(const std::function<void(Fields&)>& f) {
    std::lock_guard lock(mu_);
    f(fields_);
  }
  Fields read() const {
    std::lock_guard lock(mu_);
    return fields_;
  }

 private:
  mutable std::mutex mu_;
  Fields fields_;
};

// A started yt-dlp, shared by its download task (which reaps it) and the exit (which kills it).
class WebDownloadProcess {
 public:
  explicit WebDownloadProcess(platform::Child child) : child_(std::move(child)) {}
  pid_t pid() const { return child_.pid(); }
  platform::UniqueFd exit_descriptor() const { return child_.exit_descriptor(); }
  // The status once the child has ended (reaping it); none while it runs.
  std::optional<platform::ExitStatus> try_exit();
  // SIGKILL to the whole group while the child is unreaped, so the group id is still its own.
  void kill_group();

 private:
  std::mutex mu_;
  platform::Child child_;
  std::optional<platform::ExitStatus> status_;
};

class WebDownloads : public core::ConcurrentMap<std::string, std::shared_ptr<WebDownload>> {
 public:
  // Keeps the process for the exit; after the exit began it is killed at once.
  void track(const std::shared_ptr<WebDownloadProcess>& process);
  void untrack(const std::shared_ptr<WebDownloadProcess>& process);
  // The exit's part: every download still running loses its process group, and so do later ones.
  void kill_running_downloads();

 private:
  std::mutex running_mu_;
  std::vector<std::shared_ptr<WebDownloadProcess>> running_;
  bool closed_ = false;
};

}  // namespace tessara::services
