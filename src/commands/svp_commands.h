#pragma once
// Bodies of the interpolation playback host commands: the page reports what its interpolation
// playback plays, which the manager bridge answers the manager from.
#include <string>

#include "commands/command_context.h"

namespace tessara::commands {

std::string acquire_svp_video_host_epoch(CommandContext& ctx, ArgDecoder& args);
std::string update_svp_manager_playback(CommandContext& ctx, ArgDecoder& args);
std::string configure_local_video_resolution(CommandContext& ctx, ArgDecoder& args);
std::string verify_local_video_resolution(CommandContext& ctx, ArgDecoder& args);

}  // namespace tessara::commands
