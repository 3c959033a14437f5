#pragma once
// Bodies of the image commands of the page's desktop API: copying a picture to the clipboard, and
// the native context menu, which the page draws itself.
#include "commands/app_commands.h"

namespace tessara::commands {

TaskResult copy_image_to_clipboard(CommandContext& ctx, ArgDecoder& args);
TaskResult show_image_context_menu(CommandContext& ctx, ArgDecoder& args);

}  // namespace tessara::commands
