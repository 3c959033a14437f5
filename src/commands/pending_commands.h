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
// Also read by show_image_context_menu, which has no other use for its options.
void decode_context_menu(ArgDecoder&);

}  // namespace tessara::commands
