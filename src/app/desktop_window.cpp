/*
 * Connects the shell to the rest of the program: page calls go to the command dispatcher, dropped
 * files and a later start's media are registered and announced to the page, and tray clicks
 * restore the window, open the browser or quit. The installed handlers hold the shell by
 * reference, so it must outlive them. They share the QuitRequested flag, which lets a close go
 * through and makes a later start be ignored once quitting has begun.
 */
#include "app/desktop_window.h"

#include <memory>
#include <stdexcept>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/data_dir.h"
#include "app/shutdown.h"
#include "app/startup_media.h"
#include "commands/dispatcher.h"
#include "core/log.h"
#include "platform/file_manager.h"
#include "platform/shell.h"
#include "core/app_state.h"
#include "services/desktop/create_drops.h"
#include "services/desktop/direct_file.h"

namespace tessara::app {
namespace asio = boost::asio;

namespace {
constexpr const char* kDesktopWindowTarget = "tessara_lib";

void on_window_event(platform::Shell& shell, platform::WindowEvent& e) {
  if (e.kind == platform::WindowEvent::Kind::FileDrop) {
    if (e.window != "main") return;
    // Registered before the page is told, so a request the page makes in answer to the event finds
    // the paths already known.
    services::create_file_drops().register_drop(e.paths);
    shell.emit("main", "brindle-create-file-drop", services::drop_event_payload(e.paths, e.x, e.y));
    return;
  }
  if (e.kind != platform::WindowEvent::Kind::CloseRequested) return;
  auto quit = shell.state().try_get<QuitRequested>();
  // No QuitRequested object counts as not quitting. When the flag is set, prevent_close is left
  // untouched and the close goes ahead.
  if (quit && quit->value.load()) {
    core::log::info(kDesktopWindowTarget, "Quit requested, closing window...");
    return;
  }
  core::log::info(kDesktopWindowTarget, "Window close requested, hiding to tray...");
  shell.run_script("main", kHideScript);
  // Saved while the window is still showing, so the stored state is not that of a hidden window.
  shell.save_window_state();
  e.prevent_close = true;
  shell.hide_window("main");
}

}  // namespace

void open_second_instance_media(platform::Shell& shell, const std::vector<std::string>& args) {
  auto state = shell.state().try_get<core::AppState>();
  if (!state || !state->direct_files) return;
  if (args.empty()) return;
  // The program path is dropped so it cannot be taken for the media file: {"app", "clip.mp4"}
  // scans just "clip.mp4", and {"app"} scans nothing. The empty check above keeps begin() + 1
  // within range.
  const MediaArgs media = scan_media_args({args.begin() + 1, args.end()});
  if (!media.candidate) return;
  auto classified = services::classify_direct_media_path(*media.candidate);
  auto* item = std::get_if<services::DirectMediaFile>(&classified);
  if (!item) return;
  // Both flags come from the command line, not from classifying the path. They are set before the
  // file is registered and written out, so the table and the page get the same values.
  item->svp = media.svp;
  item->muted = media.mute;
  services::register_direct_media_file(*state->direct_files, *item);
  core::log::info(kDesktopWindowTarget, "[DirectFile] opening media from second instance {}", item->filename);
  std::string payload;
  try {
    payload = services::write_direct_media_file(*item);
  } catch (const std::runtime_error&) {
    return;  // a path that cannot travel as JSON: the file stays registered, no event
  }
  shell.emit("main", "direct-file-open-requested", payload);
}

void restore_main_window(platform::Shell& shell) { shell.restore_window("main", kRestoreScript); }

void connect_desktop_window(platform::Shell& shell, const asio::any_io_executor& ex, std::uint16_t port) {
  commands::CommandHost host;
  host.data_dir = [] { return resolve_data_dir(); };
  host.quit = [&shell]() { return shutdown_and_exit(shell); };
  host.show_in_folder = [](const std::string& path) { platform::show_in_file_manager(path); };
  host.pick_file = [&shell](std::vector<platform::FileFilter> filters, platform::FilePickDone done) {
    shell.pick_file(std::move(filters), std::move(done));
  };
  host.write_clipboard_image = [&shell](std::shared_ptr<const platform::ClipboardImage> image,
                                        platform::ClipboardDone done) {
    shell.write_clipboard_image(std::move(image), std::move(done));
  };
  auto dispatcher = std::make_shared<commands::CommandDispatcher>(shell.state(), ex, std::move(host));

  // The handler's copy of the pointer keeps the dispatcher alive after this function returns.
  shell.set_ipc_handler([dispatcher](platform::IpcCall call) {
    commands::CommandCall c;
    c.name = std::move(call.name);
    c.args = core::parse_lenient(call.args_json);
    // Arguments that do not parse become {}, so the call still reaches the dispatcher and is
    // answered there.
    if (!c.args) c.args = core::Json::object();
    c.window = std::move(call.window);
    c.respond = [respond = std::move(call.respond)](commands::CommandReply r) { respond(r.ok, std::move(r.value)); };
    return dispatcher->handle(std::move(c));
  });
  shell.set_window_event_handler([&shell](platform::WindowEvent& e) { on_window_event(shell, e); });
  shell.set_second_instance_handler([&shell](std::vector<std::string> args) {
    auto quit = shell.state().try_get<QuitRequested>();
    // Without this check a second start during shutdown would bring back a window that is about to
    // close. Otherwise the window is restored even when the command line named no usable media.
    if (quit && quit->value.load()) return;
    open_second_instance_media(shell, args);
    restore_main_window(shell);
  });
  shell.set_tray_handler([&shell, ex, port](const std::string& id) {
    if (id == "open") restore_main_window(shell);
    // Always 127.0.0.1, whatever address the server binds; a failure to start is not reported.
    if (id == "browser") shell.open_uri("http://127.0.0.1:" + std::to_string(port));
    // Detached because the tray handler cannot wait: it returns while the shutdown runs on the
    // executor.
    if (id == "quit") asio::co_spawn(ex, shutdown_and_exit(shell), asio::detached);
  });
}

}  // namespace tessara::app
