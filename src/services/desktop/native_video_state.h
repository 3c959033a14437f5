#pragma once
// The state of the native video player commands, registered at start in its initial form. Its
// fields (player record, presentation, playback values, capabilities) come with the native video
// commands.
#include <mutex>

namespace tessara::services {

struct NativeVideoState {
  std::mutex mu;
};

}  // namespace tessara::services
