/*
 * Runs ffmpeg as a child process that writes HLS files into a private temp folder, and returns a
 * stream address once the first segment can be played. A start drops the earlier sessions, probes
 * the source, then tries one or two argument lists until one is ready, and files its session in
 * sessions_. start_lock_ lets one start run at a time; lifecycle_lock_ guards the moments when
 * sessions are dropped or added. Between its long steps a start compares its number with
 * generation_, so a stop issued meanwhile ends it. A session owns its process and folder, and its
 * stop() removes both.
 */
#include "services/streaming/transcode_service.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/sync.h"
#include "platform/process_tree.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStderrTailLimit = 8192;
constexpr std::size_t kStderrChunk = 4096;

// The last bytes ffmpeg wrote to its error output, shared with the task that reads them.
struct StderrTail {
  std::mutex mu;
  std::string bytes;
  std::atomic<bool> finished{false};
  core::Notifier done;
};

// Runs detached from the start that launched it and holds its own reference to the tail, so it can
// go on reading after that start has returned. Reading on also keeps ffmpeg from blocking on a
// full pipe.
asio::awaitable<void> read_stderr_tail(asio::posix::stream_descriptor pipe, std::shared_ptr<StderrTail> tail) {
  std::vector<char> buf(kStderrChunk);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Handled before the error check, so bytes delivered together with an error are kept.
    if (n > 0) {
      std::lock_guard lock(tail->mu);
      tail->bytes.append(buf.data(), n);
      // Cuts from the front: 8000 bytes plus a chunk of 4096 make 12096, so the oldest 3904 go.
      if (tail->bytes.size() > kStderrTailLimit) tail->bytes.erase(0, tail->bytes.size() - kStderrTailLimit);
    }
    if (ec) break;
  }
  // The flag is set before the notification, so whoever is woken by it already sees finished as
  // true.
  tail->finished.store(true);
  tail->done.notify_all();
}

std::string tail_text(StderrTail& tail) {
  std::lock_guard lock(tail.mu);
  // The cut at the front may fall inside a UTF-8 character, so the bytes are decoded leniently
  // before trimming.
  return std::string(trim_unicode(from_utf8_lossy(tail.bytes)));
}

// Creates `dir` private to this user, or accepts it when it already is our own real folder (an
// earlier attempt of the same start made it). Anything else at that name is refused.
void make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  // Saved at once, because the lstat below may overwrite errno and the message needs the error of
  // mkdir.
  int err = errno;
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this name fails S_ISDIR even when it points
  // to a folder of ours.
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return;
  throw TranscodeStartError("Failed to create temp dir: " + core::os_error_text(err));
}

fs::path temp_root(const TranscodeServiceOptions& options) {
  if (!options.temp_root.empty()) return options.temp_root;
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::uint64_t size_of(const fs::path& p, bool& exists) {
  struct stat st {};
  // A failed stat is a normal answer here, as ffmpeg may not have written the file yet.
  exists = ::stat(p.c_str(), &st) == 0;
  return exists ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// ffmpeg writes the end tag when it finishes a playlist. A file that cannot be read yields an
// empty text and counts as incomplete.
bool playlist_is_complete(const fs::path& playlist) {
  std::ifstream in(playlist, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find("#EXT-X-ENDLIST") != std::string::npos;
}

// Joined without quoting, for the log line; the process itself is started from the separate
// arguments.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Sets the flag when the start's frame goes, so a blocking probe it was waiting for is killed.
struct AbandonFlag {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~AbandonFlag() { flag->store(true); }
};

enum class Readiness { Ready, Failed, Superseded };

}  // namespace

// output_dir is built from the member work_dir, as the parameter has been moved from by then. The
// class must therefore declare work_dir before output_dir.
TranscodeSession::TranscodeSession(std::string id, fs::path work, double dur, double start, std::uint32_t w,
                                   std::uint32_t h)
    : stream_id(std::move(id)),
      work_dir(std::move(work)),
      output_dir(work_dir / "hls"),
      duration(dur),
      start_position(start),
      width(w),
      height(h) {}

TranscodeSession::~TranscodeSession() { stop(); }

// Can be called repeatedly: the first call clears child_, and removing a folder that is gone does
// nothing. A start relies on this, stopping the session after a failed attempt and then giving it
// a new child.
void TranscodeSession::stop() {
  std::lock_guard lock(mu_);
  if (child_) {
    // Once a process is reaped the system may give its id to another one, so a reaped child must
    // not be signalled.
    if (!child_->reaped()) {
      platform::kill_process_tree(child_->pid());
      child_->kill_group();
      child_->wait();  // after SIGKILL this is prompt; the files are closed before the folder goes
    }
    child_.reset();
  }
  // Takes an error code instead of throwing, because the destructor runs this too.
  std::error_code ec;
  fs::remove_all(work_dir, ec);
}

void TranscodeSession::set_child(platform::Child child) {
  std::lock_guard lock(mu_);
  child_.emplace(std::move(child));
}

// An empty result means either that no child is set or that it is still running. The lock keeps
// this check from overlapping with a stop() that resets the child.
std::optional<platform::ExitStatus> TranscodeSession::try_exit() {
  std::lock_guard lock(mu_);
  if (!child_) return std::nullopt;
  return child_->try_wait();
}

TranscodeService::TranscodeService(TranscodeServiceOptions options) : options_(std::move(options)) {
  // The capability test runs in the background so start-up does not wait; the first start does.
  if (!options_.caps) start_hw_caps_probe();
}

TranscodeService::~TranscodeService() { kill_all_transcode_sessions(); }

void TranscodeService::kill_all_transcode_sessions() {
  // The snapshot holds references, so the map is emptied first and the slow stops run afterwards.
  // stop() is called outright instead of leaving it to the destructor, since another holder could
  // keep a session alive.
  auto all = sessions_.snapshot();
  sessions_.retain([](const std::string&, std::shared_ptr<TranscodeSession>&) { return false; });
  for (auto& [id, session] : all) session->stop();
}

void TranscodeService::stop_all_transcodes() {
  std::lock_guard lock(lifecycle_lock_);
  // Moves the counter past the number a running start holds in mine. That start has no entry in
  // sessions_ yet, so clearing the map alone would miss it.
  generation_.fetch_add(1);
  kill_all_transcode_sessions();
}

void TranscodeService::remove_transcode_session(const std::string& stream_id) {
  if (auto session = sessions_.remove(stream_id)) (*session)->stop();
}

// The flag goes up before start_lock_ is awaited: a running start sees it through its cancel
// callback and gives up its probe, and later starts are refused. Taking the lock first would mean
// waiting for that probe to run its course. Once the lock is held no start is under way, and the
// remaining sessions can be stopped.
asio::awaitable<void> TranscodeService::shutdown_transcodes() {
  shutting_down_.exchange(true);
  shutdown_signal_.send(true);
  auto guard = co_await start_lock_.lock();
  stop_all_transcodes();
}

std::optional<fs::path> TranscodeService::session_output_dir(const std::string& stream_id) const {
  auto session = sessions_.get(stream_id);
  if (!session) return std::nullopt;
  return (*session)->output_dir;
}

// Succeeds with a session already in sessions_, or throws TranscodeStartError for shutdown, a stop
// in between, or ffmpeg failing to deliver. Earlier sessions are stopped before the source is
// probed, so a failed start does not bring them back.
asio::awaitable<TranscodeStart> TranscodeService::start_hls_transcode(fs::path input, TranscodeOptions options,
                                                                      double start_position, bool force_cfr,
                                                                      std::optional<std::uint32_t> interpolate_fps) {
  auto start_guard = co_await start_lock_.lock();
  auto ex = co_await asio::this_coro::executor;

  std::uint64_t mine = 0;
  {
    auto begin = [this, &mine] {
      std::lock_guard lock(lifecycle_lock_);
      if (shutting_down_.load()) return false;
      // fetch_add returns the old value, hence the plus one: from 4 the counter goes to 5 and mine
      // is 5. A newer start waits at start_lock_ and cannot outdate this number, but
      // stop_all_transcodes can.
      mine = generation_.fetch_add(1) + 1;
      kill_all_transcode_sessions();
      return true;
    };
    // Runs on a blocking thread because stopping old sessions waits for processes and deletes
    // folders.
    bool accepted = co_await core::run_blocking(begin);
    if (!accepted) throw TranscodeStartError(kShutdownInProgressText);
  }

  const std::string stream_id = core::uuid_v4();
  AbandonFlag abandoned;
  // True on shutdown or once this coroutine's frame is destroyed; the flag is captured by shared
  // pointer, so it outlives abandoned.
  ProbeCancel cancelled = [this, flag = abandoned.flag] { return shutting_down_.load() || flag->load(); };

  auto probe_job = [&input, &cancelled, this] { return probe_media_blocking(input, options_.limits, cancelled); };
  MediaProbe probe = co_await core::run_blocking(probe_job);
  if (shutting_down_.load()) throw TranscodeStartError(kShutdownInProgressText);
  core::log::info(kTranscodeLogTarget, "[Transcode] Detected: {}x{}, {:.1f}s, {:.2f}fps, audio={}", probe.width,
                  probe.height, probe.duration, probe.fps, probe.has_audio);
  if (superseded(mine)) throw TranscodeStartError(kSupersededText);

  std::optional<double> gain;
  // The peak serves to lower the volume while encoding; a remux copies the audio unchanged, so
  // measuring it would be wasted time.
  if (probe.has_audio && !options.apple_remux) {
    auto gain_job = [&input, &cancelled, this] { return measure_audio_peak_blocking(input, options_.limits, cancelled); };
    gain = co_await core::run_blocking(gain_job);
    if (shutting_down_.load()) throw TranscodeStartError(kShutdownInProgressText);
  }
  if (superseded(mine)) throw TranscodeStartError(kSupersededText);

  const fs::path work_dir = temp_root(options_) / ("transcode_" + stream_id.substr(0, 8));
  const fs::path output_dir = work_dir / "hls";
  // From here every way out that is not success drops the session, which stops it.
  auto session = std::make_shared<TranscodeSession>(stream_id, work_dir, probe.duration, start_position, probe.width,
                                                    probe.height);
  make_private_dir(work_dir);
  make_private_dir(output_dir);

  HwCaps caps;
  if (options_.caps) {
    caps = *options_.caps;
  } else {
    auto caps_job = [] { return hw_caps(); };
    // The capability test may still be running, so the wait for it is moved off the coroutine's
    // thread.
    caps = co_await core::run_blocking(caps_job);
  }
  std::vector<std::vector<std::string>> attempts;
  attempts.push_back(build_ffmpeg_args(input, output_dir, start_position, options, force_cfr, probe, interpolate_fps,
                                       gain, caps));
  // With NVENC available a second list with empty HwCaps encodes on the CPU if the first attempt
  // fails. A remux does not depend on caps, so its second list would be identical.
  if (caps.nvenc && !options.apple_remux)
    attempts.push_back(build_ffmpeg_args(input, output_dir, start_position, options, force_cfr, probe,
                                         interpolate_fps, gain, HwCaps{}));

  const fs::path playlist = output_dir / "playlist.m3u8";
  const fs::path first_segment = output_dir / (options.apple_remux ? "segment_0.m4s" : "segment_0.ts");

  std::vector<std::string> errors;
  int waits = 0;
  bool ready = false;
  for (std::size_t i = 0; i < attempts.size() && !ready; ++i) {
    if (superseded(mine)) {
      session->stop();
      throw TranscodeStartError(kSupersededText);
    }
    // stop() after a failed attempt deleted both folders, so they are made anew; on the first pass
    // the existing ones are accepted.
    make_private_dir(work_dir);
    make_private_dir(output_dir);
    const auto& args = attempts[i];
    core::log::info(kTranscodeLogTarget, "[Transcode {}] Starting FFmpeg: {}", stream_id, join_args(args));

    platform::ProcessOptions po;
    po.argv = args;
    po.stdout_mode = platform::Stdio::Null;
    po.stderr_mode = platform::Stdio::Pipe;
    std::optional<platform::Child> child;
    try {
      child.emplace(platform::Child::spawn(po));
    } catch (const platform::SpawnError& e) {
      session->stop();
      throw TranscodeStartError(std::string("Failed to spawn FFmpeg: ") + e.what());
    }
    auto tail = std::make_shared<StderrTail>();
    // Must be taken before the child is moved into the session on the next line.
    platform::UniqueFd err_fd = child->take_stderr();
    // From here stop() and the session's destructor can end the process, whichever way this
    // function is left.
    session->set_child(std::move(*child));
    if (err_fd) {
      // release() hands the descriptor over to the stream, so it has one owner and is closed once.
      asio::posix::stream_descriptor pipe(ex, err_fd.release());
      asio::co_spawn(ex, read_stderr_tail(std::move(pipe), tail), asio::detached);
    } else {
      // Nothing will be read, so the wait for remaining error output below is skipped.
      tail->finished.store(true);
    }

    // Readiness: the playlist and a first segment past 1000 bytes, or ffmpeg done with a complete
    // playlist (a source so short that its only segment is small).
    std::string pending = "Timeout waiting for HLS playlist";
    // Starts as Failed, so an early exit of ffmpeg and a timeout can simply break out with their
    // text in pending.
    Readiness outcome = Readiness::Failed;
    asio::steady_timer timer(ex);
    for (int counter = 1;; ++counter) {
      if (superseded(mine)) {
        outcome = Readiness::Superseded;
        break;
      }
      bool have_playlist = false, have_segment = false;
      size_of(playlist, have_playlist);
      std::uint64_t segment_size = size_of(first_segment, have_segment);
      if (have_playlist && have_segment && segment_size > 1000) {
        outcome = Readiness::Ready;
        break;
      }
      if (auto status = session->try_exit()) {
        if (status->success() && have_playlist && playlist_is_complete(playlist)) {
          outcome = Readiness::Ready;
          break;
        }
        pending = "FFmpeg exited before HLS became ready (" + status->text() + ")";
        // The generation is read before finished is tested, so a notification arriving between the
        // test and the wait is not missed. The wait gives the reader up to stderr_grace to collect
        // ffmpeg's last words.
        std::uint64_t seen = tail->done.generation();
        if (!tail->finished.load()) co_await tail->done.wait_for(options_.stderr_grace, seen);
        break;
      }
      timer.expires_after(options_.poll_interval);
      co_await timer.async_wait(asio::use_awaitable);
      ++waits;
      // counter starts again for each attempt and sets its time limit, about readiness_checks
      // times poll_interval; waits runs on over both attempts for the log.
      if (counter >= options_.readiness_checks) break;
    }
    if (outcome == Readiness::Superseded) {
      session->stop();
      throw TranscodeStartError(kSupersededText);
    }
    if (outcome == Readiness::Ready) {
      ready = true;
      break;
    }
    std::string detail = tail_text(*tail);
    if (!detail.empty()) pending += ": " + detail;
    errors.push_back(std::move(pending));
    // Also deletes the files of this attempt. Left behind, they could pass for the next attempt's
    // output, and append_list would continue the old playlist.
    session->stop();
    if (i + 1 < attempts.size())
      core::log::warn(kTranscodeLogTarget, "[Transcode {}] Hardware startup failed; retrying software encoding",
                      stream_id);
  }
  if (!ready) {
    std::string text;
    for (const auto& e : errors) {
      // Two failures A and B read as "A", then "Software retry: B" on a new line.
      if (!text.empty()) text += "\nSoftware retry: ";
      text += e;
    }
    throw TranscodeStartError(text);
  }

  session->ready.store(true);
  core::log::info(kTranscodeLogTarget, "[Transcode {}] Ready after {:.1f}s", stream_id, waits * 0.1);
  std::string stream_url = "/api/settings/transcode/stream/" + stream_id + "/playlist.m3u8";

  {
    // Check and insert share the lock that stop_all_transcodes takes. Without it a stop could run
    // between the two and leave behind a session it had not seen.
    std::unique_lock lock(lifecycle_lock_);
    if (superseded(mine)) {
      // Released first, because stop() waits for the process and deletes files, which would hold
      // up other users of the lock.
      lock.unlock();
      session->stop();
      throw TranscodeStartError(kSupersededText);
    }
    sessions_.insert(stream_id, session);
  }
  co_return TranscodeStart{stream_id, std::move(stream_url), probe.duration, start_position, probe.width, probe.height};
}

}  // namespace tessara::services
