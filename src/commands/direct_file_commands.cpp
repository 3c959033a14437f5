/*
 * Makes local media files available to the page and reads files dropped on the main window. A
 * picked file and a startup file end the same way: the record is registered in the direct files of
 * AppState and then returned as the reply, and the page later releases it by token. Classification
 * and drop reading run on the blocking pool, and their errors come back as variant values that are
 * rethrown as CommandError.
 */
#include "commands/direct_file_commands.h"

#include <mutex>
#include <optional>
#include <variant>

#include "core/callback_await.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/app_state.h"
#include "services/desktop/create_drops.h"
#include "services/desktop/direct_file.h"

namespace tessara::commands {
namespace {

constexpr const char* kTarget = "tessara_lib::direct_file";

// Throws CommandError when AppState is not registered. The caller gets a plain reference and no
// share in the ownership of the state.
services::DirectFiles& direct_files(CommandContext& ctx) {
  auto state = ctx.shared<core::AppState>("state", "core::AppState");
  return *state->direct_files;
}

// Only narrows what the dialog offers; the chosen path is still classified afterwards.
std::vector<platform::FileFilter> media_filter() {
  platform::FileFilter filter{"Media files", {}};
  for (auto ext : services::kDirectMediaExtensions) filter.extensions.emplace_back(ext);
  return {std::move(filter)};
}

// Writes the record, turning the writer's refusal into the command's.
std::string record_reply(const services::DirectMediaFile& item) {
  try {
    return services::write_direct_media_file(item);
  } catch (const std::runtime_error& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

TaskResult pick_direct_media_file(CommandContext& ctx, ArgDecoder&) {
  // Looked up before the dialog opens, so a missing registration is reported before anyone picks a
  // file. The shared pointer lives in the coroutine and keeps the state alive across both waits.
  auto state = ctx.shared<core::AppState>("state", "core::AppState");
  const auto& pick = ctx.host.pick_file;
  std::optional<platform::FileSelection> chosen;
  if (pick) {
    auto start = [&pick](platform::FilePickDone done) { pick(media_filter(), std::move(done)); };
    chosen = co_await core::await_callback<std::optional<platform::FileSelection>>(start);
  }
  // A host without a picker and a dialog that returns no selection give the same reply.
  if (!chosen) co_return "null";
  if (!chosen->local) throw CommandError("selected media is not a local filesystem path");
  const std::filesystem::path path = chosen->path;
  // Classification may run ffprobe.
  auto job = [path] { return services::classify_direct_media_path(path); };
  auto classified = co_await core::run_blocking(job);
  // The string alternative of the result is the error text, not a path.
  if (auto* error = std::get_if<std::string>(&classified)) throw CommandError(*error);
  auto& item = std::get<services::DirectMediaFile>(classified);
  services::register_direct_media_file(*state->direct_files, item);
  co_return record_reply(item);
}

std::string take_startup_media_file(CommandContext& ctx, ArgDecoder&) {
  auto slot = ctx.shared<services::StartupMediaState>("startup_state", "StartupMediaState");
  std::optional<services::DirectMediaFile> item;
  {
    std::lock_guard lock(slot->mu);
    // Emptying the slot under the lock hands the startup file out once: a second call finds
    // nothing and answers null. The lock is released before registering and logging.
    item = std::exchange(slot->item, std::nullopt);
  }
  if (!item) return "null";
  services::register_direct_media_file(direct_files(ctx), *item);
  core::log::info(kTarget, "[DirectFile] opening startup media {}", item->filename);
  return record_reply(*item);
}

std::string release_direct_media_file(CommandContext& ctx, ArgDecoder& args) {
  const std::string token = args.text("token");
  services::unregister_direct_file(direct_files(ctx), token);
  return "null";
}

std::string report_direct_file_stage(CommandContext&, ArgDecoder& args) {
  const std::string stage = args.text("stage");
  core::log::info(kTarget, "[DirectFile] frontend {}", stage);
  return "null";
}

TaskResult read_create_drop_file(CommandContext& ctx, ArgDecoder& args) {
  const std::string path = args.file_path("path").string();
  // Checked after the path is decoded, so a malformed path argument is reported first, whichever
  // window calls.
  if (ctx.window != "main") throw CommandError(services::kDropsMainWindowOnly);
  auto drops = ctx.registry.try_get<services::CreateFileDrops>();
  // The job holds only a reference. `drops` stays in the coroutine until the job has finished,
  // which keeps a registered object alive for it.
  services::CreateFileDrops& registry = drops ? *drops : services::create_file_drops();
  auto job = [&registry, path]() -> std::variant<std::string, services::DropReadError> {
    try {
      return services::write_drop_file_reply(services::read_create_drop_file(registry, path));
    } catch (const services::DropReadError& e) {
      return e;
    } catch (const std::exception&) {
      // Unexpected failures get one fixed text, so their own wording does not reach the page.
      return services::DropReadError(services::kDropJobFailed);
    }
  };
  auto result = co_await core::run_blocking(job);
  if (auto* error = std::get_if<services::DropReadError>(&result)) throw CommandError(error->what());
  co_return std::get<std::string>(std::move(result));
}

}  // namespace tessara::commands
