#pragma once
// The process side of presenting a library item through a native video renderer: one shared
// record of what is presented, under which generation, with which playback values and player
// capabilities. This build has no native renderer, so every open ends in the page's own player
// ("web_fallback"); the record and its transitions exist all the same, and renderer reports are
// honoured only for the current generation.
//
// Lock order: transition, then state, then media (the state lock released before the media lock
// is taken); the capabilities lock is never held together with the state lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tessara::native_video {

enum class DesktopPlayerMode { React, Native, NativeSvp };
enum class NativeDisplayMode { Fit, Fill, Original };
enum class NativePresentationKind { ReactImage, PreparingNative, NativeVideo, WebFallback, CastReceiver };

std::string_view name_of(DesktopPlayerMode m);
std::string_view name_of(NativeDisplayMode m);
std::string_view name_of(NativePresentationKind k);
// nullopt for a name outside the listed ones.
std::optional<DesktopPlayerMode> player_mode_from(std::string_view name);
std::optional<NativeDisplayMode> display_mode_from(std::string_view name);

struct NativePresentation {
  NativePresentationKind kind = NativePresentationKind::ReactImage;
  std::int64_t item_id = 0;        // "react_image" only
  std::uint64_t generation = 0;
  double position = 0;             // "web_fallback" and "cast_receiver" only
};

// The playback values of the presented item; every transition resets them to these defaults.
struct NativePlaybackState {
  std::optional<std::int64_t> item_id;
  std::uint64_t generation = 0;
  double position = 0;
  double duration = 0;
  bool paused = false;
  double volume = 1.0;
  bool muted = false;
  double speed = 1.0;
  std::optional<std::string> selected_audio_track;
  std::optional<std::string> selected_subtitle_track;
  double subtitle_delay = 0;
  bool svp_enabled = false;
  std::optional<std::string> svp_preset;
  std::uint32_t svp_target_fps = 60;
  NativeDisplayMode display_mode = NativeDisplayMode::Fit;
};

struct NativeVideoCapabilities {
  bool desktop = true;  // the reply comes from the desktop application, not a browser
  bool native_renderer_available = false;
  bool safe_mode = false;
  DesktopPlayerMode desktop_player_mode = DesktopPlayerMode::React;
};

// The capabilities reply: {"desktop","native_renderer_available","safe_mode","desktop_player_mode"}.
core::OrderedJson capabilities_json(const NativeVideoCapabilities& c);

// Fixed rejections of the commands that would drive a renderer.
inline constexpr const char* kDisplayModesUnsupported = "native display modes are not implemented on this platform";
inline constexpr const char* kInterpolationUnsupported = "native interpolation is not implemented on this platform";
inline constexpr const char* kPlaybackUnsupported = "native video playback is not implemented on this platform";
inline constexpr const char* kViewportUnsupported = "native viewport host is not implemented on this platform";
inline constexpr const char* kVolumeNotFinite = "native video volume must be finite";
inline constexpr const char* kSpeedNotFinite = "native video speed must be finite";

class NativeVideoState {
 public:
  // `generation` is where the counter starts (0 in the program).
  explicit NativeVideoState(std::uint64_t generation = 0);

  // Reads the capabilities and logs them.
  core::OrderedJson capabilities();
  // Stores the player mode (in the capabilities and the player record's copy) and answers the
  // capabilities as changed.
  core::OrderedJson set_desktop_player_mode(DesktopPlayerMode mode);
  // The transitions; each raises the generation by one (saturating) and answers the snapshot.
  // `path` is neither validated nor kept.
  core::OrderedJson open(std::int64_t item_id, std::string_view path, double resume_position);
  core::OrderedJson show_image(std::int64_t item_id);
  // Renderer reports: the snapshot when `generation` is current (and, for the first frame, the
  // renderer was being prepared for it), else nullopt and nothing changes.
  std::optional<core::OrderedJson> first_frame(std::uint64_t generation);
  std::optional<core::OrderedJson> renderer_failed(std::uint64_t generation);
  // Kept in the playback values until the next transition, though no renderer applies it.
  void set_display_mode(NativeDisplayMode mode);

 private:
  core::OrderedJson snapshot_locked() const;

  std::mutex transition_mu_;

  mutable std::mutex state_mu_;
  std::optional<std::int64_t> item_id_;
  NativePlaybackState playback_;
  NativePresentation presentation_;
  std::uint64_t generation_;
  double position_ = 0;
  NativeVideoCapabilities capabilities_copy_;

  mutable std::mutex capabilities_mu_;
  NativeVideoCapabilities capabilities_;
};

}  // namespace tessara::native_video
