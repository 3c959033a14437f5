#pragma once
// Whether a Chromecast can play a file as it is: an MP4/MOV container with broadly supported
// H.264 video (8-bit 4:2:0, level 4.1 at most, up to 1080p at 30 fps or 720p at 60 fps) and AAC,
// MP3 or no audio. Anything else is transcoded before casting.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::services {

// The arguments of the two ffprobe runs (the file last).
std::vector<std::string> cast_video_probe_args(const std::filesystem::path& file);
std::vector<std::string> cast_audio_probe_args(const std::filesystem::path& file);

// The reason the video probe's JSON report fails the test, or nullopt when it passes.
std::optional<std::string> cast_video_failure(std::string_view probe_json);
// The reason the audio probe's output ("aac\n", empty for no audio) fails the test.
std::optional<std::string> cast_audio_failure(std::string_view probe_output);

// Runs both probes (each killed after `probe_timeout`) and answers the first failing rule's
// reason, or nullopt when the file plays directly. Blocking: run it on the blocking pool.
std::optional<std::string> cast_direct_play_failure(const std::filesystem::path& file,
                                                    std::chrono::milliseconds probe_timeout);

}  // namespace tessara::services
