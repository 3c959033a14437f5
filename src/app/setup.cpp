#include "app/setup.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/app_state.h"
#include "app/background_workers.h"
#include "app/data_dir.h"
#include "app/desktop_window.h"
#include "app/route_groups.h"
#include "app/shutdown.h"
#include "app/startup_media.h"
#include "app/startup_paths.h"
#include "core/log.h"
#include "db/resilience.h"
#include "platform/shell.h"
#include "server/listener.h"
#include "server/middleware/access_control.h"
#include "server/remote_server_proxy.h"
#include "core/app_state.h"
#include "services/desktop/direct_file.h"
#include "services/media/image_decode.h"
#include "services/media/media_tools.h"
#include "native_video/native_video_state.h"
#include "services/desktop/svp_manager_bridge.h"
#include "services/desktop/svp_manager_pipe.h"

namespace tessara::app {
namespace asio = boost::asio;

namespace {
constexpr const char* kSetupTarget = "tessara_lib";
}  // namespace

void setup(platform::Shell& shell, const SetupInputs& inputs) {
  // 1. Logging: standard output and BrindleHub.log in the shell's log folder.
  try {
    core::log::init_file(shell.log_dir());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Cannot open the log file: ") + e.what());
  }

  // The image decoders, while descriptors are plenty: libvips loads some of them as modules as it
  // starts, and a decode that started it during a shortage would go without them for a while.
  services::ensure_vips_started();

  // 2-4. Data folder, tools folder, port.
  const std::filesystem::path data_dir = resolve_data_dir();
  // Before anything in the folder is read or written (the library probe, settings, the reset of
  // unfinished tasks): a second program on the same folder ends here, leaving the first's work
  // alone. The shell's registry keeps the lock for as long as the program runs.
  shell.state().manage(std::make_shared<DataDirLock>(lock_data_dir(data_dir)));
  const auto resource_dir = shell.resource_dir();
  if (resource_dir) services::set_tools_folder(*resource_dir);
  const std::uint16_t port = read_server_port();

  // 5. Probe library.db before anything opens it.
  db::recover_main_database(data_dir / "library.db");

  // 6-7. The shared state.
  std::shared_ptr<core::AppState> state;
  try {
    state = build_app_state(data_dir, port, inputs.svp_bridge, inputs.lada, inputs.addon_setup);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to initialize app state: ") + e.what());
  }
  shell.state().manage(state);

  // 8-9. The interpolation-manager bridge, and its socket (mpvpipe) served detached. Without the
  // socket the rest of the program runs as before.
  shell.state().manage(inputs.svp_bridge);
  try {
    const auto socket = services::svp_manager_socket_path();
    services::SvpWindowHost host;
    host.emit = [&shell](const std::string& event, const std::string& payload) { shell.emit("main", event, payload); };
    host.main_display_name = [&shell] { return shell.main_display_name(); };
    host.ipc_server_path = socket.string();
    inputs.svp_bridge->set_window_host(std::move(host));
    asio::co_spawn(inputs.executor, services::svp_manager_pipe_server(inputs.svp_bridge, socket), asio::detached);
  } catch (const std::exception& e) {
    core::log::warn("tessara_lib::svp_manager_bridge", "[SVPManager] bridge unavailable: {}", e.what());
  }

  // 10. A media file named on the command line; a failed classification is dropped silently.
  auto startup_media = std::make_shared<services::StartupMediaState>();
  MediaArgs media = scan_media_args(inputs.args);
  if (media.candidate) {
    auto classified = services::classify_direct_media_path(*media.candidate);
    if (auto* item = std::get_if<services::DirectMediaFile>(&classified)) {
      item->svp = media.svp;
      item->muted = media.mute;
      core::log::info(kSetupTarget, "[DirectFile] captured startup video {}", item->filename);
      startup_media->item = std::move(*item);
    }
  }
  shell.state().manage(startup_media);

  // 11-12. Native video state; the asset scope handed to the state before the worker adds to it.
  shell.state().manage(std::make_shared<native_video::NativeVideoState>());
  state->asset_scope.set(shell.asset_scope());

  // 13-14. Front end.
  const auto frontend_dir = locate_frontend_dir(resource_dir, executable_dir());
  core::log::info(kSetupTarget, "[Startup] Data dir: {}", data_dir.string());
  core::log::info(kSetupTarget, "[Startup] Frontend dir: {}", debug_optional_path(frontend_dir));

  // 15. The HTTP server, detached; a failure (port taken, ...) is logged by its task. The desktop
  // goes on without a server (its window still works). Headless, the server is the only way in: a
  // start that cannot listen ends here, before its task queue and watchers would work on a data
  // folder that another instance may be serving.
  server::ServerConfig server_config;
  server_config.port = port;
  server_config.server_ready = std::shared_ptr<std::atomic<bool>>(state, &state->server_ready);
  server_config.router.data_dir = data_dir;
  server_config.router.frontend_dir = frontend_dir;
  server_config.router.groups = api_route_groups(state);
  server_config.router.access_control = server::access_control_layer(server::make_access_control_state(*state));
  server_config.router.remote_proxy = server::remote_server_proxy(state);
  auto listening = server::spawn_serve_http(inputs.executor, std::move(server_config));
  if (!shell.windowed()) {
    try {
      listening.get();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Cannot start the HTTP server: ") + e.what());
    }
  }

  // 16. The start-up worker, detached.
  asio::co_spawn(inputs.executor, start_background_workers(state), asio::detached);

  // 17-19. Main window, quit flag, tray.
  if (shell.windowed() && !shell.has_main_window()) throw std::runtime_error("the main window does not exist");
  shell.state().manage(std::make_shared<QuitRequested>());
  connect_desktop_window(shell, inputs.executor, port);
  shell.build_tray(port);

  // 20.
  core::log::info(kSetupTarget, "BrindleHub started (back end embedded in the desktop process)");
}

}  // namespace tessara::app
