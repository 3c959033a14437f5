#pragma once
// The frame-interpolation manager bridge. An outside interpolation manager drives media players
// through mpv's JSON IPC on a local socket; this process answers there as such a player while the
// video is really played by the desktop page. The page reports what it plays (update_playback),
// the manager's filter insertions become private script snapshots (SvpSnapshotStore) and window
// events tell the page to switch interpolation on or off and to pause or resume.
//
// One shared handle, created before the shell. Locks, always taken in this order when nested:
// transition (one manager command or one playback update at a time), playback state, snapshot
// store. The controller registry is locked alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "services/desktop/svp_snapshot_store.h"

namespace tessara::services {

struct SvpPlaybackState {
  bool enabled = false;
  std::optional<std::string> path;       // kept only while enabled
  std::optional<std::string> media_key;  // kept only while enabled
  std::optional<std::string> script_path;
  double fps = 0;
  double duration = 0;
  double estimated_vf_fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool paused = true;
  bool filter_active = false;
};

// The page's report; absent values stand for 0, 0.0 and paused.
struct SvpPlaybackUpdate {
  bool enabled = false;
  std::optional<std::string> path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  double duration = 0;
  bool paused = true;
  std::optional<std::string> media_key;
};

// What the bridge needs of the desktop window. Set once at start-up, before the socket serves.
struct SvpWindowHost {
  // Sends a window event with a JSON payload to the page; failures are the caller's to ignore.
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  // The system's name of the display that shows the main window; "" when there is none.
  std::function<std::string()> main_display_name;
  // The socket the manager talks to (the "input-ipc-server" answer).
  std::string ipc_server_path;
};

inline constexpr const char* kFilterChangedEvent = "svp-manager-filter-changed";
inline constexpr const char* kSetPausedEvent = "svp-manager-set-paused";

class SvpManagerBridge {
 public:
  explicit SvpManagerBridge(std::filesystem::path snapshot_root);

  // The snapshot root (the value of TESSARA_SVP_SNAPSHOT_ROOT).
  const std::filesystem::path& snapshot_root() const { return snapshots_.root(); }
  SvpSnapshotStore& snapshots() { return snapshots_; }

  void set_window_host(SvpWindowHost host);

  // The page's side. Stores the report under the transition lock; a report with `enabled` false
  // first switches an active manager filter off.
  void update_playback(const SvpPlaybackUpdate& update);
  // Switches an active manager filter off (drops the current snapshot, emits the filter event);
  // does nothing when none is active.
  void disable_interpolation_filter();
  SvpPlaybackState playback() const;

  // The manager's side: one request line (without its line end) in, the reply line (without "\n")
  // out, or nullopt for a line that is not JSON (no reply is written).
  std::optional<std::string> handle_request(std::string_view line);
  // The answer to one property query: the value, or the failure text.
  struct PropertyAnswer {
    std::optional<core::Json> value;
    std::string error;
  };
  PropertyAnswer property_value(std::string_view name);

  // The controller registry: one client process at a time may hold connections. True when `pid`
  // may connect (counted); release() once per admitted connection that ended.
  bool admit_controller(std::uint32_t pid);
  void release_controller(std::uint32_t pid);

 private:
  core::Json handle_command(const core::Json& command);
  // Returns the failure text, or nullopt on success.
  std::optional<std::string> enable_filter(const core::Json& filter_text);
  void set_paused(bool paused);
  void emit(const char* event, const core::OrderedJson& payload);

  std::mutex transition_mu_;
  mutable std::mutex playback_mu_;
  SvpPlaybackState playback_;
  std::mutex controller_mu_;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> controller_;
  SvpSnapshotStore snapshots_;
  mutable std::mutex host_mu_;
  SvpWindowHost host_;
};

}  // namespace tessara::services
