#pragma once
// The program's own icon, a 32 x 32 RGBA PNG carried inside the executable. The source image is
// src/platform/resources/app-icon-32.png (drawn by scripts/draw-app-icon.mjs); the build turns its
// bytes into a constant array (cmake/embed_file.cmake). The windowed shell decodes it at start for
// the window and hands it to the tray.
#include <cstdint>
#include <span>

namespace tessara::platform {

// The PNG file's bytes.
std::span<const std::uint8_t> app_icon_png();

}  // namespace tessara::platform
