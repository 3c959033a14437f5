#include "app/desktop_window.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/data_dir.h"
#include "app/shutdown.h"
#include "commands/dispatcher.h"
#include "core/log.h"
#include "platform/file_manager.h"
#include "platform/shell.h"

namespace tessara::app {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "tessara_lib";

void on_window_event(platform::Shell& shell, platform::WindowEvent& e) {
  if (e.kind != platform::WindowEvent::Kind::CloseRequested) return;
  auto quit = shell.state().try_get<QuitRequested>();
  if (quit && quit->value.load()) {
    core::log::info(kTarget, "Quit requested, closing window...");
    return;
  }
  core::log::info(kTarget, "Window close requested, hiding to tray...");
  shell.run_script("main", kHideScript);
  shell.save_window_state();
  e.prevent_close = true;
  shell.hide_window("main");
}

}  // namespace

void restore_main_window(platform::Shell& shell) { shell.restore_window("main", kRestoreScript); }

void connect_desktop_window(platform::Shell& shell, const asio::any_io_executor& ex, std::uint16_t port) {
  commands::CommandHost host;
  host.data_dir = [] { return resolve_data_dir(); };
  host.quit = [&shell]() { return shutdown_and_exit(shell); };
  host.show_in_folder = [](const std::string& path) { platform::show_in_file_manager(path); };
  auto dispatcher = std::make_shared<commands::CommandDispatcher>(shell.state(), ex, std::move(host));

  shell.set_ipc_handler([dispatcher](platform::IpcCall call) {
    commands::CommandCall c;
    c.name = std::move(call.name);
    c.args = core::parse_lenient(call.args_json);
    if (!c.args) c.args = core::Json::object();
    c.window = std::move(call.window);
    c.respond = [respond = std::move(call.respond)](commands::CommandReply r) { respond(r.ok, std::move(r.value)); };
    return dispatcher->handle(std::move(c));
  });
  shell.set_window_event_handler([&shell](platform::WindowEvent& e) { on_window_event(shell, e); });
  // Until a start's media file is opened in the page, a later start only brings the window back.
  shell.set_second_instance_handler([&shell](std::vector<std::string>) {
    auto quit = shell.state().try_get<QuitRequested>();
    if (quit && quit->value.load()) return;
    restore_main_window(shell);
  });
  shell.set_tray_handler([&shell, ex, port](const std::string& id) {
    if (id == "open") restore_main_window(shell);
    // Always 127.0.0.1, whatever address the server binds; a failure to start is not reported.
    if (id == "browser") shell.open_uri("http://127.0.0.1:" + std::to_string(port));
    if (id == "quit") asio::co_spawn(ex, shutdown_and_exit(shell), asio::detached);
  });
}

}  // namespace tessara::app
