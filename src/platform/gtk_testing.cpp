// The hooks tests use to drive the real window from another thread (declared in gtk_shell.h): each
// call is carried to the loop's thread and waited for. A build without GTK has none.
#ifdef TESSARA_HAVE_GTK

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/gtk_shell_internal.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using core::Json;
using gtk_detail::on_loop;
using gtk_detail::rgba_of;

// Runs `f` on the loop and waits for its result (or its exception).
template <class T>
T on_loop_wait(std::function<T()> f) {
  // The callback borrows `done` and `f` from this stack frame, which holds because get() below
  // does not return before the callback has set a value or an exception.
  std::promise<T> done;
  auto result = done.get_future();
  on_loop([&] {
    try {
      done.set_value(f());
    } catch (...) {
      // A throw inside `f`, such as the std::bad_cast from gtk() on another kind of Shell, is
      // rethrown to the waiting caller by get() instead of unwinding through the loop.
      done.set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace

namespace gtk_testing {

namespace {
GtkShell& gtk(Shell& shell) { return dynamic_cast<GtkShell&>(shell); }
}  // namespace

// Runs `body` as an async function in the page and returns its result as JSON text, or a string
// starting with "error: ". The result arrives in a later turn of the loop, so on_loop_wait, which
// needs a value at once, does not fit. Never call it on the loop's own thread: get() would block
// the loop that has to deliver the result.
std::string call_in_page(Shell& shell, const std::string& body, bool page_world) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  on_loop([&shell, body, page_world, done] {
    auto* view = gtk(shell).view();
    if (!view) return done->set_value("error: no window");
    // The C callback takes a single pointer, so a heap copy of the shared_ptr keeps the promise
    // alive until then; the callback's unique_ptr frees it on each path.
    auto* held = new std::shared_ptr<std::promise<std::string>>(done);
    // A null world name means the page's own globals. The named world sees the same DOM but not
    // the page's script variables.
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
          // Undefined has no JSON form and is reported as "null": `return 1 + 1` gives 2, while a
          // body without a return gives null.
          gchar* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          (*held)->set_value(json ? json : "null");
          g_free(json);
          g_object_unref(v);
        },
        held);
  });
  return result.get();
}

// Starts the script and returns without waiting; with no callback, its result and errors are
// dropped. `body` is captured by copy because the caller may be gone before the loop gets to it.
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
    // The URI belongs to the view, so it is copied while still on the loop. No window and no URI
    // both give an empty string.
    return std::string(uri ? uri : "");
  });
}

std::string window_facts(Shell& shell) {
  return on_loop_wait<std::string>([&] {
    GtkWidget* w = gtk(shell).window();
    if (!w) return std::string("null");
    int width = 0, height = 0;
    // This size is in logical pixels, while the resize event sent to the page is multiplied by the
    // scale factor: 1280x800 here is 2560x1600 there at scale 2.
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    Json facts;
    facts["width"] = width;
    facts["height"] = height;
    facts["maximized"] = gtk_window_is_maximized(GTK_WINDOW(w)) != FALSE;
    facts["visible"] = gtk_widget_get_visible(w) != FALSE;
    facts["decorated"] = gtk_window_get_decorated(GTK_WINDOW(w)) != FALSE;
    gint x = 0, y = 0;
    // Before the window is realized there is no GdkWindow, and the origin stays 0,0.
    if (GdkWindow* surface = gtk_widget_get_window(w)) gdk_window_get_origin(surface, &x, &y);
    facts["x"] = x;
    facts["y"] = y;
    return core::dump_compact(facts);
  });
}

// Returns once the resize is requested; the window system may apply it later. The dummy int is
// there because on_loop_wait passes the result of `f` to set_value, which void cannot do.
void resize_window(Shell& shell, int width, int height) {
  on_loop_wait<int>([&] {
    if (GtkWidget* w = gtk(shell).window()) gtk_window_resize(GTK_WINDOW(w), width, height);
    return 0;
  });
}

// Takes the same route as the close button, through the delete-event handler, so the program can
// still refuse to close.
void request_close(Shell& shell) {
  on_loop_wait<int>([&] {
    if (GtkWidget* w = gtk(shell).window()) gtk_window_close(GTK_WINDOW(w));
    return 0;
  });
}

// Enters after the drag signals and the URI decoding. The coordinates are passed on unscaled, so
// give them as on_drag_data does, already multiplied: the point 100,50 at scale 2 is 200,100.
void drop(Shell& shell, const std::string& label, const std::vector<std::string>& paths, double x, double y) {
  on_loop_wait<int>([&] {
    gtk(shell).deliver_drop(label, paths, x, y);
    return 0;
  });
}

// Writes the visible part of the page to `png`, completing in a later loop turn as call_in_page
// does. False means no window, no snapshot or a failed write.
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

// Finds the item by the "tessara-id" that build_tray attached and activates it `times` times
// within one loop turn. The result says whether the item exists, even when `times` is 0.
bool activate_tray_item(Shell& shell, const std::string& id, int times) {
  return on_loop_wait<bool>([&] {
    GtkWidget* menu = gtk(shell).tray_menu();
    if (!menu) return false;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    bool found = false;
    for (GList* i = items; i && !found; i = i->next) {
      // The separator carries no id, so the null check skips it.
      const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), "tessara-id"));
      if (item_id && id == item_id) {
        for (int n = 0; n < times; ++n) gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
        found = true;
      }
    }
    // Frees only the list cells; the items still belong to the menu.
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
    // Each look is a separate trip to the loop, which stays free in between to show the dialog or
    // load a folder.
    auto answered = on_loop_wait<std::optional<std::string>>([&]() -> std::optional<std::string> {
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* dialog = nullptr;
      for (GList* w = windows; w; w = w->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
          dialog = GTK_WIDGET(w->data);
      g_list_free(windows);
      if (!dialog) return std::nullopt;
      const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
      // Copied before answering, since the response may destroy the dialog and its title with it.
      std::string shown = title ? title : "";
      if (!answer(dialog)) return std::nullopt;
      return shown;
    });
    if (answered) return answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Without a choice the dialog is cancelled. Otherwise one poll sets the choice and a later one,
// finding it selected, accepts; if that never happens within `bound`, the result is none.
std::optional<std::string> answer_file_dialog(Shell&, const std::optional<fs::path>& choice,
                                              std::chrono::milliseconds bound) {
  return answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, bound, [&](GtkWidget* dialog) {
    if (!choice) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return true;
    }
    // The chooser loads the folder before it selects in it: answer once the choice is taken.
    gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // An exact text comparison: "/tmp/out/" would never match a chooser that reports "/tmp/out".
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
    // GTK runs the loop recursively while it waits for the clipboard's owner, so other loop work
    // can happen inside this call.
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!pixbuf) return std::nullopt;
    ClipboardImage out = rgba_of(pixbuf);
    g_object_unref(pixbuf);
    return out;
  });
}

// Reads the icon back from the window's property, as a window manager would, rather than from the
// shell's own copy.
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
    // `length` is in bytes. With 8-byte longs, a 2x2 icon is 6 items in 48 bytes, so `count` is 6.
    const std::size_t count = format == 32 ? static_cast<std::size_t>(length) / sizeof(unsigned long) : 0;
    // Checking for two items first protects the reads of width and height and keeps `count - 2`
    // from wrapping. More data than needed is accepted, because the property may hold several
    // sizes; only the first is read.
    if (count >= 2 && count - 2 >= static_cast<std::size_t>(items[0]) * items[1]) {
      out.emplace();
      out->width = static_cast<int>(items[0]);
      out->height = static_cast<int>(items[1]);
      for (std::size_t i = 0; i < static_cast<std::size_t>(items[0]) * items[1]; ++i) {
        const unsigned long argb = items[2 + i];
        // Reorders ARGB to RGBA, each cast keeping the low byte: 0xFF112233 becomes 11 22 33 FF.
        out->rgba.insert(out->rgba.end(), {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                                           static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)});
      }
    }
    g_free(data);
    return out;
  });
}

// The icon as the indicator holds it, which is the file path build_tray passed; none when no tray
// was built.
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

#endif  // TESSARA_HAVE_GTK
