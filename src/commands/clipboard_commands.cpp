/*
 * Copies the picture behind a URL to the clipboard, and checks a context-menu request without
 * opening a menu. Copying loads the picture on the blocking pool, then awaits the host's clipboard
 * writer through a callback. A fetch error rejects the command, whereas a missing image or a
 * refused write is an ordinary reply built by clipboard_reply.
 */
#include "commands/clipboard_commands.h"

#include <variant>

#include "core/callback_await.h"
#include "core/log.h"
#include "core/runtime.h"
#include "services/desktop/clipboard_image.h"

namespace tessara::commands {
namespace {

// All fields are optional and unknown keys are tolerated, so only a wrong kind is refused.
const RecordSpec kContextMenuOptions{"ImageContextMenuOptions",
                                     {{"imageUrl", FieldKind::Text, false},
                                      {"filePath", FieldKind::Text, false},
                                      {"isVideo", FieldKind::Boolean, false}}};

}  // namespace

TaskResult copy_image_to_clipboard(CommandContext& ctx, ArgDecoder& args) {
  const std::string url = args.text("imageUrl");
  // The download and the decode wait on the network and burn CPU: both run on the blocking pool.
  auto job = [url]() -> std::variant<services::ClipboardPicture, services::ClipboardFetchError> {
    try {
      return services::load_clipboard_picture(url);
    } catch (const services::ClipboardFetchError& e) {
      // Handed back as a value, then rethrown as CommandError once the coroutine resumes.
      return e;
    }
  };
  auto loaded = co_await core::run_blocking(job);
  if (auto* failed = std::get_if<services::ClipboardFetchError>(&loaded)) throw CommandError(failed->what());
  auto& picture = std::get<services::ClipboardPicture>(loaded);
  if (!picture.image) co_return services::clipboard_reply(picture.error);

  // Stands when the host has no writer; otherwise the writer's answer replaces it, and nullopt
  // means success.
  std::optional<std::string> refused = std::string("no clipboard is available");
  if (const auto& write = ctx.host.write_clipboard_image) {
    auto start = [&write, image = picture.image](platform::ClipboardDone done) { write(image, std::move(done)); };
    refused = co_await core::await_callback<std::optional<std::string>>(start);
  }
  if (refused) co_return services::clipboard_reply("Failed to write image to clipboard: " + *refused);
  co_return services::clipboard_reply(std::nullopt);
}

TaskResult show_image_context_menu(CommandContext&, ArgDecoder& args) {
  // The page draws its own menu; the options are read (and checked) only.
  args.record("options", kContextMenuOptions);
  core::log::info("tessara_lib::commands", "Context menu requested - frontend should handle this");
  // JSON text, not nullopt: an empty optional would leave the page without a reply.
  co_return "null";
}

}  // namespace tessara::commands
