#pragma once
// What the system needs of a desktop shell. Two implementations: headless (no display, no window;
// servers, tests, CI) and GTK (window, tray, web view). Start-up code talks only to this interface.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tessara::platform {

// Values looked up by type (one per type), as the desktop commands and window handlers find the
// shared state. The first registration of a type wins; later ones are dropped.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> values_;
};

// The web view's file allow-list: which files the asset scheme may serve. A directory allowed
// recursively admits itself and everything below it, under the path given as well as its
// normalised and canonical forms. Nothing is ever removed.
class AssetScope {
 public:
  // Allows `dir` and everything below it. Returns an error text when the path cannot become an
  // entry (empty, relative, or holding a NUL byte); a repeated allow changes nothing.
  std::optional<std::string> allow_directory(const std::filesystem::path& dir);
  // True when the canonical form of `file` (which must exist) lies inside an allowed directory.
  bool is_allowed(const std::filesystem::path& file) const;
  // The entries as stored (for diagnostics and tests).
  std::vector<std::filesystem::path> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
};

// An exit request as the shell reports it: with a code when the program itself asked to exit,
// without one when the shell asks (a signal in the headless shell, the window system in GTK).
struct ExitRequest {
  std::optional<int> code;
};

// A call from the window's page: an IPC command (or a shell operation the shell serves itself).
struct IpcCall {
  std::string name;
  // The argument object as JSON text.
  std::string args_json = "{}";
  // Label of the calling window.
  std::string window = "main";
  // Settles the page's promise with the reply's JSON text (`ok`) or an error text. Safe from any
  // thread; called at most once.
  std::function<void(bool ok, std::string value)> respond;
};
// False when the name is not served: the shell then answers "Command {} not found".
using IpcHandler = std::function<bool(IpcCall)>;

// A window event the program handles (close requests, file drops).
struct WindowEvent {
  enum class Kind { CloseRequested, FileDrop };
  Kind kind = Kind::CloseRequested;
  std::string window;
  // FileDrop: every dropped path in the shell's order, and the drop point in physical pixels.
  std::vector<std::string> paths;
  double x = 0, y = 0;
  // CloseRequested: set by the handler to keep the window open.
  bool prevent_close = false;
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

// One filter of the open-file dialog: a name and the extensions it admits (no dots).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
// What the open-file dialog answered: nothing when cancelled; `local` false when the choice is not
// a file-system path (a remote location).
struct FileSelection {
  bool local = true;
  std::string path;
};
using FilePickDone = std::function<void(std::optional<FileSelection>)>;
// An image for the clipboard: 8-bit RGBA rows, top to bottom, alpha not premultiplied.
struct ClipboardImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
// Called with nothing on success, else the clipboard's description of the failure.
using ClipboardDone = std::function<void(std::optional<std::string>)>;
// The id of a clicked tray entry ("open", "browser", "quit").
using TrayHandler = std::function<void(const std::string& id)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // "headless" or "gtk".
  virtual const char* kind() const = 0;
  virtual StateRegistry& state() = 0;
  virtual std::shared_ptr<AssetScope> asset_scope() = 0;
  // The folder of the program's resource files; none when the shell has no such folder.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // Where the log file goes: ${XDG_STATE_HOME:-~/.local/state}/tessara.
  virtual std::filesystem::path log_dir() const;
  // A shell with windows cannot start without its main window; the headless one has none.
  virtual bool windowed() const = 0;
  // The main window (label "main") exists.
  virtual bool has_main_window() const = 0;
  // Builds the tray icon and menu; the headless shell has none. Throws on failure.
  virtual void build_tray(std::uint16_t port) = 0;

  // Called on the loop's thread for every exit request. Return true to prevent the exit.
  using ExitHandler = std::function<bool(const ExitRequest&)>;
  // Runs the event loop on the calling thread: calls `ready` once when the loop runs (an exception
  // from it ends the loop with a fatal error), passes every exit request to `on_exit`, and returns
  // the exit code once an exit request was let through.
  virtual int run(const std::function<void()>& ready, ExitHandler on_exit) = 0;
  // The program's own request to exit with `code`; the shell raises an exit request carrying it.
  // Safe from any thread.
  virtual void request_exit(int code) = 0;

  // The window side; the headless shell has no window and ignores all of these. Handlers are set
  // before run(); they are called on the loop's thread.
  virtual void set_ipc_handler(IpcHandler) {}
  virtual void set_window_event_handler(WindowEventHandler) {}
  virtual void set_tray_handler(TrayHandler) {}
  // Runs a script in the page of window `label`; failures are ignored.
  virtual void run_script(const std::string& /*label*/, const std::string& /*script*/) {}
  // Sends the page of window `label` the event `name` with a JSON payload.
  virtual void emit(const std::string& /*label*/, const std::string& /*name*/, const std::string& /*payload_json*/) {}
  // Saves the main window's geometry and maximised state.
  virtual void save_window_state() {}
  virtual void hide_window(const std::string& /*label*/) {}
  // Show, un-minimise, run `script` in the page, focus: each step tried even if one failed.
  virtual void restore_window(const std::string& /*label*/, const std::string& /*script*/) {}
  // Called with the command line of a later start that handed itself over to this instance.
  virtual void set_second_instance_handler(std::function<void(std::vector<std::string>)>) {}
  // The system's name of the display that shows the main window; "" when there is none or it has
  // no name. Safe from any thread, never waits for the window's loop.
  virtual std::string main_display_name() const { return {}; }
  // Opens an address with the desktop's default handler; false when that could not start.
  virtual bool open_uri(const std::string& /*uri*/) { return false; }
  // Shows the open-file dialog for one file over the main window; `done` is called once, from the
  // loop's thread. A shell without windows answers as a cancelled dialog.
  virtual void pick_file(std::vector<FileFilter> /*filters*/, FilePickDone done) { done(std::nullopt); }
  // Replaces the clipboard's content with an image; `done` is called once, from any thread.
  virtual void write_clipboard_image(std::shared_ptr<const ClipboardImage> image, ClipboardDone done);
};

}  // namespace tessara::platform
