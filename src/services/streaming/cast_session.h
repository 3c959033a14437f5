#pragma once
// The one casting session, behind an awaitable read-write lock: what is being cast to which
// device. At start the status is "idle" with no device and no media; every writer keeps "idle"
// paired with neither.
#include <cstdint>
#include <optional>
#include <string>

#include "core/async_locks.h"
#include "services/streaming/cast_media_registry.h"

namespace tessara::services {

struct ActiveCastDevice {
  std::string id;           // the add-on's id: "chromecast-..." or "dlna-..."
  std::string name;
  std::string device_type;  // "chromecast" or "dlna"
  std::string host;
};

struct CastMedia {
  std::int64_t image_id = 0;
  // What the device fetches: a cast-media URL, or the playlist of a transcode or an SVP stream.
  std::string media_url;
  std::optional<std::string> transcode_stream_id;
  std::optional<std::string> svp_stream_id;
  double position = 0;  // seconds
  double duration = 0;  // seconds; 0 when unknown
};

struct CastState {
  std::string status = "idle";  // "idle", "casting" or "paused"
  std::optional<ActiveCastDevice> active_device;
  std::optional<CastMedia> current_media;

  // Back to idle; answers the media that was being cast, for its release.
  std::optional<CastMedia> reset() {
    status = "idle";
    active_device.reset();
    std::optional<CastMedia> media = std::move(current_media);
    current_media.reset();
    return media;
  }
};

class CastSession {
 public:
  core::AsyncRwLock& lock() { return lock_; }
  CastState& state() { return state_; }  // guarded by lock()
  // The media ids of casts; it has its own lock.
  CastMediaRegistry& media_registry() { return registry_; }

 private:
  core::AsyncRwLock lock_;
  CastState state_;
  CastMediaRegistry registry_;
};

}  // namespace tessara::services
