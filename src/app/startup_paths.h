#pragma once
// Paths settled at start-up before the shared state exists: the frame-interpolation snapshot root
// and the front-end folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::app {

// ${XDG_RUNTIME_DIR:-/tmp}/tessara-svp-snapshots-<pid>-<uuid v4>. Only the path: the folder is
// created later by the code that writes snapshots.
std::filesystem::path make_snapshot_root();

// The front-end folder, first hit wins: <resource dir>/frontend/dist when its index.html is a
// regular file (not a link); else <exe dir>/frontend/dist when it exists; else
// <exe dir>/../frontend/dist when it exists; else none.
std::optional<std::filesystem::path> locate_frontend_dir(const std::optional<std::filesystem::path>& resource_dir,
                                                         const std::optional<std::filesystem::path>& exe_dir);
// The folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_dir();

// `Some("...")` with backslashes and double quotes escaped, or `None`: how the start-up log shows
// an optional path.
std::string debug_optional_path(const std::optional<std::filesystem::path>& p);

}  // namespace tessara::app
