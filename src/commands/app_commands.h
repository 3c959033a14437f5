#pragma once
// Bodies of the application and back-end commands and of the paired-server credential commands.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command_context.h"

namespace tessara::commands {

using TaskResult = boost::asio::awaitable<std::optional<std::string>>;

std::string get_app_version(CommandContext& ctx, ArgDecoder& args);
TaskResult quit_app(CommandContext& ctx, ArgDecoder& args);
TaskResult show_in_folder(CommandContext& ctx, ArgDecoder& args);
TaskResult backend_status(CommandContext& ctx, ArgDecoder& args);
TaskResult backend_health_check(CommandContext& ctx, ArgDecoder& args);
TaskResult backend_get_port(CommandContext& ctx, ArgDecoder& args);
TaskResult backend_get_local_ip(CommandContext& ctx, ArgDecoder& args);
TaskResult backend_get_network_settings(CommandContext& ctx, ArgDecoder& args);
// backend_start, backend_stop and backend_restart: the server is part of this process and runs
// until it ends, so there is nothing to start, stop or restart.
TaskResult backend_null_reply(CommandContext& ctx, ArgDecoder& args);

std::string load_paired_server_credentials(CommandContext& ctx, ArgDecoder& args);
std::string store_paired_server_credentials(CommandContext& ctx, ArgDecoder& args);

}  // namespace tessara::commands
