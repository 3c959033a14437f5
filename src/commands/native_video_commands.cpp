/*
 * Turns page calls on the native player into calls on the shared NativeVideoState and the results
 * into compact JSON text. Arguments are decoded before the state is fetched, so a bad argument is
 * reported ahead of any failure to get the state. Commands the player does not support still
 * decode their arguments, then throw a CommandError with a fixed text.
 */
#include "commands/native_video_commands.h"

#include <cmath>

#include "native_video/native_video_state.h"

namespace tessara::commands {
namespace {

using native_video::NativeVideoState;

// Width and height are signed like x and y, so a negative size passes as far as the field type
// goes. The spec serves argument errors alone: the decoded record is dropped.
const RecordSpec kViewportRequest{"NativeViewportRequest",
                                  {{"x", FieldKind::I32, true},
                                   {"y", FieldKind::I32, true},
                                   {"width", FieldKind::I32, true},
                                   {"height", FieldKind::I32, true},
                                   {"visible", FieldKind::Boolean, true}}};

std::shared_ptr<NativeVideoState> player(CommandContext& ctx) {
  return ctx.shared<NativeVideoState>("state", "NativeVideoState");
}

// An empty optional becomes the JSON text null rather than an empty string, because a successful
// reply has to be JSON.
std::string reply(const std::optional<core::OrderedJson>& snapshot) {
  return snapshot ? core::dump_compact(*snapshot) : std::string("null");
}

}  // namespace

std::string native_video_capabilities(CommandContext& ctx, ArgDecoder&) {
  return core::dump_compact(player(ctx)->capabilities());
}

std::string native_video_open(CommandContext& ctx, ArgDecoder& args) {
  const std::int64_t item_id = args.i64("itemId");
  const std::string path = args.text("path");
  const double resume = args.f64("resumePosition");
  return reply(player(ctx)->open(item_id, path, resume));
}

std::string native_video_show_image(CommandContext& ctx, ArgDecoder& args) {
  const std::int64_t item_id = args.i64("itemId");
  return reply(player(ctx)->show_image(item_id));
}

std::string native_video_first_frame(CommandContext& ctx, ArgDecoder& args) {
  const std::uint64_t generation = args.u64("generation");
  return reply(player(ctx)->first_frame(generation));
}

std::string native_video_renderer_failed(CommandContext& ctx, ArgDecoder& args) {
  const std::uint64_t generation = args.u64("generation");
  return reply(player(ctx)->renderer_failed(generation));
}

std::string native_video_release_viewport(CommandContext&, ArgDecoder& args) {
  // The value is dropped; decoding it keeps a bad generation an argument error instead of a false.
  args.u64("generation");
  // No viewport is ever held here.
  return "false";
}

std::string native_video_set_interpolation(CommandContext&, ArgDecoder& args) {
  args.text("engine");
  args.optional_text("preset");
  args.u32("targetFps");
  throw CommandError(native_video::kInterpolationUnsupported);
}

std::string native_video_set_paused(CommandContext&, ArgDecoder& args) {
  args.boolean("paused");
  throw CommandError(native_video::kPlaybackUnsupported);
}

std::string native_video_set_muted(CommandContext&, ArgDecoder& args) {
  args.boolean("muted");
  throw CommandError(native_video::kPlaybackUnsupported);
}

std::string native_video_set_volume(CommandContext&, ArgDecoder& args) {
  const double volume = args.f64("volume");
  // NaN and infinity get their own text; a finite value such as 0.5 goes on to the general
  // refusal. No range is checked.
  if (!std::isfinite(volume)) throw CommandError(native_video::kVolumeNotFinite);
  throw CommandError(native_video::kPlaybackUnsupported);
}

std::string native_video_set_speed(CommandContext&, ArgDecoder& args) {
  const double speed = args.f64("speed");
  if (!std::isfinite(speed)) throw CommandError(native_video::kSpeedNotFinite);
  throw CommandError(native_video::kPlaybackUnsupported);
}

std::string native_video_set_viewport(CommandContext&, ArgDecoder& args) {
  args.record("request", kViewportRequest);
  throw CommandError(native_video::kViewportUnsupported);
}

std::string native_video_set_display_mode(CommandContext& ctx, ArgDecoder& args) {
  // The result is dereferenced without a test, so the names listed here must stay within those
  // display_mode_from knows.
  const auto mode = native_video::display_mode_from(args.enumeration("mode", "NativeDisplayMode", {"fit", "fill", "original"}));
  // Runs before the throw, so the state receives the mode although the page sees a refusal.
  player(ctx)->set_display_mode(*mode);
  throw CommandError(native_video::kDisplayModesUnsupported);
}

std::string native_video_set_desktop_player_mode(CommandContext& ctx, ArgDecoder& args) {
  // The same pairing holds here: a name added to this list must also be known to player_mode_from.
  const auto mode = native_video::player_mode_from(
      args.enumeration("mode", "DesktopPlayerMode", {"react", "native", "native_svp"}));
  return core::dump_compact(player(ctx)->set_desktop_player_mode(*mode));
}

}  // namespace tessara::commands
