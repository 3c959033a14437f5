#pragma once
// The window side of the program: the page's IPC calls go to the command dispatcher, a close of
// the main window hides it to the tray (unless the program is quitting), and the tray's entries
// restore the window, open the local address in the browser, or quit.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace tessara::platform {
class Shell;
}

namespace tessara::app {

// Run in the page before the window hides: media paused, images unloaded, the page marked hidden.
inline constexpr const char* kHideScript =
    "document.querySelectorAll('video, audio').forEach(el => el.pause());"
    "document.querySelectorAll('img').forEach(el => { el.dataset.lazySrc = el.src; el.src = ''; });"
    "window.__tessara_hidden = true;";
// Run in the page when the window comes back; does nothing unless the page was hidden.
inline constexpr const char* kRestoreScript =
    "if (window.__tessara_hidden) {"
    "document.querySelectorAll('img[data-lazy-src]').forEach(el => { el.src = el.dataset.lazySrc; delete "
    "el.dataset.lazySrc; });"
    "window.__tessara_hidden = false;}";

// Installs the handlers on the shell; call after the shared state is registered and before the
// page loads. `port` is the server's port (the tray's browser entry).
void connect_desktop_window(platform::Shell& shell, const boost::asio::any_io_executor& ex, std::uint16_t port);

// A later start's media file: classified, registered and sent to the page as
// "direct-file-open-requested" (a file that fails the checks is dropped silently). `args` is the
// later start's whole command line, its program path first.
void open_second_instance_media(platform::Shell& shell, const std::vector<std::string>& args);

// Show, un-minimise, run the restore script, focus.
void restore_main_window(platform::Shell& shell);

}  // namespace tessara::app
