#pragma once
// Showing a file in the desktop's file manager: the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems) selects the item; where no file manager answers it, the
// default handler opens the parent folder. Programs are started from argv, never through a shell.
#include <string>
#include <vector>

namespace tessara::platform {

// The two launches, as argv arrays (tests check them).
std::vector<std::string> show_items_argv(const std::string& path);
std::vector<std::string> open_parent_argv(const std::string& path);

// Blocks for the D-Bus call (bounded), not for the file manager. Throws std::exception whose text
// is the system's description when neither launch could be started.
void show_in_file_manager(const std::string& path);

}  // namespace tessara::platform
