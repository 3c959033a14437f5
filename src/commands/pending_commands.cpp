/*
 * Supplies the refusal text and the argument decoders for commands that are decoded and then
 * refused.
 */
#include "commands/pending_commands.h"

#include <fmt/core.h>

namespace tessara::commands {
namespace {

const RecordSpec kContextMenuOptions{"ImageContextMenuOptions",
                                     {{"imageUrl", FieldKind::Text, false},
                                      {"filePath", FieldKind::Text, false},
                                      {"isVideo", FieldKind::Boolean, false}}};

}  // namespace

std::string not_available(std::string_view name) { return fmt::format("Command {} is not available yet", name); }

void decode_nothing(ArgDecoder&) {}
// The decoded record is dropped; the call matters for the argument errors it can raise.
void decode_context_menu(ArgDecoder& a) { a.record("options", kContextMenuOptions); }

}  // namespace tessara::commands
