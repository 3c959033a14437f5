#include "commands/pending_commands.h"

#include <fmt/core.h>

namespace tessara::commands {
namespace {

const RecordSpec kViewportRequest{"NativeViewportRequest",
                                  {{"x", FieldKind::I32, true},
                                   {"y", FieldKind::I32, true},
                                   {"width", FieldKind::I32, true},
                                   {"height", FieldKind::I32, true},
                                   {"visible", FieldKind::Boolean, true}}};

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

const RecordSpec kResolutionUpdate{"LocalVideoResolutionUpdate",
                                   {{"hostId", FieldKind::Text, true},
                                    {"hostEpoch", FieldKind::U64, true},
                                    {"hostRevision", FieldKind::U64, true},
                                    {"bounds", FieldKind::Any, false}},
                                   /*deny_unknown=*/true};

const RecordSpec kContextMenuOptions{"ImageContextMenuOptions",
                                     {{"imageUrl", FieldKind::Text, false},
                                      {"filePath", FieldKind::Text, false},
                                      {"isVideo", FieldKind::Boolean, false}}};

}  // namespace

std::string not_available(std::string_view name) { return fmt::format("Command {} is not available yet", name); }

void decode_nothing(ArgDecoder&) {}
void decode_native_open(ArgDecoder& a) {
  a.i64("itemId");
  a.text("path");
  a.f64("resumePosition");
}
void decode_item_id(ArgDecoder& a) { a.i64("itemId"); }
void decode_generation(ArgDecoder& a) { a.u64("generation"); }
void decode_interpolation(ArgDecoder& a) {
  a.text("engine");
  a.optional_text("preset");
  a.u32("targetFps");
}
void decode_paused(ArgDecoder& a) { a.boolean("paused"); }
void decode_muted(ArgDecoder& a) { a.boolean("muted"); }
void decode_volume(ArgDecoder& a) { a.f64("volume"); }
void decode_speed(ArgDecoder& a) { a.f64("speed"); }
void decode_viewport(ArgDecoder& a) { a.record("request", kViewportRequest); }
void decode_display_mode(ArgDecoder& a) { a.enumeration("mode", "NativeDisplayMode", {"fit", "fill", "original"}); }
void decode_player_mode(ArgDecoder& a) {
  a.enumeration("mode", "DesktopPlayerMode", {"react", "native", "native_svp"});
}
void decode_svp_playback(ArgDecoder& a) { a.record("update", kSvpPlaybackUpdate); }
void decode_resolution_update(ArgDecoder& a) { a.record("update", kResolutionUpdate); }
void decode_context_menu(ArgDecoder& a) { a.record("options", kContextMenuOptions); }

}  // namespace tessara::commands
