#pragma once
// HLS transcoding: one ffmpeg child at a time turns a local file into a playlist and numbered
// segments in a private temporary folder, which the stream route serves while ffmpeg is still
// writing. Every start stops the sessions that exist, starts run one at a time, and a start that
// is overtaken (by a later start, a stop-all or the exit) gives up and leaves nothing behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async_locks.h"
#include "core/concurrent_map.h"
#include "platform/process.h"
#include "services/streaming/media_probes.h"
#include "services/streaming/transcode_args.h"

namespace tessara::services {

inline constexpr const char* kShutdownInProgressText = "Application shutdown is in progress";
inline constexpr const char* kSupersededText = "Transcode start was superseded";

// A start that failed; what() is the plain message callers wrap into their own error.
class TranscodeStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Waits and places the service depends on; tests shorten and redirect them.
struct TranscodeServiceOptions {
  // Injected capabilities; none: the process-wide probe, started when the service is built.
  std::optional<HwCaps> caps;
  // Where work folders go; empty: $TMPDIR, else /tmp.
  std::filesystem::path temp_root;
  std::chrono::milliseconds poll_interval{100};
  int readiness_checks = 200;
  // How long an attempt whose ffmpeg exited waits for the last of its error output.
  std::chrono::milliseconds stderr_grace{1000};
  ProbeLimits limits;
};

struct TranscodeStart {
  std::string stream_id;
  std::string stream_url;  // server-relative playlist URL
  double duration = 0;
  double start_position = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One running or finished transcode. It owns its ffmpeg: dropping it stops it.
class TranscodeSession {
 public:
  TranscodeSession(std::string stream_id, std::filesystem::path work_dir, double duration, double start_position,
                   std::uint32_t width, std::uint32_t height);
  ~TranscodeSession();
  TranscodeSession(const TranscodeSession&) = delete;
  TranscodeSession& operator=(const TranscodeSession&) = delete;

  // Kills ffmpeg with its process group, reaps it and deletes the work folder. Idempotent.
  void stop();
  void set_child(platform::Child child);
  // The exit status once ffmpeg has ended (reaped then); none while it runs or when there is none.
  std::optional<platform::ExitStatus> try_exit();

  const std::string stream_id;
  const std::filesystem::path work_dir;
  const std::filesystem::path output_dir;  // work_dir / "hls"
  const double duration;
  const double start_position;
  const std::uint32_t width, height;
  std::atomic<bool> ready{false};

 private:
  std::mutex mu_;
  std::optional<platform::Child> child_;
};

class TranscodeService {
 public:
  explicit TranscodeService(TranscodeServiceOptions options = {});
  ~TranscodeService();
  TranscodeService(const TranscodeService&) = delete;
  TranscodeService& operator=(const TranscodeService&) = delete;

  // Stops every session, then starts ffmpeg on `input` and returns once its stream is playable.
  // Throws TranscodeStartError with the failure text.
  boost::asio::awaitable<TranscodeStart> start_hls_transcode(std::filesystem::path input, TranscodeOptions options,
                                                             double start_position, bool force_cfr,
                                                             std::optional<std::uint32_t> interpolate_fps);
  // Stops and forgets every session and makes a start in progress give up. Blocks briefly.
  void stop_all_transcodes();
  // Stops and forgets one session; an unknown id does nothing.
  void remove_transcode_session(const std::string& stream_id);
  // The exit's part: after it no start can succeed and no session is left.
  boost::asio::awaitable<void> shutdown_transcodes();

  // The folder a session's files are served from; none when no such session exists.
  std::optional<std::filesystem::path> session_output_dir(const std::string& stream_id) const;
  std::size_t session_count() const { return sessions_.size(); }

  bool is_stopping() const { return shutting_down_.load(); }
  core::WatchValue<bool>& shutdown_signal() { return shutdown_signal_; }
  std::uint64_t generation() const { return generation_.load(); }
  const TranscodeServiceOptions& options() const { return options_; }

 private:
  bool superseded(std::uint64_t mine) const { return shutting_down_.load() || generation_.load() != mine; }
  void kill_all_transcode_sessions();

  TranscodeServiceOptions options_;
  core::ConcurrentMap<std::string, std::shared_ptr<TranscodeSession>> sessions_;
  core::WatchValue<bool> shutdown_signal_{false};
  std::atomic<std::uint64_t> generation_{0};
  core::AsyncMutex start_lock_;
  std::mutex lifecycle_lock_;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace tessara::services
