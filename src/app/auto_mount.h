#pragma once
// Re-opening the libraries marked for automatic mounting, once per start.
namespace tessara::core {
struct AppState;
}

namespace tessara::app {

// Blocking. Mounts the rows of mounted_libraries with auto_mount = 1 in mount_order. Throws
// core::AppError only when the list cannot be read (no connection, no table); every per-row
// problem is logged and the next row is tried.
void auto_mount_libraries(core::AppState& state);

}  // namespace tessara::app
