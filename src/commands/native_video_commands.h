/*
 * Declares command bodies of one shape: shared objects come from the context, arguments from the
 * decoder, success is returned as JSON text and a refusal is thrown as a CommandError.
 */
#pragma once
// Bodies of the native video player commands: each decodes its arguments, then reads or changes the
// shared NativeVideoState.
#include <string>

#include "commands/command_context.h"

namespace tessara::commands {

std::string native_video_capabilities(CommandContext& ctx, ArgDecoder& args);
std::string native_video_open(CommandContext& ctx, ArgDecoder& args);
std::string native_video_show_image(CommandContext& ctx, ArgDecoder& args);
std::string native_video_first_frame(CommandContext& ctx, ArgDecoder& args);
std::string native_video_renderer_failed(CommandContext& ctx, ArgDecoder& args);
// Answers false for any generation that decodes, without consulting the shared state.
std::string native_video_release_viewport(CommandContext& ctx, ArgDecoder& args);
std::string native_video_set_interpolation(CommandContext& ctx, ArgDecoder& args);
std::string native_video_set_paused(CommandContext& ctx, ArgDecoder& args);
std::string native_video_set_muted(CommandContext& ctx, ArgDecoder& args);
std::string native_video_set_volume(CommandContext& ctx, ArgDecoder& args);
std::string native_video_set_speed(CommandContext& ctx, ArgDecoder& args);
std::string native_video_set_viewport(CommandContext& ctx, ArgDecoder& args);
// Throws even for a valid mode, but passes it to the state first; a caller must not read the error
// as nothing changed.
std::string native_video_set_display_mode(CommandContext& ctx, ArgDecoder& args);
std::string native_video_set_desktop_player_mode(CommandContext& ctx, ArgDecoder& args);

}  // namespace tessara::commands
