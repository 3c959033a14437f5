/*
 * Passes the page's playback report to the shared manager bridge and refuses requests to resize
 * decoded frames. Where there is a record, it is checked against its spec before the bridge is
 * fetched, so argument errors come first. A playback report is then copied into one update struct,
 * with defaults for missing fields, and handed over in a single call.
 */
#include "commands/svp_commands.h"

#include "services/desktop/svp_manager_bridge.h"

namespace tessara::commands {
namespace {

using core::Json;
using services::SvpManagerBridge;

// The host fields are read for their type only: one video host is all there is.
const RecordSpec kSvpPlaybackUpdate{"SvpPlaybackUpdate",
                                    {{"enabled", FieldKind::Boolean, true},
                                     {"path", FieldKind::Text, false},
                                     {"width", FieldKind::U32, false},
                                     {"height", FieldKind::U32, false},
                                     {"fps", FieldKind::F64, false},
                                     {"duration", FieldKind::F64, false},
                                     {"paused", FieldKind::Boolean, false},
                                     {"mediaKey", FieldKind::Text, false},
                                     {"hostId", FieldKind::Text, false},
                                     {"hostEpoch", FieldKind::U64, false},
                                     {"hostRevision", FieldKind::U64, false},
                                     {"resizeRevision", FieldKind::U64, false}}};

// Stricter than the playback spec: unknown fields are denied here. The bounds may be missing, and
// their type is left open.
const RecordSpec kResolutionUpdate{"LocalVideoResolutionUpdate",
                                   {{"hostId", FieldKind::Text, true},
                                    {"hostEpoch", FieldKind::U64, true},
                                    {"hostRevision", FieldKind::U64, true},
                                    {"bounds", FieldKind::Any, false}},
                                   /*deny_unknown=*/true};

constexpr const char* kResizingUnsupported = "Decoded frame resizing requires the Linux desktop player";

std::shared_ptr<SvpManagerBridge> bridge(CommandContext& ctx) {
  return ctx.shared<SvpManagerBridge>("bridge", "SvpManagerBridge");
}

// A missing key gives nullopt. A present value is converted without a check here, so T has to
// match the field's kind in the spec, such as std::uint32_t for U32.
template <class T>
std::optional<T> optional_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

std::string acquire_svp_video_host_epoch(CommandContext& ctx, ArgDecoder&) {
  // Fetched for its possible failure alone: if the bridge cannot be had, the call fails instead of
  // answering 0.
  bridge(ctx);
  // 0: no host tracking.
  return "0";
}

std::string update_svp_manager_playback(CommandContext& ctx, ArgDecoder& args) {
  const Json record = args.record("update", kSvpPlaybackUpdate);
  auto shared = bridge(ctx);
  services::SvpPlaybackUpdate update;
  // The spec marks this field as required, so at() finds it once decoding has passed.
  update.enabled = record.at("enabled").get<bool>();
  update.path = optional_field<std::string>(record, "path");
  // A missing number becomes 0, so the bridge cannot tell it from a reported 0; path and mediaKey
  // stay optional and keep that difference.
  update.width = optional_field<std::uint32_t>(record, "width").value_or(0);
  update.height = optional_field<std::uint32_t>(record, "height").value_or(0);
  update.fps = optional_field<double>(record, "fps").value_or(0.0);
  update.duration = optional_field<double>(record, "duration").value_or(0.0);
  // Missing means paused: a bare {"enabled": true} arrives as a paused 0 by 0 video at 0 fps.
  update.paused = optional_field<bool>(record, "paused").value_or(true);
  update.media_key = optional_field<std::string>(record, "mediaKey");
  shared->update_playback(update);
  return "null";
}

std::string configure_local_video_resolution(CommandContext& ctx, ArgDecoder& args) {
  args.record("update", kResolutionUpdate);
  bridge(ctx);
  throw CommandError(kResizingUnsupported);
}

std::string verify_local_video_resolution(CommandContext& ctx, ArgDecoder& args) {
  // Ends in the same refusal as configure_local_video_resolution, so a well-formed request is not
  // confirmed either.
  args.record("update", kResolutionUpdate);
  bridge(ctx);
  throw CommandError(kResizingUnsupported);
}

}  // namespace tessara::commands
