#pragma once
// The ffprobe and ffmpeg runs that prepare a transcode: the source's size, rate, length and audio,
// the loudness of its first 15 seconds, and which hardware paths ffmpeg can use. None of them
// fails: what cannot be learned keeps its default. Every run has a time limit, so a stuck tool
// never holds a thread or a transcode start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/media/media_tools.h"
#include "services/streaming/transcode_args.h"

namespace tessara::services {

// The loudness measurement decodes up to 15 s of audio; it is killed after this long.
inline constexpr std::chrono::milliseconds kAudioPeakTimeout{120'000};

struct ProbeLimits {
  std::chrono::milliseconds ffprobe = kFfprobeTimeout;
  std::chrono::milliseconds audio_peak = kAudioPeakTimeout;
};

// Asked while a probe runs; true kills the running tool and ends the probe with what it has.
using ProbeCancel = std::function<bool()>;

// Up to three ffprobe runs: the first video stream, the container duration when the stream had
// none, and whether an audio stream exists. Blocking.
MediaProbe probe_media_blocking(const std::filesystem::path& input, const ProbeLimits& limits = {},
                                const ProbeCancel& cancelled = {});

// The attenuation (-12 to 0 dB) that brings the peak of the first 15 s to -2 dB; none when it
// cannot be measured. Blocking.
std::optional<double> measure_audio_peak_blocking(const std::filesystem::path& input, const ProbeLimits& limits = {},
                                                  const ProbeCancel& cancelled = {});

// The video-stream line of ffprobe ("width,height,..." trimmed) applied to `probe`.
void apply_video_stream_line(MediaProbe& probe, std::string_view line);
// The gain that ffmpeg's volumedetect report on standard error asks for.
std::optional<double> gain_from_volumedetect(std::string_view stderr_text);

// Whether ffmpeg runs `args` (after the program) to exit code 0 within `rounds` checks
// `interval` apart (5 s by default). Blocking.
bool run_ffmpeg_check(const std::vector<std::string>& args, int rounds = 50,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// The NVENC test, and the CUDA test when NVENC passed. Blocking; logs the result.
HwCaps probe_hw_caps();
// Starts the process-wide capability probe in the background (once); returns at once.
void start_hw_caps_probe();
// The process-wide capabilities; the first callers wait for the one probe. Blocking.
HwCaps hw_caps();

}  // namespace tessara::services
