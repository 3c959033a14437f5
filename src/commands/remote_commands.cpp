/*
 * Runs the remote-server commands as coroutines: decode the arguments, await the service, return
 * JSON text. The context and the decoder are used before the first co_await and not after it, so
 * what crosses the suspension is owned by the coroutine.
 */
#include "commands/remote_commands.h"

#include "commands/command_context.h"
#include "core/json.h"
#include "core/app_state.h"
#include "services/desktop/remote_server_commands.h"

namespace tessara::commands {

// A failure to make an HTTP client is the only failure of these calls; it reaches the page as its text.
TaskResult test_remote_server(CommandContext&, ArgDecoder& args) {
  std::string url = args.text("url");
  std::optional<std::string> username = args.optional_text("username");
  std::optional<std::string> password = args.optional_text("password");
  std::optional<std::string> token = args.optional_text("token");
  // Default options, which the page cannot influence. As a local in the coroutine frame they stay
  // valid during the await.
  const services::RemoteCommandOptions options;
  core::OrderedJson reply = co_await services::test_remote_server(std::move(url), std::move(username),
                                                                   std::move(password), std::move(token), options);
  co_return core::dump_compact(reply);
}

TaskResult verify_remote_handshake(CommandContext&, ArgDecoder& args) {
  std::string url = args.text("url");
  std::string nonce = args.text("nonce");
  const services::RemoteCommandOptions options;
  core::OrderedJson reply = co_await services::verify_remote_handshake(std::move(url), std::move(nonce), options);
  co_return core::dump_compact(reply);
}

TaskResult set_remote_proxy(CommandContext& ctx, ArgDecoder& args) {
  std::optional<std::string> url = args.optional_text("url");
  std::optional<std::string> fallback = args.optional_text("fallbackUrl");
  std::optional<std::string> token = args.optional_text("token");
  std::optional<std::string> expected = args.optional_text("expectedUrl");
  // Holding the shared pointer in the frame keeps the AppState alive while the service works on
  // its proxy.
  auto state = ctx.shared<core::AppState>("state", "core::AppState");
  // Tested after decoding, so argument errors come first, and before the dereference below, which
  // needs a proxy.
  if (!state->remote_proxy) throw CommandError("The remote proxy is not set up");
  co_await services::set_remote_proxy(*state->remote_proxy, std::move(url), std::move(fallback), std::move(token),
                                      std::move(expected));
  // Success without a value is still JSON text.
  co_return "null";
}

}  // namespace tessara::commands
