#pragma once
// What a transcode needs to know before ffmpeg starts, and the exact ffmpeg argument list of one
// transcode attempt. Pure apart from the tool lookup and one log line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessara::services {

inline constexpr const char* kTranscodeLogTarget = "tessara_lib::services::transcode";

// Chosen by the caller of a start (a quality preset, or cast play's fixed settings).
struct TranscodeOptions {
  std::optional<std::string> resolution;  // a label of resolution_size; others keep the source size
  std::optional<std::string> bitrate;     // passed to ffmpeg unchanged ("5M"); none: constant quality 23
  bool apple_remux = false;               // copy the streams into fragmented-MP4 HLS tagged "hvc1"
};

// What the probes learned of a source; the defaults stand for what they could not learn.
struct MediaProbe {
  double duration = 0;  // seconds
  double fps = 30;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool has_audio = true;
};

// The NVIDIA paths this machine's ffmpeg can use; a failed test leaves its value false.
struct HwCaps {
  bool nvenc = false;
  bool cuda_hwaccel = false;
  bool scale_cuda = false;
  bool full_gpu() const { return nvenc && cuda_hwaccel; }
};

// The target size of a resolution label, matched exactly ("4K" is not "4k").
std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution_size(std::string_view label);

// The whole argument list, the ffmpeg program first. `gain_db` below -0.5 lowers the audio.
std::vector<std::string> build_ffmpeg_args(const std::filesystem::path& input, const std::filesystem::path& output_dir,
                                           double start_position, const TranscodeOptions& options, bool force_cfr,
                                           const MediaProbe& probe, std::optional<std::uint32_t> interpolate_fps,
                                           std::optional<double> gain_db, const HwCaps& caps);

}  // namespace tessara::services
