/*
 * Keeps one locked record of what is presented and hands it out as JSON snapshots. open and
 * show_image start a new generation and rebuild the playback and presentation records; first_frame
 * and renderer_failed move the current generation on and refuse any other number. The player mode
 * is stored twice, in the capabilities and in a copy under the state lock, and open consults the
 * copy.
 */
#include "native_video/native_video_state.h"

#include <cmath>
#include <limits>

#include "core/log.h"

namespace tessara::native_video {
namespace {

constexpr const char* kTarget = "tessara_lib::native_video::commands";

// An absent value becomes an explicit null, so its key stays in the JSON.
template <class T>
core::OrderedJson optional_json(const std::optional<T>& v) {
  return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}

core::OrderedJson playback_json(const NativePlaybackState& p) {
  core::OrderedJson j = core::OrderedJson::object();
  j["item_id"] = optional_json(p.item_id);
  j["generation"] = p.generation;
  j["position"] = p.position;
  j["duration"] = p.duration;
  j["paused"] = p.paused;
  j["volume"] = p.volume;
  j["muted"] = p.muted;
  j["speed"] = p.speed;
  j["selected_audio_track"] = optional_json(p.selected_audio_track);
  j["selected_subtitle_track"] = optional_json(p.selected_subtitle_track);
  j["subtitle_delay"] = p.subtitle_delay;
  j["svp_enabled"] = p.svp_enabled;
  j["svp_preset"] = optional_json(p.svp_preset);
  j["svp_target_fps"] = p.svp_target_fps;
  j["display_mode"] = name_of(p.display_mode);
  return j;
}

// Stops at the maximum instead of wrapping to 0: 41 gives 42, the largest value gives itself.
std::uint64_t raised(std::uint64_t g) { return g == std::numeric_limits<std::uint64_t>::max() ? g : g + 1; }

}  // namespace

std::string_view name_of(DesktopPlayerMode m) {
  switch (m) {
    case DesktopPlayerMode::React: return "react";
    case DesktopPlayerMode::Native: return "native";
    case DesktopPlayerMode::NativeSvp: return "native_svp";
  }
  return "react";
}

std::string_view name_of(NativeDisplayMode m) {
  switch (m) {
    case NativeDisplayMode::Fit: return "fit";
    case NativeDisplayMode::Fill: return "fill";
    case NativeDisplayMode::Original: return "original";
  }
  return "fit";
}

std::string_view name_of(NativePresentationKind k) {
  switch (k) {
    case NativePresentationKind::ReactImage: return "react_image";
    case NativePresentationKind::PreparingNative: return "preparing_native";
    case NativePresentationKind::NativeVideo: return "native_video";
    case NativePresentationKind::WebFallback: return "web_fallback";
    case NativePresentationKind::CastReceiver: return "cast_receiver";
  }
  return "react_image";
}

// Searches through name_of, so both directions share one spelling and the match is exact: "native"
// is found, "Native" is not. A new mode must be added to this list as well.
std::optional<DesktopPlayerMode> player_mode_from(std::string_view name) {
  for (auto m : {DesktopPlayerMode::React, DesktopPlayerMode::Native, DesktopPlayerMode::NativeSvp})
    if (name_of(m) == name) return m;
  return std::nullopt;
}

std::optional<NativeDisplayMode> display_mode_from(std::string_view name) {
  for (auto m : {NativeDisplayMode::Fit, NativeDisplayMode::Fill, NativeDisplayMode::Original})
    if (name_of(m) == name) return m;
  return std::nullopt;
}

core::OrderedJson capabilities_json(const NativeVideoCapabilities& c) {
  core::OrderedJson j = core::OrderedJson::object();
  j["desktop_shell"] = c.desktop;
  j["native_renderer_available"] = c.native_renderer_available;
  j["safe_mode"] = c.safe_mode;
  j["desktop_player_mode"] = name_of(c.desktop_player_mode);
  return j;
}

NativeVideoState::NativeVideoState(std::uint64_t generation) : generation_(generation) {
  presentation_.generation = generation;
  playback_.generation = generation;
}

core::OrderedJson NativeVideoState::capabilities() {
  NativeVideoCapabilities c;
  {
    // Copied under the lock so that logging and building the JSON happen after its release.
    std::lock_guard lock(capabilities_mu_);
    c = capabilities_;
  }
  core::log::info(kTarget, "[NativeVideo] capabilities desktop={} available={} safe_mode={}", c.desktop,
                  c.native_renderer_available, c.safe_mode);
  return capabilities_json(c);
}

// Each lock gets its own scope, because the capabilities and state locks must not be held
// together. The current presentation is left alone; the next open uses the new mode.
core::OrderedJson NativeVideoState::set_desktop_player_mode(DesktopPlayerMode mode) {
  {
    std::lock_guard lock(capabilities_mu_);
    capabilities_.desktop_player_mode = mode;
  }
  {
    std::lock_guard lock(state_mu_);
    capabilities_copy_.desktop_player_mode = mode;
  }
  std::lock_guard lock(capabilities_mu_);
  return capabilities_json(capabilities_);
}

core::OrderedJson NativeVideoState::open(std::int64_t item_id, std::string_view /*path*/, double resume_position) {
  std::lock_guard transition(transition_mu_);
  std::lock_guard lock(state_mu_);
  generation_ = raised(generation_);
  item_id_ = item_id;
  // NaN, infinities, zero and negatives start from the beginning: 12.5 stays 12.5, -3 becomes 0.
  position_ = std::isfinite(resume_position) && resume_position > 0 ? resume_position : 0.0;
  playback_ = NativePlaybackState{};
  playback_.item_id = item_id;
  playback_.generation = generation_;
  playback_.position = position_;
  const auto& c = capabilities_copy_;
  // With the default capabilities no renderer is available, so this is false and the fallback is
  // chosen. Safe mode forces the same fallback even when it is true. The fallback must carry the
  // position itself, since the snapshot reads it from the presentation for that kind.
  const bool native = c.desktop && c.native_renderer_available && c.desktop_player_mode != DesktopPlayerMode::React;
  presentation_ = NativePresentation{};
  presentation_.generation = generation_;
  if (native && !c.safe_mode) {
    presentation_.kind = NativePresentationKind::PreparingNative;
  } else {
    presentation_.kind = NativePresentationKind::WebFallback;
    presentation_.position = position_;
  }
  return snapshot_locked();
}

core::OrderedJson NativeVideoState::show_image(std::int64_t item_id) {
  std::lock_guard transition(transition_mu_);
  core::OrderedJson snapshot;
  {
    std::lock_guard lock(state_mu_);
    generation_ = raised(generation_);
    item_id_ = item_id;
    position_ = 0;
    playback_ = NativePlaybackState{};
    playback_.item_id = item_id;
    playback_.generation = generation_;
    presentation_ = NativePresentation{NativePresentationKind::ReactImage, item_id, generation_, 0};
    snapshot = snapshot_locked();
  }
  return snapshot;
}

std::optional<core::OrderedJson> NativeVideoState::first_frame(std::uint64_t generation) {
  std::lock_guard lock(state_mu_);
  // Only a renderer still being prepared may become visible. If open left generation 5 in
  // preparation, first_frame(5) succeeds, a repeat finds NativeVideo and gets nullopt, and
  // first_frame(4) is refused.
  if (generation != generation_ || presentation_.kind != NativePresentationKind::PreparingNative ||
      presentation_.generation != generation)
    return std::nullopt;
  presentation_ = NativePresentation{NativePresentationKind::NativeVideo, 0, generation, 0};
  return snapshot_locked();
}

std::optional<core::OrderedJson> NativeVideoState::renderer_failed(std::uint64_t generation) {
  std::lock_guard lock(state_mu_);
  if (generation != generation_) return std::nullopt;
  // The fallback resumes from the position open stored: opened at 90, it reports 90. playback_ is
  // not touched, so a display mode set meanwhile survives.
  presentation_ = NativePresentation{NativePresentationKind::WebFallback, 0, generation, position_};
  return snapshot_locked();
}

void NativeVideoState::set_display_mode(NativeDisplayMode mode) {
  std::lock_guard lock(state_mu_);
  playback_.display_mode = mode;
}

// The caller must hold state_mu_; it is not recursive, so this must not lock it again.
core::OrderedJson NativeVideoState::snapshot_locked() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["generation"] = presentation_.generation;
  j["presentation"] = name_of(presentation_.kind);
  switch (presentation_.kind) {
    case NativePresentationKind::ReactImage: j["position"] = 0.0; break;
    case NativePresentationKind::PreparingNative:
    // Read from position_, which is why first_frame can leave the presentation's own position at
    // 0.
    case NativePresentationKind::NativeVideo: j["position"] = position_; break;
    case NativePresentationKind::WebFallback:
    case NativePresentationKind::CastReceiver: j["position"] = presentation_.position; break;
  }
  // Before the first transition this gives 0 rather than null, because the presentation's id is a
  // plain integer; the playback item_id is null then.
  if (presentation_.kind == NativePresentationKind::ReactImage)
    j["item_id"] = presentation_.item_id;
  else
    j["item_id"] = optional_json(item_id_);
  j["playback"] = playback_json(playback_);
  return j;
}

}  // namespace tessara::native_video
