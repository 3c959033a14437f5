#pragma once
// Which executable runs ffmpeg and ffprobe, whether each can run at all, and the limits on how
// long a run may take (a stuck tool must never hold a thread).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tessara::services {

// Every ffprobe run is killed (with its process group) after this long.
inline constexpr std::chrono::milliseconds kFfprobeTimeout{30'000};
// Every single-frame ffmpeg grab is killed after this long.
inline constexpr std::chrono::milliseconds kFfmpegFrameTimeout{120'000};

// Records the tools folder (the shell's resource folder). Only the first call counts.
void set_tools_folder(const std::filesystem::path& folder);
std::optional<std::filesystem::path> tools_folder();
// The folder holding the running executable; none when it cannot be determined.
std::optional<std::filesystem::path> program_folder();

struct ToolFolders {
  std::optional<std::filesystem::path> tools;
  std::optional<std::filesystem::path> program;
};

// The program to start for a tool: "<name>.exe" in tools/bin, tools, then the program folder
// (the first that is a regular file, links followed); else the bare name, which the launcher
// looks up on PATH. Checked afresh on every call.
std::filesystem::path resolve_tool_path(std::string_view name);
std::filesystem::path resolve_tool_path(std::string_view name, const ToolFolders& folders);

// Whether the tool runs ("-version" exits with 0). Decided once per process on first use.
bool ffmpeg_available();
bool ffprobe_available();

// Runs a resolved tool with `args`, capturing its output, killed after `timeout`.
// Throws platform::SpawnError when it cannot be started.
platform::ProcessResult run_media_tool(std::string_view name, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout);

// A duration written in its largest whole unit: "30s", "200ms".
std::string duration_text(std::chrono::milliseconds d);

namespace testing {
// Forgets both availability results, so the next call checks again.
void reset_tool_availability();
}  // namespace testing

}  // namespace tessara::services
