#include "commands/pending_commands.h"

#include <fmt/core.h>

namespace tessara::commands {
namespace {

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
void decode_token(ArgDecoder& a) { a.text("token"); }
void decode_stage(ArgDecoder& a) { a.text("stage"); }
void decode_drop_path(ArgDecoder& a) { a.file_path("path"); }
void decode_svp_playback(ArgDecoder& a) { a.record("update", kSvpPlaybackUpdate); }
void decode_resolution_update(ArgDecoder& a) { a.record("update", kResolutionUpdate); }
void decode_image_url(ArgDecoder& a) { a.text("imageUrl"); }
void decode_context_menu(ArgDecoder& a) { a.record("options", kContextMenuOptions); }

}  // namespace tessara::commands
