/*
 * Turns one source video into a complete set of stills, or leaves no set behind. A generation
 * claims the target folder in a process-wide set guarded by a mutex, then tries the candidates in
 * order until one succeeds. For each it probes the duration, has ffmpeg write into a staging
 * folder, checks the frames and the source's hash, writes the marker and renames the folder into
 * place. Lookups share no memory with this: they judge completeness from the files on disk alone,
 * which is why the marker and frames must be in place before the rename.
 */
#include "services/media/video_preview.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include <unistd.h>

#include "services/media/file_identity.h"
#include "services/media/video_probe.h"

namespace tessara::services {

namespace fs = std::filesystem;

namespace {

// A hash shorter than 16 characters is used whole, since substr clips the length. Content checks
// still use the full hash.
std::string_view preview_key(std::string_view file_hash) { return file_hash.substr(0, 16); }

fs::path frame_path(const fs::path& folder, int frame) { return folder / fmt::format("frame_{}.webp", frame); }

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool video_preview_is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Removes the frames but keeps the folder, so a second ffmpeg run can write into it.
void remove_frames(const fs::path& folder) {
  for (int i = 0; i < kPreviewFrameCount; ++i) {
    std::error_code ec;
    fs::remove(frame_path(folder, i), ec);
  }
}

// ".{key}-{pid}-{ns since the epoch}" in the previews folder.
fs::path staging_dir(const fs::path& library_root, std::string_view key) {
  // The process id and time keep staging names of different processes and attempts apart. The
  // folder sits beside the final one, so the later rename stays within the previews folder.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return previews_dir(library_root) / fmt::format(".{}-{}-{}", key, ::getpid(), ns < 0 ? 0 : ns);
}

bool write_marker(const fs::path& folder) {
  std::ofstream out(folder / kPreviewMarkerName, std::ios::binary | std::ios::trunc);
  out.write(kPreviewMarkerContent.data(), static_cast<std::streamsize>(kPreviewMarkerContent.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // returned below.
  out.close();
  return static_cast<bool>(out);
}

// Preview folders being generated in this process; at most one generation runs per folder.
std::mutex g_in_progress_mu;
std::set<std::string> g_in_progress;

// Holds a folder's claim for the object's lifetime, so every way out of a generation releases it.
class InProgress {
 public:
  explicit InProgress(std::string folder) : folder_(std::move(folder)) {
    std::lock_guard lock(g_in_progress_mu);
    // insert reports false in `second` when the folder is already listed, which means another
    // object owns the claim.
    claimed_ = g_in_progress.insert(folder_).second;
  }
  ~InProgress() {
    // An object that lost the race must not erase the entry, or it would release the owner's
    // claim.
    if (!claimed_) return;
    std::lock_guard lock(g_in_progress_mu);
    g_in_progress.erase(folder_);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::string folder_;
  bool claimed_ = false;
};

// NotStarted is kept apart from Failed because only a run that started and failed is worth
// repeating without hardware decoding.
enum class RunOutcome { NotStarted, Failed, Succeeded };

RunOutcome run_ffmpeg(const std::vector<std::string>& args, const PreviewOptions& options) {
  try {
    platform::ProcessResult r = options.run_ffmpeg ? options.run_ffmpeg(args, options.ffmpeg_timeout)
                                                   : run_media_tool("ffmpeg", args, options.ffmpeg_timeout);
    return r.success() ? RunOutcome::Succeeded : RunOutcome::Failed;
  } catch (const platform::SpawnError&) {
    return RunOutcome::NotStarted;
  }
}

// Writes the eight frames of one source into `staging`; true when ffmpeg ran to a clean exit.
bool render_frames(const std::string& source, double duration, const fs::path& staging,
                   const PreviewOptions& options) {
  // An override holding an empty list still counts as set: it turns hardware decoding off, and
  // with it the retry below.
  const std::vector<std::string>& hwaccel = options.hwaccel ? *options.hwaccel : preview_hwaccel_args();
  RunOutcome outcome = run_ffmpeg(preview_frames_args(hwaccel, source, duration, staging), options);
  if (outcome == RunOutcome::Failed && !hwaccel.empty()) {
    // Builds list decoders like cuda whether or not the machine has the hardware; decode in
    // software before giving up on this source.
    remove_frames(staging);
    outcome = run_ffmpeg(preview_frames_args({}, source, duration, staging), options);
  }
  if (outcome != RunOutcome::Succeeded) {
    remove_frames(staging);
    return false;
  }
  return true;
}

// True when the preview folder is complete after this source.
bool generate_from(const std::string& source, std::string_view file_hash, const fs::path& library_root,
                   const fs::path& final_dir, const PreviewOptions& options) {
  // Staging uses the short key, while the checks below take the full hash.
  const fs::path staging = staging_dir(library_root, preview_key(file_hash));
  remove_tree(staging);
  // The steps sit in a lambda so that each early `return false` reaches the one cleanup after it.
  auto made = [&]() -> bool {
    if (!ffmpeg_available()) return false;
    std::error_code ec;
    fs::create_directories(staging, ec);
    const auto info = probe_video_info(source, options.probe_timeout);
    if (!info || info->duration <= 0.1) return false;
    if (!render_frames(source, info->duration, staging, options)) return false;
    // A clean exit doesn't prove that each output got a frame, so all eight files are checked.
    for (int i = 0; i < kPreviewFrameCount; ++i)
      if (!video_preview_is_regular(frame_path(staging, i))) return false;
    // The source is hashed again after rendering, because it may have been replaced while ffmpeg
    // was reading it.
    if (!file_hash_matches(source, std::string(file_hash))) return false;
    if (!write_marker(staging)) return false;
    // A directory can't be renamed over a non-empty one, so an incomplete older folder has to go
    // first.
    remove_tree(final_dir);
    fs::rename(staging, final_dir, ec);
    if (ec) return false;
    // The result is judged by the same test that lookups use.
    return !cached_preview_frames(library_root, file_hash).empty();
  }();
  // After a successful rename the staging path no longer exists, so this only has something to
  // delete when an earlier step failed.
  if (!made) remove_tree(staging);
  return made;
}

}  // namespace

fs::path previews_dir(const fs::path& library_root) { return library_root / "previews"; }

fs::path preview_dir(const fs::path& library_root, std::string_view file_hash) {
  return previews_dir(library_root) / std::string(preview_key(file_hash));
}

// Frames run from 5% to 83.75% of the length, keeping clear of both ends: for 100 s, frame 0 is at
// 5 s, frame 1 at 16.25 s and frame 7 at 83.75 s.
double preview_frame_time(double duration, int frame) { return duration * (0.05 + 0.1125 * frame); }

// All or nothing: one missing frame gives an empty list, so callers can use empty() as the test
// for an incomplete folder.
std::vector<fs::path> cached_preview_frames(const fs::path& library_root, std::string_view file_hash) {
  const fs::path folder = preview_dir(library_root, file_hash);
  if (!video_preview_is_regular(folder / kPreviewMarkerName)) return {};
  std::vector<fs::path> frames;
  for (int i = 0; i < kPreviewFrameCount; ++i) {
    frames.push_back(frame_path(folder, i));
    if (!video_preview_is_regular(frames.back())) return {};
  }
  return frames;
}

const std::vector<std::string>& preview_hwaccel_args() {
  // The static is initialised once, even with concurrent callers, and an empty answer is kept for
  // the life of the process too.
  static const std::vector<std::string> args = []() -> std::vector<std::string> {
    if (!ffmpeg_available()) return {};
    platform::ProcessResult r;
    try {
      r = run_media_tool("ffmpeg", {"-hwaccels"}, kFfprobeTimeout);
    } catch (const platform::SpawnError&) {
      return {};
    }
    if (r.stdout_text.find("cuda") == std::string::npos) return {};
    return {"-hwaccel", "cuda"};
  }();
  return args;
}

std::vector<std::string> preview_frames_args(const std::vector<std::string>& hwaccel, const std::string& source,
                                             double duration, const fs::path& staging) {
  std::vector<std::string> args{"-y", "-skip_frame", "nokey"};
  args.insert(args.end(), hwaccel.begin(), hwaccel.end());
  // The source is opened eight times, as inputs 0 to 7, each with its own seek. Placed before -i,
  // -ss seeks in the input instead of decoding and discarding everything up to that time.
  for (int i = 0; i < kPreviewFrameCount; ++i) {
    args.push_back("-ss");
    args.push_back(fmt::format("{:.3f}", preview_frame_time(duration, i)));
    args.push_back("-i");
    args.push_back(source);
  }
  // Output i maps the video of input i, so frame_3.webp of a 100 s video shows 38.750 s. A height
  // of -1 keeps the aspect ratio.
  for (int i = 0; i < kPreviewFrameCount; ++i) {
    args.insert(args.end(), {"-map", fmt::format("{}:v", i), "-frames:v", "1", "-vf",
                             fmt::format("scale={}:-1", kPreviewFrameWidth), "-c:v", "libwebp", "-quality",
                             std::to_string(kPreviewFrameQuality), frame_path(staging, i).string()});
  }
  return args;
}

void generate_video_preview_frames(const std::vector<std::string>& candidates, std::string_view file_hash,
                                   const fs::path& library_root, const PreviewOptions& options) {
  const fs::path final_dir = preview_dir(library_root, file_hash);
  InProgress claim(final_dir.string());
  if (!claim.claimed()) return;
  for (const std::string& source : candidates) {
    if (!video_preview_is_regular(source) || !file_hash_matches(source, std::string(file_hash))) continue;
    // Tested while holding the claim, and only once a candidate has proved to hold the content; a
    // complete set ends the work.
    if (!cached_preview_frames(library_root, file_hash).empty()) return;
    if (generate_from(source, file_hash, library_root, final_dir, options)) return;
  }
}

void remove_video_previews(const fs::path& library_root, std::string_view file_hash) {
  const fs::path folder = preview_dir(library_root, file_hash);
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  // A folder that doesn't exist also ends here.
  if (ec) return;
  fs::remove_all(folder, ec);
}

}  // namespace tessara::services
