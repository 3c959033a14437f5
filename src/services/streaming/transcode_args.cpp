/*
 * Turns a source's probe results and the caller's options into the argument list for one ffmpeg
 * run that writes HLS files into the output folder. build_ffmpeg_args first splits off the remux
 * case, which copies the streams and ignores the encoding settings. Otherwise it settles the seek,
 * the frame rate and the GPU or CPU path, then appends arguments in the order ffmpeg needs:
 * options before -i apply to the input, those after it to the output. No state is kept between
 * calls, so a retry is a second call with other HwCaps.
 */
#include "services/streaming/transcode_args.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "services/media/media_tools.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {

namespace {

std::string in_folder(const std::filesystem::path& dir, const char* name) {
  return from_utf8_lossy((dir / name).string());
}

std::string three_decimals(double v) { return fmt::format("{:.3f}", v); }

// Twice the source rate, so a key frame can fall on every 2-second segment boundary.
std::uint32_t keyframe_interval(double fps) {
  // Written as a negation so that NaN lands here too; 60 is the result for 30 fps.
  if (!(fps > 0)) return 60;
  // Rounds down, so the interval does not exceed two seconds of frames: 29.97 fps gives 59.94 and
  // so 59.
  double g = std::trunc(fps * 2);
  // Casting a double that does not fit the integer type is undefined, so huge or infinite rates
  // stop at the maximum.
  if (g >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(g);
}

// Keeps the seek between 0 and one second before the end: for a 100 s source a start of 250
// becomes 99, and for a 0.5 s source it becomes 0. With an unknown duration just negative starts
// are corrected. The hevc_mp4toannexb filter accepts HEVC alone, so the caller must choose this
// path for HEVC video. The question mark in 0:a:0? lets a source without audio pass.
void add_remux_args(std::vector<std::string>& args, const std::filesystem::path& input,
                    const std::filesystem::path& out, double start, const MediaProbe& probe) {
  double seek = probe.duration > 0 ? std::min(std::max(probe.duration - 1, 0.0), std::max(start, 0.0))
                                   : std::max(start, 0.0);
  if (seek > 0) args.insert(args.end(), {"-ss", three_decimals(seek)});
  args.insert(args.end(), {"-i", input.string(), "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy", "-bsf:v",
                           "hevc_mp4toannexb", "-tag:v", "hvc1", "-avoid_negative_ts", "make_zero", "-f", "hls",
                           "-hls_segment_type", "fmp4", "-hls_time", "2", "-hls_list_size", "0", "-hls_flags",
                           "append_list+independent_segments", "-hls_fmp4_init_filename", "init.mp4",
                           "-hls_segment_filename", in_folder(out, "segment_%d.m4s"), in_folder(out, "playlist.m3u8")});
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution_size(std::string_view label) {
  static constexpr struct {
    std::string_view label;
    std::uint32_t width, height;
  } kTable[] = {{"480p", 854, 480},     {"720p", 1280, 720},   {"1080p", 1920, 1080},
                {"1440p", 2560, 1440}, {"2160p", 3840, 2160}, {"4k", 3840, 2160}};
  // Both 2160p and 4k give 3840x2160. A label not in the table gives no size, which
  // build_ffmpeg_args treats as keeping the source size.
  for (const auto& row : kTable)
    if (row.label == label) return std::pair{row.width, row.height};
  return std::nullopt;
}

std::vector<std::string> build_ffmpeg_args(const std::filesystem::path& input, const std::filesystem::path& output_dir,
                                           double start_position, const TranscodeOptions& options, bool force_cfr,
                                           const MediaProbe& probe, std::optional<std::uint32_t> interpolate_fps,
                                           std::optional<double> gain_db, const HwCaps& caps) {
  std::vector<std::string> args{resolve_tool_path("ffmpeg").string(), "-y"};
  // Copied streams cannot be filtered or re-encoded, so resolution, bitrate, frame rate, gain and
  // caps have no effect here.
  if (options.apple_remux) {
    add_remux_args(args, input, output_dir, start_position, probe);
    return args;
  }

  // A start at or past the end still shows the last second.
  double start = probe.duration > 0 && start_position >= probe.duration ? std::max(probe.duration - 1, 0.0)
                                                                        : start_position;
  // A fast seek on the input to 2 s before the target, then an exact one after decoding.
  double input_seek = start > 2 ? start - 2 : 0;
  // The two seeks add up to the start: 100 gives 98 on the input and 2 on the output, while 1.5
  // gives no input seek and 1.5 on the output.
  double output_seek = std::min(2.0, start);
  // The margin of 1 skips pointless work on nearly equal rates: 60 over a 59.94 fps source is not
  // interpolated, 60 over 30 is.
  bool interpolate = interpolate_fps && static_cast<double>(*interpolate_fps) > probe.fps + 1;
  // Interpolation runs only on the CPU, so it rules out GPU decoding and scaling.
  bool full_gpu = caps.nvenc && caps.cuda_hwaccel && caps.scale_cuda &&
                  (!interpolate_fps || !(static_cast<double>(*interpolate_fps) > probe.fps + 1));
  // The rate frames have after the filters, used for -r below; the key frame interval stays tied
  // to the source rate.
  double rate = interpolate ? static_cast<double>(*interpolate_fps) : probe.fps;
  std::string gop = std::to_string(keyframe_interval(probe.fps));
  std::optional<std::uint32_t> width;
  if (options.resolution)
    if (auto size = resolution_size(*options.resolution)) width = size->first;

  if (input_seek > 0) args.insert(args.end(), {"-ss", three_decimals(input_seek)});
  // Has to come before -i to act on the decoder. Frames then stay in GPU memory, so the filter
  // must be scale_cuda; the CPU filters cannot read them.
  if (full_gpu) args.insert(args.end(), {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"});
  args.insert(args.end(), {"-i", input.string()});
  if (output_seek > 0) args.insert(args.end(), {"-ss", three_decimals(output_seek)});

  std::string filters;
  if (full_gpu) {
    // A height of -2 keeps the aspect ratio and an even number of lines. Without a target width
    // both sides are rounded down to even, 853 to 852.
    filters = width ? fmt::format("scale_cuda={}:-2", *width) : "scale_cuda=trunc(iw/2)*2:trunc(ih/2)*2";
  } else {
    // Scaling comes before interpolation, so the new frames are computed at the target size.
    if (width) filters += fmt::format("scale={}:-2:flags=lanczos,", *width);
    if (interpolate)
      filters += fmt::format("minterpolate=fps={}:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1,", *interpolate_fps);
    // yuv420p halves the colour planes in both directions, so odd sides are padded up to even, 853
    // to 854.
    filters += "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
  }
  args.insert(args.end(), {"-vf", filters});
  if (force_cfr && rate > 0) args.insert(args.end(), {"-r", fmt::format("{}", rate), "-fps_mode", "cfr"});
  // Forces key frames at 0, 2, 4 s and so on, matching -hls_time 2, since segments can be cut at
  // key frames alone.
  args.insert(args.end(), {"-force_key_frames", "expr:gte(t,n_forced*2)"});
  if (caps.nvenc)
    args.insert(args.end(), {"-c:v", "h264_nvenc", "-preset", "p1", "-g", gop, "-keyint_min", gop});
  else
    args.insert(args.end(),
                {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", gop, "-keyint_min", gop});
  if (options.bitrate)
    args.insert(args.end(), {"-b:v", *options.bitrate});
  else
    args.insert(args.end(), {"-crf", "23"});
  if (probe.has_audio)
    args.insert(args.end(), {"-c:a", "aac", "-ar", "48000", "-ac", "2", "-b:a", "192k"});
  else
    args.push_back("-an");
  // Lowers the volume but does not raise it: -3.25 becomes volume=-3.25dB, while -0.5 and above
  // leave the audio as it is.
  if (probe.has_audio && gain_db && *gain_db < -0.5) {
    args.insert(args.end(), {"-af", fmt::format("volume={}dB", *gain_db)});
    core::log::info(kTranscodeLogTarget, "[Transcode] Audio peak attenuation: {:+.1f} dB", *gain_db);
  }
  // A list size of 0 keeps every segment in the playlist. The file names must match those
  // start_hls_transcode waits for.
  args.insert(args.end(), {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_flags", "append_list",
                           "-hls_segment_filename", in_folder(output_dir, "segment_%d.ts"),
                           in_folder(output_dir, "playlist.m3u8")});
  return args;
}

}  // namespace tessara::services
