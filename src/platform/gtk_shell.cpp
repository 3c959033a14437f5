#include "platform/gtk_shell.h"

#include <cstdlib>
#include <stdexcept>

#include "core/atomic_file.h"

namespace tessara::platform {

std::filesystem::path default_window_state_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base =
      xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(home ? home : "") / ".config";
  return base / "tessara" / ".window-state.json";
}

}  // namespace tessara::platform

#ifndef TESSARA_HAVE_GTK

namespace tessara::platform {

bool display_available() { return false; }

std::unique_ptr<Shell> make_gtk_shell(const GtkShellOptions&) { return nullptr; }

IconImage decode_app_icon(std::span<const std::uint8_t>) {
  throw std::runtime_error("the program's icon cannot be decoded: this build has no image decoder");
}

}  // namespace tessara::platform

#else

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/app_icon.h"
#include "platform/autostart.h"
#include "platform/embedded_assets.h"
#include "platform/single_instance.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kGtkShellTarget = "tessara_lib::platform::gtk_shell";
constexpr int kDefaultWidth = 1280, kDefaultHeight = 800, kMinWidth = 800, kMinHeight = 600;
constexpr std::size_t kMaxFetchBytes = 64 * 1024 * 1024;
constexpr int kIconSize = 32;

std::string random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("cannot make the window's message secret");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A picture's pixels as 8-bit RGBA rows (an opaque picture gets alpha 255).
IconImage rgba_of(GdkPixbuf* pixbuf) {
  IconImage out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  out.rgba.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
      out.rgba.insert(out.rgba.end(), {p[0], p[1], p[2], static_cast<std::uint8_t>(channels == 4 ? p[3] : 255)});
    }
  return out;
}

// True when the PNG's chunks run whole up to its end chunk, which closes the data. The decoder does
// not tell: it shows an image cut off in its pixel data with the missing rows blank.
bool png_runs_to_its_end(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()))
    return false;
  std::size_t at = sizeof kSignature;
  // Each chunk: its length (4 bytes, big-endian), type (4), data, checksum (4).
  while (png.size() - at >= 12) {
    const std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                               (std::size_t{png[at + 2]} << 8) | std::size_t{png[at + 3]};
    if (length > png.size() - at - 12) return false;
    const bool end = std::memcmp(png.data() + at + 4, "IEND", 4) == 0;
    at += 12 + length;
    if (end) return at == png.size();
  }
  return false;
}

// Decodes the program's icon from PNG bytes; the picture (32 x 32) is the caller's to unref. Throws
// std::runtime_error with the decoder's reason: the start cannot go on without its icon.
GdkPixbuf* load_icon(std::span<const std::uint8_t> png) {
  auto failed = [](const std::string& reason) {
    return std::runtime_error("the program's icon cannot be decoded: " + reason);
  };
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    const std::string reason = error ? error->message : "no PNG decoder";
    g_clear_error(&error);
    throw failed(reason);
  }
  bool ok = png.empty() || gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // Closing is what reports a cut-off image; the loader is closed after a failed write too.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr);
  if (ok && !closed) {
    error = close_error;
    ok = false;
  }
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  const std::string reason = error ? error->message : "no image in the data";
  g_clear_error(&error);
  if (!pixbuf) throw failed(reason);
  if (!png_runs_to_its_end(png)) {
    g_object_unref(pixbuf);
    throw failed("the PNG data does not run whole to its end chunk");
  }
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  if (width != kIconSize || height != kIconSize) {
    g_object_unref(pixbuf);
    throw failed(fmt::format("the image is {} x {} pixels, not {} x {}", width, height, kIconSize, kIconSize));
  }
  return pixbuf;
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_app_page(const char* uri) {
  return uri && std::string_view(uri).rfind(std::string(kAppOrigin) + "/", 0) == 0;
}

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return "";
  std::string s(uri.substr(0, colon));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs `f` from the shell's loop, always queued: invoking it directly would run it on a caller's
// thread whenever that thread happens to be able to take the main context (before the loop runs).
void on_loop(std::function<void()> f) {
  auto* boxed = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

template <class T>
T on_loop_wait(std::function<T()> f) {
  std::promise<T> done;
  auto result = done.get_future();
  on_loop([&] {
    try {
      done.set_value(f());
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  return result.get();
}

// One pending page promise. Whatever thread settles it, the reply goes out on the loop's thread;
// one never settled (the process ended first) is released there too.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~PendingReply() {
    auto* reply = reply_;
    auto* ctx = ctx_;
    on_loop([reply, ctx] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  void settle(bool ok, std::string value) {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* ctx = JSC_CONTEXT(g_object_ref(ctx_));
    on_loop([reply, ctx, ok, value = std::move(value)] {
      if (ok) {
        // The reply travels as its JSON text: WebKit's own conversion of objects between the
        // processes does not keep the order of their members.
        // Built directly rather than parsed from JSON: a large reply (a dropped file's bytes) would
        // otherwise be escaped and parsed once more on its way.
        JSCValue* v = jsc_value_new_object(ctx, nullptr, nullptr);
        GBytes* bytes = g_bytes_new_static(value.data(), value.size());
        JSCValue* text = jsc_value_new_string_from_bytes(ctx, bytes);
        g_bytes_unref(bytes);
        jsc_value_object_set_property(v, "__json", text);
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(text);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, value.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

 private:
  std::mutex mu_;
  bool settled_ = false;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

void respond_with(const std::shared_ptr<PendingReply>& pending, bool ok, std::string value) {
  pending->settle(ok, std::move(value));
}

std::optional<GdkWindowEdge> edge_for(const std::string& direction) {
  static const std::pair<const char*, GdkWindowEdge> table[] = {
      {"East", GDK_WINDOW_EDGE_EAST},           {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},         {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST}};
  for (const auto& [name, edge] : table)
    if (direction == name) return edge;
  return std::nullopt;
}

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > kMaxFetchBytes) return 0;
  out->append(data, size * n);
  return size * n;
}

// The page's fetch through the shell: http and https only, redirects included.
Json http_fetch(const Json& args) {
  const std::string url = args.value("url", "");
  const std::string scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https") throw std::runtime_error("url not allowed on the configured scope: " + url);
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("cannot start a request");
  std::string body;
  struct curl_slist* headers = nullptr;
  if (auto h = args.find("headers"); h != args.end() && h->is_object())
    for (auto it = h->begin(); it != h->end(); ++it)
      if (it->is_string()) headers = curl_slist_append(headers, (it.key() + ": " + it->get<std::string>()).c_str());
  const std::string method = args.value("method", "GET");
  std::string request_body;
  if (auto b = args.find("body"); b != args.end() && b->is_string()) request_body = b->get<std::string>();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!request_body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body.size()));
  }
  if (auto t = args.find("timeoutMs"); t != args.end() && t->is_number_unsigned())
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t->get<std::uint64_t>()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  Json reply;
  reply["status"] = status;
  reply["body"] = body;
  return reply;
}

}  // namespace

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)), secret_(random_secret()) {
    icon_ = load_icon(app_icon_png());
    build_window();
  }
  ~GtkShell() override {
    if (options_.instance_fd >= 0) ::close(options_.instance_fd);
    if (pending_drop_) g_object_unref(pending_drop_->context);
    if (window_) gtk_widget_destroy(window_);
    if (indicator_) g_object_unref(indicator_);
    if (tray_menu_) g_object_unref(tray_menu_);
    if (context_) g_object_unref(context_);
    if (icon_) g_object_unref(icon_);
  }

  const char* kind() const override { return "gtk"; }
  StateRegistry& state() override { return state_; }
  std::shared_ptr<AssetScope> asset_scope() override { return scope_; }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
  bool windowed() const override { return true; }
  bool has_main_window() const override { return window_ != nullptr; }
  void build_tray(std::uint16_t port) override;

  int run(const std::function<void()>& ready, ExitHandler on_exit) override;
  void request_exit(int code) override {
    on_loop([this, code] { deliver(ExitRequest{code}); });
  }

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
  void build_window();
  void restore_geometry();
  void deliver(const ExitRequest& r);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void shell_operation(const std::string& op, const Json& args, const std::shared_ptr<PendingReply>& reply);
  void open_dialog(const Json& args, const std::shared_ptr<PendingReply>& reply);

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
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    shell->note_display();
  }
  static gboolean on_configure(GtkWidget*, GdkEvent* e, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->note_display();
    shell->note_geometry(e->configure.width, e->configure.height);
    return FALSE;
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    // The window system has answered a maximise (or undone one): sizes seen from now on are its own.
    if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) static_cast<GtkShell*>(self)->maximize_pending_ = false;
    return FALSE;
  }
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self) {
    static_cast<GtkShell*>(self)->emit("main", "shell:window.focus-changed", e->in ? "true" : "false");
    return FALSE;
  }
  // Keeps the size and position the window has when neither maximised nor about to be: what a
  // saved maximised state must come back to once unmaximised. Tells the page of every new size.
  void note_geometry(int width, int height) {
    if (!window_) return;
    if (!maximize_pending_ && !gtk_window_is_maximized(GTK_WINDOW(window_))) {
      Geometry g{width, height, 0, 0};
      gtk_window_get_position(GTK_WINDOW(window_), &g.x, &g.y);
      normal_ = g;
    }
    if (width != last_size_.first || height != last_size_.second) {
      last_size_ = {width, height};
      const int scale = gtk_widget_get_scale_factor(window_);
      emit("main", "shell:window.resized", core::dump_compact(Json{{"height", height * scale}, {"width", width * scale}}));
    }
  }
  void maximize() {
    if (!gtk_window_is_maximized(GTK_WINDOW(window_))) maximize_pending_ = true;
    gtk_window_maximize(GTK_WINDOW(window_));
  }
  // Remembers the model name of the monitor showing the main window, so other threads can read it
  // without waiting for this loop.
  void note_display() {
    std::string name;
    GdkWindow* surface = window_ ? gtk_widget_get_window(window_) : nullptr;
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface) : nullptr;
    if (const char* model = monitor ? gdk_monitor_get_model(monitor) : nullptr) name = model;
    std::lock_guard lock(display_mu_);
    display_name_ = std::move(name);
  }
  static void on_tray_item(GtkMenuItem* item, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessara-id"));
    if (shell->tray_ && id) shell->tray_(id);
  }
  static gboolean on_instance(gint fd, GIOCondition, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (auto args = accept_hand_off(fd); args && shell->second_instance_) shell->second_instance_(std::move(*args));
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_signal(gpointer self) {
    static_cast<GtkShell*>(self)->deliver(ExitRequest{std::nullopt});
    return G_SOURCE_CONTINUE;
  }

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

void GtkShell::build_window() {
  context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bhapp");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bhapp");
  webkit_security_manager_register_uri_scheme_as_secure(security, "bhasset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bhasset");
  webkit_web_context_register_uri_scheme(context_, "bhapp", on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "bhasset", on_asset_scheme, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "brindlehub", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::brindlehub", G_CALLBACK(on_message), this);
  // The secret goes only into the app origin's top frame; the origin is checked twice (by the
  // allow-list and by the script itself) so no other page ever sees it.
  const std::string source = fmt::format(
      "if (location.protocol === 'bhapp:' && location.host === 'localhost') {{"
      "Object.defineProperty(window, '__BRINDLEHUB_SHELL__', {{value: Object.freeze({{secret: '{}'}})}});}}",
      secret_);
  const gchar* allow[] = {"bhapp://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  // Connected before the view's own handlers run, so a drop of files never reaches WebKit.
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  // The program's icon for every window it opens (dialogs too), and for the main window itself.
  gtk_window_set_default_icon(icon_);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_icon(GTK_WINDOW(window_), icon_);
  gtk_window_set_title(GTK_WINDOW(window_), "BrindleHub");
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_widget_set_app_paintable(window_, TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
    gtk_widget_set_visual(window_, rgba);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window_), kDefaultWidth, kDefaultHeight);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  restore_geometry();
}

// The saved size, position and maximised state; the window stays undecorated whatever was saved.
void GtkShell::restore_geometry() {
  std::error_code ec;
  if (options_.window_state_file.empty() || !fs::exists(options_.window_state_file, ec)) return;
  std::string text;
  try {
    text = [&] {
      std::ifstream in(options_.window_state_file);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
  } catch (...) {
    return;
  }
  auto state = core::parse_lenient(text);
  if (!state || !state->is_object()) return;
  auto number = [&](const char* key, int fallback) {
    auto it = state->find(key);
    return it != state->end() && it->is_number_integer() ? it->get<int>() : fallback;
  };
  auto flag = [&](const char* key) {
    auto it = state->find(key);
    return it != state->end() && it->is_boolean() && it->get<bool>();
  };
  Geometry g{std::max(number("width", kDefaultWidth), kMinWidth), std::max(number("height", kDefaultHeight), kMinHeight),
             number("x", 0), number("y", 0)};
  gtk_window_set_default_size(GTK_WINDOW(window_), g.width, g.height);
  if (state->contains("x") && state->contains("y")) {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
    gtk_window_move(GTK_WINDOW(window_), g.x, g.y);
  }
  // Unmaximising later goes back to the saved size, not to the screen's.
  if (flag("maximized")) {
    normal_ = g;
    maximize();
  }
}

void GtkShell::save_window_state() {
  if (!window_ || options_.window_state_file.empty()) return;
  Json state;
  Geometry g;
  const bool maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
  if (maximized && normal_) {
    g = *normal_;
  } else {
    gtk_window_get_size(GTK_WINDOW(window_), &g.width, &g.height);
    gtk_window_get_position(GTK_WINDOW(window_), &g.x, &g.y);
  }
  state["width"] = g.width;
  state["height"] = g.height;
  state["x"] = g.x;
  state["y"] = g.y;
  state["maximized"] = maximized;
  state["visible"] = gtk_widget_get_visible(window_) != FALSE;
  state["decorated"] = gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE;
  GdkWindow* surface = gtk_widget_get_window(window_);
  state["fullscreen"] = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  try {
    std::error_code ec;
    fs::create_directories(options_.window_state_file.parent_path(), ec);
    core::write_file_atomic(options_.window_state_file, core::dump_compact(state));
  } catch (const std::exception& e) {
    core::log::warn(kGtkShellTarget, "Cannot save the window state: {}", e.what());
  }
}

int GtkShell::run(const std::function<void()>& ready, ExitHandler on_exit) {
  on_exit_ = std::move(on_exit);
  if (options_.catch_signals) {
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGTERM, on_signal, this);
  }
  if (options_.instance_fd >= 0) g_unix_fd_add(options_.instance_fd, G_IO_IN, on_instance, this);
  std::exception_ptr failure;
  // The start-up runs inside the loop; the page loads after it, so every shared object the
  // commands need is registered before the page can call one.
  on_loop([&] {
    try {
      ready();
      if (view_) webkit_web_view_load_uri(view_, options_.start_url.c_str());
      if (window_) gtk_widget_show_all(window_);
    } catch (...) {
      failure = std::current_exception();
      gtk_main_quit();
    }
  });
  running_ = true;
  gtk_main();
  running_ = false;
  if (failure) std::rethrow_exception(failure);
  return exit_code_;
}

void GtkShell::deliver(const ExitRequest& r) {
  // Every road out (the tray's Quit, the page's quit, a signal) passes here: a shown window keeps
  // its geometry for the next start. A hidden one saved it when it was hidden.
  if (window_ && gtk_widget_get_visible(window_)) save_window_state();
  const bool prevented = on_exit_ ? on_exit_(r) : false;
  if (prevented) return;
  exit_code_ = r.code.value_or(0);
  if (running_) gtk_main_quit();
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  WindowEvent e{WindowEvent::Kind::CloseRequested, "main", {}, 0, 0, false};
  if (shell->window_events_) shell->window_events_(e);
  return e.prevent_close ? TRUE : FALSE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  if (e->button == 1 && e->type == GDK_BUTTON_PRESS) {
    auto& p = static_cast<GtkShell*>(self)->press_;
    p = {e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
  }
  return FALSE;
}

// The page's alert, confirm and prompt boxes, titled with the program's name (WebKit's own say
// "JavaScript - " and the page's address). The page waits until the box is answered.
gboolean GtkShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(static_cast<GtkShell*>(self)->window_), GTK_DIALOG_MODAL,
                                          asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), "BrindleHub");
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  g_object_set_data(G_OBJECT(box), "tessara-entry", entry);
  auto answered = +[](GtkDialog* box, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    const bool ok = response == GTK_RESPONSE_OK;
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, ok);
    auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "tessara-entry"));
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok)
      webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
  };
  g_signal_connect(box, "response", G_CALLBACK(answered), webkit_script_dialog_ref(dialog));
  gtk_widget_show(box);
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
  if (t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string scheme = scheme_of(uri ? uri : "");
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: links meant for one go to the desktop's default handler.
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // A file dropped on the page must not replace it, nor may anything else open a local file.
  if (scheme == "file") {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

// A drag carrying files ends here rather than in the page: WebKit would otherwise load the file in
// place of the app (or hand it to the page). Other drags (text moved inside the page) stay WebKit's.
gboolean GtkShell::on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  bool has_files = false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) has_files = true;
  if (!has_files) return FALSE;
  if (shell->pending_drop_) g_object_unref(shell->pending_drop_->context);
  const double scale = gtk_widget_get_scale_factor(view);
  shell->pending_drop_ = PendingDrop{GDK_DRAG_CONTEXT(g_object_ref(context)), x * scale, y * scale};
  gtk_drag_get_data(view, context, uri_list, time);
  return TRUE;
}

void GtkShell::on_drag_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                            guint time, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Data WebKit asked for while the drag moved over the page is its own.
  if (!shell->pending_drop_ || shell->pending_drop_->context != context) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  const PendingDrop drop = *shell->pending_drop_;
  shell->pending_drop_.reset();
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  g_object_unref(drop.context);
  if (!paths.empty()) shell->deliver_drop("main", paths, drop.x, drop.y);
}

namespace {

void finish_bytes(WebKitURISchemeRequest* req, int status, std::string body, const std::string& content_type,
                  const std::optional<std::string>& csp) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void GtkShell::on_app_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto asset = serve_embedded_asset(path ? path : "/");
  if (!asset) {
    finish_bytes(req, 404, "Not found", "text/plain", std::nullopt);
    return;
  }
  finish_bytes(req, 200, std::move(asset->body), asset->content_type, asset->content_security_policy);
}

void GtkShell::on_asset_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  const std::string prefix = std::string(kAssetOrigin) + "/";
  std::string path;
  if (uri.rfind(prefix, 0) == 0) {
    std::string encoded = uri.substr(prefix.size());
    if (auto q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
    if (gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr)) {
      path = decoded;
      g_free(decoded);
    }
  }
  std::error_code ec;
  if (path.empty() || path[0] != '/' || !fs::is_regular_file(path, ec) || !shell->scope_->is_allowed(path)) {
    finish_bytes(req, 403, "Forbidden", "text/plain", std::nullopt);
    return;
  }
  GFile* file = g_file_new_for_path(fs::canonical(path, ec).c_str());
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (!stream) {
    finish_bytes(req, 404, "Not found", "text/plain", std::nullopt);
    return;
  }
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(fs::file_size(path, ec)));
  webkit_uri_scheme_response_set_content_type(resp, mime ? mime : "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
}

void GtkShell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the app origin's page may call, and only with this run's secret; anything else runs nothing.
  if (!view_ || !is_app_page(webkit_web_view_get_uri(view_))) {
    respond_with(pending, false, "Not allowed");
    return;
  }
  gchar* text = jsc_value_to_json(value, 0);
  std::optional<Json> message = text ? core::parse_lenient(text) : std::nullopt;
  g_free(text);
  if (!message || !message->is_object() || !message->contains("secret") || !(*message)["secret"].is_string() ||
      !same_secret((*message)["secret"].get<std::string>(), secret_) || !message->contains("cmd") ||
      !(*message)["cmd"].is_string()) {
    respond_with(pending, false, "Not allowed");
    return;
  }
  const std::string cmd = (*message)["cmd"].get<std::string>();
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  if (cmd.rfind("shell:", 0) == 0) {
    shell_operation(cmd.substr(6), args, pending);
    return;
  }
  IpcCall call{cmd, core::dump_compact(args), "main",
               [pending](bool ok, std::string v) { respond_with(pending, ok, std::move(v)); }};
  if (!ipc_ || !ipc_(std::move(call))) respond_with(pending, false, fmt::format("Command {} not found", cmd));
}

void GtkShell::shell_operation(const std::string& op, const Json& args, const std::shared_ptr<PendingReply>& reply) {
  GtkWindow* win = window_ ? GTK_WINDOW(window_) : nullptr;
  auto done = [&](std::string json = "null") { respond_with(reply, true, std::move(json)); };
  auto fail = [&](std::string text) { respond_with(reply, false, std::move(text)); };
  if (!win) return fail("window not found");
  if (op == "window.minimize") {
    gtk_window_iconify(win);
    return done();
  }
  if (op == "window.maximize") {
    maximize();
    return done();
  }
  if (op == "window.unmaximize") {
    gtk_window_unmaximize(win);
    return done();
  }
  if (op == "window.is_maximized") return done(gtk_window_is_maximized(win) ? "true" : "false");
  if (op == "window.close") {
    gtk_window_close(win);
    return done();
  }
  if (op == "window.start_dragging") {
    gtk_window_begin_move_drag(win, static_cast<gint>(press_.button), press_.x_root, press_.y_root, press_.time);
    return done();
  }
  if (op == "window.start_resize_dragging") {
    auto edge = edge_for(args.value("direction", ""));
    if (!edge) return fail("invalid resize direction");
    gtk_window_begin_resize_drag(win, *edge, static_cast<gint>(press_.button), press_.x_root, press_.y_root, press_.time);
    return done();
  }
  if (op == "opener.open") {
    const std::string target = args.value("target", "");
    const std::string scheme = scheme_of(target);
    std::string uri;
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
      uri = target;
    } else if (!target.empty() && target[0] == '/') {
      gchar* u = g_filename_to_uri(target.c_str(), nullptr, nullptr);
      if (u) uri = u;
      g_free(u);
    }
    if (uri.empty()) return fail("Not allowed to open " + target);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open";
      if (error) g_error_free(error);
      return fail(text);
    }
    return done();
  }
  if (op == "autostart.enable" || op == "autostart.disable" || op == "autostart.is_enabled") {
    try {
      if (op == "autostart.enable") enable_autostart(options_.executable);
      if (op == "autostart.disable") disable_autostart();
      if (op == "autostart.is_enabled") return done(autostart_enabled() ? "true" : "false");
      return done();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  if (op == "http.fetch") {
    // Network waits never run on the window's thread.
    boost::asio::post(core::blocking_pool(), [args, reply] {
      try {
        respond_with(reply, true, core::dump_compact(http_fetch(args)));
      } catch (const std::exception& e) {
        respond_with(reply, false, e.what());
      }
    });
    return;
  }
  if (op == "dialog.open") return open_dialog(args, reply);
  fail(fmt::format("{} not allowed", op));
}

namespace {

struct DialogWait {
  std::shared_ptr<PendingReply> reply;
  bool multiple;
};

void on_dialog_response(GtkNativeDialog* d, gint response, gpointer data) {
  std::unique_ptr<DialogWait> held(static_cast<DialogWait*>(data));
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    Json paths = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (held->multiple) result = paths;
    else if (!paths.empty()) result = paths[0];
  }
  respond_with(held->reply, true, core::dump_compact(result));
  g_object_unref(d);
}

}  // namespace

void GtkShell::open_dialog(const Json& args, const std::shared_ptr<PendingReply>& reply) {
  const bool directory = args.value("directory", false);
  const bool multiple = args.value("multiple", false);
  const std::string title = args.value("title", directory ? "Select Folder" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window_),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  auto* held = new DialogWait{reply, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

void on_pick_response(GtkNativeDialog* d, gint response, gpointer data) {
  std::unique_ptr<FilePickDone> done(static_cast<FilePickDone*>(data));
  std::optional<FileSelection> selection;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
    if (file) {
      char* local = g_file_get_path(file);
      if (local) {
        selection = FileSelection{true, local};
        g_free(local);
      } else {
        char* uri = g_file_get_uri(file);
        selection = FileSelection{false, uri ? uri : ""};
        g_free(uri);
      }
      g_object_unref(file);
    }
  }
  g_object_unref(d);
  (*done)(std::move(selection));
}

}  // namespace

void GtkShell::pick_file(std::vector<FileFilter> filters, FilePickDone done) {
  on_loop([this, filters = std::move(filters), done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, window_ ? GTK_WINDOW(window_) : nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // Remote locations are offered too, so a choice that is not a local path can be refused.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), new FilePickDone(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

void GtkShell::write_clipboard_image(std::shared_ptr<const ClipboardImage> image, ClipboardDone done) {
  // The clipboard belongs to the loop's thread.
  on_loop([image = std::move(image), done = std::move(done)] {
    if (image->width <= 0 || image->height <= 0 ||
        image->rgba.size() != static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4)
      return done(std::string("image buffer does not match its size"));
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image->width, image->height);
    if (!pixbuf) return done(std::string("cannot allocate the image"));
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const std::size_t row = static_cast<std::size_t>(image->width) * 4;
    for (int y = 0; y < image->height; ++y)
      std::memcpy(pixels + static_cast<std::size_t>(y) * stride, image->rgba.data() + y * row, row);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) {
      g_object_unref(pixbuf);
      return done(std::string("no clipboard on this display"));
    }
    gtk_clipboard_set_image(clipboard, pixbuf);
    g_object_unref(pixbuf);
    done(std::nullopt);
  });
}

void GtkShell::run_script(const std::string& label, const std::string& script) {
  if (label != "main" || !view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::emit(const std::string& label, const std::string& name, const std::string& payload_json) {
  // Events come from any thread; the page is touched only on the loop's.
  std::string script = fmt::format("window.dispatchEvent(new CustomEvent('brindlehub-shell-event', "
                                "{{detail: {{event: {}, payload: {}}}}}));",
                                core::dump_compact(Json(name)), payload_json);
  on_loop([this, label, script = std::move(script)] { run_script(label, script); });
}

void GtkShell::restore_window(const std::string& label, const std::string& script) {
  if (label != "main" || !window_) return;
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  run_script(label, script);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::build_tray(std::uint16_t) {
  if (!options_.tray) return;
  // The indicator takes an icon by theme name or by absolute file path, never as pixels. A name
  // would need the icon installed into an icon theme, which a program run from its build folder or
  // from a portable folder does not have. So the embedded PNG (it decoded when the shell was made)
  // goes unchanged into a file of our own in the user's private run-time folder (0700; the file 0600,
  // replaced atomically, so the tray host never reads half an image) and the tray gets its path.
  // The host runs as the same user; the run-time folder is emptied when the user logs out.
  const fs::path icon = private_runtime_dir() / "tray-icon.png";
  const auto png = app_icon_png();
  core::write_file_atomic(icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0600);
  indicator_ = app_indicator_new("com.tessara.app", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_full(indicator_, icon.c_str(), "BrindleHub");
  app_indicator_set_title(indicator_, "BrindleHub");
  GtkWidget* menu = gtk_menu_new();
  tray_menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  auto add = [&](const char* id, const char* label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data_full(G_OBJECT(item), "tessara-id", g_strdup(id), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  add("open", "Open BrindleHub");
  add("browser", "Open in Browser");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add("quit", "Quit");
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

bool display_available() { return gtk_init_check(nullptr, nullptr) != FALSE; }

std::unique_ptr<Shell> make_gtk_shell(const GtkShellOptions& options) {
  if (!display_available()) return nullptr;
  return std::make_unique<GtkShell>(options);
}

IconImage decode_app_icon(std::span<const std::uint8_t> png) {
  GdkPixbuf* pixbuf = load_icon(png);
  IconImage out = rgba_of(pixbuf);
  g_object_unref(pixbuf);
  return out;
}

namespace gtk_testing {

namespace {
GtkShell& gtk(Shell& shell) { return dynamic_cast<GtkShell&>(shell); }
}  // namespace

std::string call_in_page(Shell& shell, const std::string& body, bool page_world) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  on_loop([&shell, body, page_world, done] {
    auto* view = gtk(shell).view();
    if (!view) return done->set_value("error: no window");
    auto* held = new std::shared_ptr<std::promise<std::string>>(done);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, page_world ? nullptr : "tessara-test", nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> held(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!v) {
            (*held)->set_value(std::string("error: ") + (error ? error->message : "unknown"));
            if (error) g_error_free(error);
            return;
          }
          gchar* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          (*held)->set_value(json ? json : "null");
          g_free(json);
          g_object_unref(v);
        },
        held);
  });
  return result.get();
}

void start_in_page(Shell& shell, const std::string& body) {
  on_loop([&shell, body] {
    if (auto* view = gtk(shell).view())
      webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
  });
}

std::string page_uri(Shell& shell) {
  return on_loop_wait<std::string>([&] {
    auto* view = gtk(shell).view();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return std::string(uri ? uri : "");
  });
}

std::string window_facts(Shell& shell) {
  return on_loop_wait<std::string>([&] {
    GtkWidget* w = gtk(shell).window();
    if (!w) return std::string("null");
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    Json facts;
    facts["width"] = width;
    facts["height"] = height;
    facts["maximized"] = gtk_window_is_maximized(GTK_WINDOW(w)) != FALSE;
    facts["visible"] = gtk_widget_get_visible(w) != FALSE;
    facts["decorated"] = gtk_window_get_decorated(GTK_WINDOW(w)) != FALSE;
    gint x = 0, y = 0;
    if (GdkWindow* surface = gtk_widget_get_window(w)) gdk_window_get_origin(surface, &x, &y);
    facts["x"] = x;
    facts["y"] = y;
    return core::dump_compact(facts);
  });
}

void resize_window(Shell& shell, int width, int height) {
  on_loop_wait<int>([&] {
    if (GtkWidget* w = gtk(shell).window()) gtk_window_resize(GTK_WINDOW(w), width, height);
    return 0;
  });
}

void request_close(Shell& shell) {
  on_loop_wait<int>([&] {
    if (GtkWidget* w = gtk(shell).window()) gtk_window_close(GTK_WINDOW(w));
    return 0;
  });
}

void drop(Shell& shell, const std::string& label, const std::vector<std::string>& paths, double x, double y) {
  on_loop_wait<int>([&] {
    gtk(shell).deliver_drop(label, paths, x, y);
    return 0;
  });
}

bool snapshot(Shell& shell, const fs::path& png) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  on_loop([&shell, png, done] {
    auto* view = gtk(shell).view();
    if (!view) return done->set_value(false);
    auto* held = new std::pair<std::shared_ptr<std::promise<bool>>, std::string>(done, png.string());
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::pair<std::shared_ptr<std::promise<bool>>, std::string>> held(
              static_cast<std::pair<std::shared_ptr<std::promise<bool>>, std::string>*>(data));
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          bool ok = surface && cairo_surface_write_to_png(surface, held->second.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface) cairo_surface_destroy(surface);
          held->first->set_value(ok);
        },
        held);
  });
  return result.get();
}

std::string secret(Shell& shell) { return gtk(shell).secret(); }

bool activate_tray_item(Shell& shell, const std::string& id, int times) {
  return on_loop_wait<bool>([&] {
    GtkWidget* menu = gtk(shell).tray_menu();
    if (!menu) return false;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    bool found = false;
    for (GList* i = items; i && !found; i = i->next) {
      const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), "tessara-id"));
      if (item_id && id == item_id) {
        for (int n = 0; n < times; ++n) gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
        found = true;
      }
    }
    g_list_free(items);
    return found;
  });
}

// Waits for a shown dialog of `type` and lets `answer` deal with it on the loop; `answer` is asked
// again until it reports the dialog answered. The dialog's title then; none when none came up
// within `bound`.
template <class Answer>
std::optional<std::string> answer_dialog(GType type, std::chrono::milliseconds bound, Answer answer) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    auto answered = on_loop_wait<std::optional<std::string>>([&]() -> std::optional<std::string> {
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* dialog = nullptr;
      for (GList* w = windows; w; w = w->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
          dialog = GTK_WIDGET(w->data);
      g_list_free(windows);
      if (!dialog) return std::nullopt;
      const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
      std::string shown = title ? title : "";
      if (!answer(dialog)) return std::nullopt;
      return shown;
    });
    if (answered) return answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<std::string> answer_file_dialog(Shell&, const std::optional<fs::path>& choice,
                                              std::chrono::milliseconds bound) {
  return answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, bound, [&](GtkWidget* dialog) {
    if (!choice) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return true;
    }
    // The chooser loads the folder before it selects in it: answer once the choice is taken.
    gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool taken = current && choice->string() == current;
    g_free(current);
    if (!taken) {
      if (fs::is_directory(*choice))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), choice->c_str());
      else
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), choice->c_str());
      return false;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
  });
}

std::optional<std::string> answer_message_dialog(Shell&, bool accept, std::chrono::milliseconds bound) {
  return answer_dialog(GTK_TYPE_MESSAGE_DIALOG, bound, [&](GtkWidget* dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    return true;
  });
}

std::optional<ClipboardImage> clipboard_image(Shell&) {
  return on_loop_wait<std::optional<ClipboardImage>>([]() -> std::optional<ClipboardImage> {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!pixbuf) return std::nullopt;
    ClipboardImage out = rgba_of(pixbuf);
    g_object_unref(pixbuf);
    return out;
  });
}

std::optional<IconImage> window_icon(Shell& shell) {
  return on_loop_wait<std::optional<IconImage>>([&]() -> std::optional<IconImage> {
    GtkWidget* window = gtk(shell).window();
    GdkWindow* surface = window ? gtk_widget_get_window(window) : nullptr;
    if (!surface) return std::nullopt;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(surface, gdk_atom_intern_static_string("_NET_WM_ICON"),
                          gdk_atom_intern_static_string("CARDINAL"), 0, 1 << 24, FALSE, &type, &format, &length,
                          &data))
      return std::nullopt;
    // Format 32 comes as C longs: width, height, then one ARGB value per pixel, row by row.
    std::optional<IconImage> out;
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    const std::size_t count = format == 32 ? static_cast<std::size_t>(length) / sizeof(unsigned long) : 0;
    if (count >= 2 && count - 2 >= static_cast<std::size_t>(items[0]) * items[1]) {
      out.emplace();
      out->width = static_cast<int>(items[0]);
      out->height = static_cast<int>(items[1]);
      for (std::size_t i = 0; i < static_cast<std::size_t>(items[0]) * items[1]; ++i) {
        const unsigned long argb = items[2 + i];
        out->rgba.insert(out->rgba.end(), {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                                           static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)});
      }
    }
    g_free(data);
    return out;
  });
}

std::optional<std::string> tray_icon(Shell& shell) {
  return on_loop_wait<std::optional<std::string>>([&]() -> std::optional<std::string> {
    AppIndicator* indicator = gtk(shell).indicator();
    const char* icon = indicator ? app_indicator_get_icon(indicator) : nullptr;
    if (!icon) return std::nullopt;
    return std::string(icon);
  });
}

}  // namespace gtk_testing

}  // namespace tessara::platform

#endif
