// The main window: building it (the web view, its schemes and message handler, the program's icon),
// its geometry (restored at start, tracked while it runs, saved on the way out or when hidden), the
// page's events and scripts, the links and file drops that must not replace the page, and where a
// window move starts from.
#ifdef TESSARA_HAVE_GTK

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/gtk_shell_internal.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using core::Json;
using gtk_detail::on_loop;
using gtk_detail::scheme_of;

constexpr const char* kGtkShellTarget = "tessara_lib::platform::gtk_shell";
constexpr int kDefaultWidth = 1280, kDefaultHeight = 800, kMinWidth = 800, kMinHeight = 600;

}  // namespace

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

void GtkShell::note_geometry(int width, int height) {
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

void GtkShell::maximize() {
  if (!gtk_window_is_maximized(GTK_WINDOW(window_))) maximize_pending_ = true;
  gtk_window_maximize(GTK_WINDOW(window_));
}

void GtkShell::note_display() {
  std::string name;
  GdkWindow* surface = window_ ? gtk_widget_get_window(window_) : nullptr;
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface) : nullptr;
  if (const char* model = monitor ? gdk_monitor_get_model(monitor) : nullptr) name = model;
  std::lock_guard lock(display_mu_);
  display_name_ = std::move(name);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  WindowEvent e{WindowEvent::Kind::CloseRequested, "main", {}, 0, 0, false};
  if (shell->window_events_) shell->window_events_(e);
  return e.prevent_close ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->note_display();
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEvent* e, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->note_display();
  shell->note_geometry(e->configure.width, e->configure.height);
  return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  // The window system has answered a maximise (or undone one): sizes seen from now on are its own.
  if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) static_cast<GtkShell*>(self)->maximize_pending_ = false;
  return FALSE;
}

gboolean GtkShell::on_focus(GtkWidget*, GdkEventFocus* e, gpointer self) {
  static_cast<GtkShell*>(self)->emit("main", "shell:window.focus-changed", e->in ? "true" : "false");
  return FALSE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  if (e->button == 1 && e->type == GDK_BUTTON_PRESS) {
    auto& p = static_cast<GtkShell*>(self)->press_;
    p = {e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
  }
  return FALSE;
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

}  // namespace tessara::platform

#endif  // TESSARA_HAVE_GTK
