// The tray icon and its menu (open the window, open the page in a browser, quit); a choice goes to
// the program's tray handler.
#ifdef TESSARA_HAVE_GTK

#include <filesystem>
#include <string_view>

#include "core/atomic_file.h"
#include "platform/app_icon.h"
#include "platform/gtk_shell_internal.h"
#include "platform/single_instance.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;

}  // namespace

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

void GtkShell::on_tray_item(GtkMenuItem* item, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessara-id"));
  if (shell->tray_ && id) shell->tray_(id);
}

}  // namespace tessara::platform

#endif  // TESSARA_HAVE_GTK
