/*
 * Answers the page's commands. Replies are JSON text already serialised, so a string reply carries
 * its own quotes; quit_app alone ends without a text. Handlers returning TaskResult are
 * coroutines, while the version and credential ones return their text directly.
 */
#include "commands/app_commands.h"

#include "commands/credential_store.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/library.h"
#include "core/app_state.h"

namespace tessara::commands {
using core::Json;
using core::OrderedJson;

std::string get_app_version(CommandContext& ctx, ArgDecoder&) {
  return core::dump_compact(Json(ctx.host.app_version.empty() ? std::string("2.1.0") : ctx.host.app_version));
}

TaskResult quit_app(CommandContext& ctx, ArgDecoder&) {
  // The clean-up ends the process; the page's call is never answered.
  if (ctx.host.quit) co_await ctx.host.quit();
  co_return std::nullopt;
}

TaskResult show_in_folder(CommandContext& ctx, ArgDecoder& args) {
  const std::string path = args.text("path");
  const auto& launch = ctx.host.show_in_folder;
  // The job catches the exception and returns its text, so a failure comes back as a plain value
  // and is thrown as a CommandError in the coroutine. The captures are references into this
  // coroutine's frame and context, which stay valid because it waits for the job.
  auto job = [&]() -> std::optional<std::string> {
    try {
      // Without a launcher nothing is opened and the call still answers null.
      if (launch) launch(path);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  auto error = co_await core::run_blocking(job);
  if (error) throw CommandError(*error);
  co_return "null";
}

TaskResult backend_status(CommandContext& ctx, ArgDecoder&) {
  auto state = ctx.shared<core::AppState>("state", "core::AppState");
  OrderedJson reply;
  // running and healthy are fixed values here; whether the HTTP server is ready is read from
  // server_ready by backend_health_check.
  reply["running"] = true;
  reply["port"] = state->port;
  reply["healthy"] = true;
  reply["mode"] = "embedded";
  // Not valid UTF-8 in the folder's name is replaced (the writer does it), never refused.
  reply["data_dir"] = state->libraries->primary()->root.string();
  co_return core::dump_compact(reply);
}

TaskResult backend_health_check(CommandContext& ctx, ArgDecoder&) {
  auto state = ctx.shared<core::AppState>("state", "core::AppState");
  co_return state->server_ready.load() ? "true" : "false";
}

TaskResult backend_get_port(CommandContext& ctx, ArgDecoder&) {
  auto state = ctx.shared<core::AppState>("state", "core::AppState");
  co_return std::to_string(state->port);
}

TaskResult backend_get_local_ip(CommandContext&, ArgDecoder&) { co_return "\"127.0.0.1\""; }

TaskResult backend_get_network_settings(CommandContext&, ArgDecoder&) {
  co_return R"({"local_network_enabled":false,"public_network_enabled":false})";
}

// The text "null" is a real reply, unlike the empty optional that quit_app returns.
TaskResult backend_null_reply(CommandContext&, ArgDecoder&) { co_return "null"; }

std::string load_paired_server_credentials(CommandContext& ctx, ArgDecoder&) {
  return core::dump_compact(ctx.credentials.load());
}

std::string store_paired_server_credentials(CommandContext& ctx, ArgDecoder& args) {
  ctx.credentials.store(args.json_value("credentials"));
  return "null";
}

}  // namespace tessara::commands
