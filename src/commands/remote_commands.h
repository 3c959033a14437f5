#pragma once
// The remote-server commands: probe a remote server, redeem a connection code's nonce there, and
// choose where the /remote proxy sends requests.
#include "commands/app_commands.h"

namespace tessara::commands {

TaskResult test_remote_server(CommandContext& ctx, ArgDecoder& args);
TaskResult verify_remote_handshake(CommandContext& ctx, ArgDecoder& args);
TaskResult set_remote_proxy(CommandContext& ctx, ArgDecoder& args);

}  // namespace tessara::commands
