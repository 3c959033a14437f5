#pragma once
// Commands whose bodies are not built yet: their arguments are decoded exactly as the finished
// command will read them (so the page sees the same argument errors), then the call is refused.
#include <string>
#include <string_view>

#include "commands/arg_decoder.h"

namespace tessara::commands {

using Decode = void (*)(ArgDecoder&);

// "Command {} is not available yet".
std::string not_available(std::string_view name);

void decode_nothing(ArgDecoder&);
void decode_native_open(ArgDecoder&);
void decode_item_id(ArgDecoder&);
void decode_generation(ArgDecoder&);
void decode_interpolation(ArgDecoder&);
void decode_paused(ArgDecoder&);
void decode_muted(ArgDecoder&);
void decode_volume(ArgDecoder&);
void decode_speed(ArgDecoder&);
void decode_viewport(ArgDecoder&);
void decode_display_mode(ArgDecoder&);
void decode_player_mode(ArgDecoder&);
void decode_svp_playback(ArgDecoder&);
void decode_resolution_update(ArgDecoder&);
// Also read by show_image_context_menu, which has no other use for its options.
void decode_context_menu(ArgDecoder&);

}  // namespace tessara::commands
