#pragma once
// Bodies of the desktop commands for direct media files (picked, or named on the command line)
// and for reading files dropped on the main window for the creation studio.
#include <string>

#include "commands/app_commands.h"

namespace tessara::commands {

TaskResult pick_direct_media_file(CommandContext& ctx, ArgDecoder& args);
std::string take_startup_media_file(CommandContext& ctx, ArgDecoder& args);
std::string release_direct_media_file(CommandContext& ctx, ArgDecoder& args);
std::string report_direct_file_stage(CommandContext& ctx, ArgDecoder& args);
TaskResult read_create_drop_file(CommandContext& ctx, ArgDecoder& args);

}  // namespace tessara::commands
