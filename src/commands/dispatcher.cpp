/*
 * Routes a call by name to its command body and sends the outcome back through call.respond.
 * handle finds the entry in a static table, then either runs a sync body on the calling thread and
 * replies before returning, or spawns run_task on the executor and returns at once. Both paths
 * build a CommandContext and an ArgDecoder, turn a std::exception into a failed reply, and send
 * nothing when a body yields no value. Running tasks share ownership of Impl, so it can outlive
 * the dispatcher.
 */
#include "commands/dispatcher.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "commands/app_commands.h"
#include "commands/arg_decoder.h"
#include "commands/clipboard_commands.h"
#include "commands/credential_store.h"
#include "commands/native_video_commands.h"
#include "commands/direct_file_commands.h"
#include "commands/remote_commands.h"
#include "commands/svp_commands.h"
#include "platform/shell.h"

namespace tessara::commands {
namespace asio = boost::asio;
using core::Json;

struct CommandDispatcher::Impl {
  Impl(platform::StateRegistry& r, asio::any_io_executor e, CommandHost h)
      : registry(r), executor(std::move(e)), host(std::move(h)), credentials(host.data_dir) {}
  // Held by reference: the registry must outlive the dispatcher and also any task still running
  // after it is gone.
  platform::StateRegistry& registry;
  asio::any_io_executor executor;
  // Must stay declared above `credentials`, which is built from host.data_dir. Members are
  // initialized in declaration order, so swapping the two would read a host that does not exist
  // yet.
  CommandHost host;
  PairedServerCredentials credentials;
};

namespace {

using Impl = CommandDispatcher::Impl;

// A sync body answers the reply's JSON text; a task body may answer nothing (the process ends).
using SyncBody = std::string (*)(CommandContext&, ArgDecoder&);
using TaskBody = asio::awaitable<std::optional<std::string>> (*)(CommandContext&, ArgDecoder&);

// Exactly one of the two pointers is set, and it matches info.mode. handle relies on this and
// calls the pointer without a null check.
struct Entry {
  CommandInfo info;
  SyncBody sync = nullptr;
  TaskBody task = nullptr;
};

// Building entries through these two helpers keeps the mode and the body pointer in step.
Entry sync(std::string_view name, SyncBody body) { return {{name, CommandMode::Sync}, body, nullptr}; }
Entry task(std::string_view name, TaskBody body) { return {{name, CommandMode::Task}, nullptr, body}; }

// Built on first use and not changed afterwards, so pointers to its entries stay valid while tasks
// run. The command name passed in a context is the table's own, not the caller's.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      sync("get_app_version", get_app_version),
      task("quit_app", quit_app),
      task("show_in_folder", show_in_folder),
      task("backend_status", backend_status),
      task("backend_health_check", backend_health_check),
      task("backend_get_port", backend_get_port),
      task("backend_get_local_ip", backend_get_local_ip),
      task("backend_get_network_settings", backend_get_network_settings),
      task("backend_start", backend_null_reply),
      task("backend_stop", backend_null_reply),
      task("backend_restart", backend_null_reply),
      task("pick_direct_media_file", pick_direct_media_file),
      sync("take_startup_media_file", take_startup_media_file),
      sync("release_direct_media_file", release_direct_media_file),
      sync("report_direct_file_stage", report_direct_file_stage),
      task("read_create_drop_file", read_create_drop_file),
      sync("native_video_capabilities", native_video_capabilities),
      sync("native_video_open", native_video_open),
      sync("native_video_show_image", native_video_show_image),
      sync("native_video_first_frame", native_video_first_frame),
      sync("native_video_renderer_failed", native_video_renderer_failed),
      sync("native_video_release_viewport", native_video_release_viewport),
      sync("native_video_set_interpolation", native_video_set_interpolation),
      sync("native_video_set_paused", native_video_set_paused),
      sync("native_video_set_muted", native_video_set_muted),
      sync("native_video_set_volume", native_video_set_volume),
      sync("native_video_set_speed", native_video_set_speed),
      sync("native_video_set_viewport", native_video_set_viewport),
      sync("native_video_set_display_mode", native_video_set_display_mode),
      sync("native_video_set_desktop_player_mode", native_video_set_desktop_player_mode),
      sync("acquire_svp_video_host_epoch", acquire_svp_video_host_epoch),
      sync("update_svp_manager_playback", update_svp_manager_playback),
      sync("configure_local_video_resolution", configure_local_video_resolution),
      sync("verify_local_video_resolution", verify_local_video_resolution),
      task("test_remote_server", test_remote_server),
      task("verify_remote_handshake", verify_remote_handshake),
      task("set_remote_proxy", set_remote_proxy),
      sync("load_paired_server_credentials", load_paired_server_credentials),
      sync("store_paired_server_credentials", store_paired_server_credentials),
      task("copy_image_to_clipboard", copy_image_to_clipboard),
      task("show_image_context_menu", show_image_context_menu),
  };
  return table;
}

// Exact, case-sensitive match; nullptr for an unknown name.
const Entry* find_entry(std::string_view name) {
  for (const auto& e : entries())
    if (e.info.name == name) return &e;
  return nullptr;
}

CommandReply reject(std::string text) { return {false, std::move(text)}; }

// The body's own failures reach the page as their text; anything else as its what().
template <class F>
std::optional<CommandReply> settle(F&& run) {
  // nullopt means that no reply is to be sent, which is different from a failed reply. Only
  // exceptions derived from std::exception are turned into replies.
  try {
    auto value = run();
    if (!value) return std::nullopt;
    return CommandReply{true, std::move(*value)};
  } catch (const std::exception& e) {
    return reject(e.what());
  }
}

// impl and call are taken by value because handle returns before the task ends. The coroutine then
// owns them, and both the decoder's reference to call.args and the context's reference to the host
// remain valid across every suspension.
asio::awaitable<void> run_task(std::shared_ptr<Impl> impl, const Entry* entry, CommandCall call) {
  CommandContext ctx{entry->info.name, impl->registry, impl->host, impl->credentials, call.window};
  std::optional<CommandReply> reply;
  try {
    ArgDecoder args(entry->info.name, call.args);
    auto value = co_await entry->task(ctx, args);
    if (value) reply = CommandReply{true, std::move(*value)};
  } catch (const std::exception& e) {
    reply = reject(e.what());
  }
  // Sent after the try block, so an exception thrown by respond cannot produce a second reply. A
  // body that yields nullopt ends without calling respond.
  if (reply && call.respond) call.respond(std::move(*reply));
}

}  // namespace

const std::vector<CommandInfo>& command_table() {
  // Copies the public part of each entry once, in table order, without exposing the body pointers.
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> out;
    for (const auto& e : entries()) out.push_back(e.info);
    return out;
  }();
  return table;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandDispatcher::CommandDispatcher(platform::StateRegistry& registry, asio::any_io_executor executor,
                                     CommandHost host)
    : impl_(std::make_shared<Impl>(registry, std::move(executor), std::move(host))) {}

// Gives up only this object's share of Impl; tasks still running hold their own and finish
// normally.
CommandDispatcher::~CommandDispatcher() = default;

// The result tells whether the name is known, not whether the command succeeded: a failing body
// still gives true, and its error text goes through respond. For an unknown name respond is not
// called.
bool CommandDispatcher::handle(CommandCall call) {
  const Entry* entry = find_entry(call.name);
  if (!entry) return false;
  if (entry->info.mode == CommandMode::Task) {
    // Nothing waits for the task and nothing can cancel it.
    asio::co_spawn(impl_->executor, run_task(impl_, entry, std::move(call)), asio::detached);
    return true;
  }
  // Plain locals are enough here, unlike in run_task, because the sync body finishes before handle
  // returns. A slow sync body therefore blocks the caller.
  CommandContext ctx{entry->info.name, impl_->registry, impl_->host, impl_->credentials, call.window};
  auto reply = settle([&]() -> std::optional<std::string> {
    ArgDecoder args(entry->info.name, call.args);
    // The body returns a plain string, so the optional is always filled and a sync command replies
    // whenever respond is set.
    return entry->sync(ctx, args);
  });
  if (reply && call.respond) call.respond(std::move(*reply));
  return true;
}

}  // namespace tessara::commands
