#pragma once
// The windowed shell's own header, for its source files only (they alone compile with the toolkit's
// headers): the GtkShell class and the few helpers its pieces share. The pieces are gtk_shell.cpp
// (the loop, the way out and the program's icon), gtk_window.cpp (the window, its geometry and saved
// state, drops and navigation), gtk_page_bridge.cpp (the page's schemes and its messages),
// gtk_tray.cpp, gtk_dialogs.cpp, gtk_clipboard.cpp and gtk_testing.cpp (the hooks for tests).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/gtk_shell.h"
#include "platform/shell.h"

namespace tessara::platform {

namespace gtk_detail {

// Runs `f` from the shell's loop, always queued: invoking it directly would run it on a caller's
// thread whenever that thread happens to be able to take the main context (before the loop runs).
void on_loop(std::function<void()> f);

// One pending page promise (gtk_page_bridge.cpp); `respond_with` settles it from any thread.
class PendingReply;
void respond_with(const std::shared_ptr<PendingReply>& pending, bool ok, std::string value);

// The scheme of a URI, lower-cased; empty when it has none.
std::string scheme_of(std::string_view uri);

// A picture's pixels as 8-bit RGBA rows (an opaque picture gets alpha 255).
IconImage rgba_of(GdkPixbuf* pixbuf);

}  // namespace gtk_detail

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  const char* kind() const override { return "gtk"; }
  StateRegistry& state() override { return state_; }
  std::shared_ptr<AssetScope> asset_scope() override { return scope_; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  bool windowed() const override { return true; }
  bool has_main_window() const override { return window_ != nullptr; }
  void build_tray(std::uint16_t port) override;

  int run(const std::function<void()>& ready, ExitHandler on_exit) override;
  void request_exit(int code) override;

  void set_ipc_handler(IpcHandler h) override { ipc_ = std::move(h); }
  void set_window_event_handler(WindowEventHandler h) override { window_events_ = std::move(h); }
  void set_tray_handler(TrayHandler h) override { tray_ = std::move(h); }
  void set_second_instance_handler(std::function<void(std::vector<std::string>)> h) override {
    second_instance_ = std::move(h);
  }
  void run_script(const std::string& label, const std::string& script) override;
  void emit(const std::string& label, const std::string& name, const std::string& payload_json) override;
  void save_window_state() override;
  std::string main_display_name() const override {
    std::lock_guard lock(display_mu_);
    return display_name_;
  }
  void hide_window(const std::string& label) override {
    if (label == "main" && window_) gtk_widget_hide(window_);
  }
  void restore_window(const std::string& label, const std::string& script) override;
  bool open_uri(const std::string& uri) override {
    return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr) != FALSE;
  }
  void pick_file(std::vector<FileFilter> filters, FilePickDone done) override;
  void write_clipboard_image(std::shared_ptr<const ClipboardImage> image, ClipboardDone done) override;

  // Test hooks.
  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkWidget* tray_menu() const { return tray_menu_; }
  AppIndicator* indicator() const { return indicator_; }
  const std::string& secret() const { return secret_; }
  void deliver_drop(const std::string& label, const std::vector<std::string>& paths, double x, double y) {
    WindowEvent e{WindowEvent::Kind::FileDrop, label, paths, x, y, false};
    if (window_events_) window_events_(e);
  }

 private:
  using PendingReply = gtk_detail::PendingReply;

  void build_window();
  void restore_geometry();
  void deliver(const ExitRequest& r);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void shell_operation(const std::string& op, const core::Json& args, const std::shared_ptr<PendingReply>& reply);
  void open_dialog(const core::Json& args, const std::shared_ptr<PendingReply>& reply);
  // Keeps the size and position the window has when neither maximised nor about to be: what a
  // saved maximised state must come back to once unmaximised. Tells the page of every new size.
  void note_geometry(int width, int height);
  void maximize();
  // Remembers the model name of the monitor showing the main window, so other threads can read it
  // without waiting for this loop.
  void note_display();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self) {
    static_cast<GtkShell*>(self)->handle_message(v, r);
    return TRUE;
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* req, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent* e, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);
  static void on_tray_item(GtkMenuItem* item, gpointer self);
  static gboolean on_instance(gint fd, GIOCondition, gpointer self);
  static gboolean on_signal(gpointer self);

  GtkShellOptions options_;
  StateRegistry state_;
  std::shared_ptr<AssetScope> scope_ = std::make_shared<AssetScope>();
  std::string secret_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  GdkPixbuf* icon_ = nullptr;  // the program's icon, decoded when the shell is made
  IpcHandler ipc_;
  WindowEventHandler window_events_;
  TrayHandler tray_;
  std::function<void(std::vector<std::string>)> second_instance_;
  mutable std::mutex display_mu_;
  std::string display_name_;
  ExitHandler on_exit_;
  int exit_code_ = 0;
  bool running_ = false;
  // The unmaximised geometry (logical pixels), and whether a maximise was asked for and not yet
  // answered by the window system.
  struct Geometry {
    int width = 0, height = 0, x = 0, y = 0;
  };
  std::optional<Geometry> normal_;
  bool maximize_pending_ = false;
  std::pair<int, int> last_size_{0, 0};
  // A drop of files the shell has taken from the web view, waiting for the file list.
  struct PendingDrop {
    GdkDragContext* context = nullptr;  // referenced while pending
    double x = 0, y = 0;                // physical pixels
  };
  std::optional<PendingDrop> pending_drop_;
  // The last primary-button press on the page: where a window move starts from.
  struct Press {
    guint button = 1;
    gint x_root = 0, y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  } press_;
};

}  // namespace tessara::platform
