#pragma once
// Starting the program with the desktop session: a desktop entry in the user's autostart folder,
// ${XDG_CONFIG_HOME:-~/.config}/autostart/com.tessara.app.desktop, that runs the program without
// arguments.
#include <filesystem>

namespace tessara::platform {

std::filesystem::path autostart_entry_path();

// Write or remove the entry; throw std::system_error.
void enable_autostart(const std::filesystem::path& executable);
void disable_autostart();
bool autostart_enabled();

}  // namespace tessara::platform
