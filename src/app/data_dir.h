#pragma once
// Where the program keeps its data and which port its HTTP server uses. Both are settled once,
// early in setup.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_io.h"

namespace tessara::app {

inline constexpr std::uint16_t kDefaultPort = 8790;

// TESSARA_PORTABLE_DATA when present (used as given, even empty), else
// ${XDG_DATA_HOME:-~/.local/share}/.tessara; created with its parents, and otherwise left as it
// is (the start-up makes it private once it holds the lock). Throws std::runtime_error
// with "User storage directory is unavailable." or "Cannot create application storage: {}".
std::filesystem::path resolve_data_dir();

// The data folder holds password hashes, pairing rows and the signing secret: the folder is made
// 0700 and the files directly in it lose every group and other permission (library.db 0600). Files
// and folders of another owner, and links, are left alone. Failures are logged, never thrown.
void make_data_dir_private(const std::filesystem::path& dir);

// The file in the data folder whose lock the running program holds.
inline constexpr const char* kDataDirLockName = "BrindleHub.lock";

// The data folder taken by this process: one program per folder, since its task queue, watchers
// and settings writes assume no other process works on the same files. Held until the process
// ends or the value is destroyed.
struct DataDirLock {
  platform::UniqueFd fd;
};

// Takes the data folder's lock without waiting. Throws std::runtime_error with "Another BrindleHub
// is using the data folder {path}" when another process holds it, or "Cannot lock the data folder
// {path}: {}" when the lock file cannot be opened or locked.
DataDirLock lock_data_dir(const std::filesystem::path& dir);

// An optional leading "+" and one or more decimal digits, nothing else, within 0..65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);
// TESSARA_PORT when it parses to 1..65535, else 8790.
std::uint16_t read_server_port();

}  // namespace tessara::app
