#pragma once
// The frame-interpolation manager bridge's shared handle, created once before the shell is built.
// It carries the snapshot root (the value of TESSARA_SVP_SNAPSHOT_ROOT); the playback state, the
// transition lock, the controller registry and the snapshot store come with the desktop
// integration.
#include <filesystem>
#include <utility>

namespace tessara::services {

class SvpManagerBridge {
 public:
  explicit SvpManagerBridge(std::filesystem::path snapshot_root) : snapshot_root_(std::move(snapshot_root)) {}
  const std::filesystem::path& snapshot_root() const { return snapshot_root_; }

 private:
  std::filesystem::path snapshot_root_;
};

}  // namespace tessara::services
