#pragma once
// The windowed shell: GTK 3 and WebKitGTK. One window "main" shows the embedded front end from
// bhapp://localhost; bhasset://localhost/<percent-encoded absolute path> serves the files the asset
// scope admits. The page reaches the program through the "brindlehub" script-message handler,
// only from the app origin's top frame and only with this run's secret. SIGINT and SIGTERM are the
// shell's exit requests. This header is free of GTK types; the shell exists only in builds with GTK.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/shell.h"

namespace tessara::platform {

struct GtkShellOptions {
  // Where the window's geometry is kept: ${XDG_CONFIG_HOME}/tessara/.window-state.json.
  std::filesystem::path window_state_file;
  // The program for the autostart entry.
  std::filesystem::path executable;
  // The page the window opens (tests point it elsewhere).
  std::string start_url = "bhapp://localhost/index.html";
  // Catch SIGINT/SIGTERM as exit requests (tests leave signals alone).
  bool catch_signals = true;
  // Build the tray icon (tests may run without a tray host).
  bool tray = true;
  // The listening single-instance socket (owned by the shell from then on); -1 for none.
  int instance_fd = -1;
};

// The default window-state file.
std::filesystem::path default_window_state_file();

class GtkShell;

// True when the program has the windowed shell and a display can be opened (GTK is then set up
// on the calling thread).
bool display_available();

// A GTK shell when the program was built with GTK and a display can be opened; else null. Must be
// called on the thread that will run the shell's loop. Throws std::runtime_error when the program's
// icon does not decode (the start cannot go on).
std::unique_ptr<Shell> make_gtk_shell(const GtkShellOptions& options);

// An icon's pixels, shaped like a clipboard image: 8-bit RGBA rows, alpha not premultiplied.
using IconImage = ClipboardImage;

// Decodes icon bytes as the shell decodes the program's icon (platform/app_icon.h) for the window and
// the tray: a PNG that must give an image of 32 x 32 pixels. The pixels as RGBA; throws
// std::runtime_error with the reason otherwise (and always in a build without GTK).
IconImage decode_app_icon(std::span<const std::uint8_t> png);

// Hooks for tests that drive the real window from another thread. Each call is carried to the
// loop's thread and waited for.
namespace gtk_testing {
// Runs `body` as an async function in the main window's page (in a separate script world, so it
// sees neither the secret nor the page's globals unless `page_world`) and answers its result as
// JSON text, or "error: <text>" when it threw.
std::string call_in_page(Shell& shell, const std::string& body, bool page_world = true);
// Starts `body` as above in the page's own world and returns at once, without waiting for its result:
// for a call after which the loop may end before any answer could come back (the page's quit).
void start_in_page(Shell& shell, const std::string& body);
// The current URI of the main window's page.
std::string page_uri(Shell& shell);
// Window geometry: {"width","height","maximized","visible","decorated","x","y"} as JSON text, x and y
// being the page's top-left corner on the screen.
std::string window_facts(Shell& shell);
// Asks the window system to resize the window (as a user's drag would).
void resize_window(Shell& shell, int width, int height);
// Closes the main window as its close button would.
void request_close(Shell& shell);
// Delivers a drop on window `label`.
void drop(Shell& shell, const std::string& label, const std::vector<std::string>& paths, double x, double y);
// Saves a PNG of the window's page.
bool snapshot(Shell& shell, const std::filesystem::path& png);
// The per-run secret (so a test can make a wrong one).
std::string secret(Shell& shell);
// Clicks the tray menu's entry `id` ("open", "browser", "quit") `times` times in one turn of the
// loop; false when there is no such entry.
bool activate_tray_item(Shell& shell, const std::string& id, int times = 1);
// Waits for the open-file dialog and answers it as a user would: chooses `choice` (a file, or the
// folder of a folder dialog), or cancels when none. Answers the dialog's title; none when no dialog
// came up within `bound`.
std::optional<std::string> answer_file_dialog(Shell& shell, const std::optional<std::filesystem::path>& choice,
                                              std::chrono::milliseconds bound);
// Waits for a message box of the page (alert, confirm, prompt) and answers it with OK or Cancel.
// Answers the box's title; none when no box came up within `bound`.
std::optional<std::string> answer_message_dialog(Shell& shell, bool accept, std::chrono::milliseconds bound);
// The image on the clipboard, read back through GTK as RGBA; none when it holds no image.
std::optional<ClipboardImage> clipboard_image(Shell& shell);
// The first image of the main window's icon as the window system holds it (_NET_WM_ICON), as RGBA;
// none when the window is not shown or has no icon.
std::optional<IconImage> window_icon(Shell& shell);
// The icon the tray was given (a file path); none when there is no tray.
std::optional<std::string> tray_icon(Shell& shell);
}  // namespace gtk_testing

}  // namespace tessara::platform
