// The shell's dialogs: the page's open-file dialog (files or a folder, one or several), the program's
// pick-file dialog (filtered, remote locations offered so they can be refused), and the page's
// alert, confirm and prompt boxes.
#ifdef TESSARA_HAVE_GTK

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "platform/gtk_shell_internal.h"

namespace tessara::platform {
namespace {

using core::Json;
using gtk_detail::on_loop;
using gtk_detail::PendingReply;
using gtk_detail::respond_with;

// Allocated by open_dialog as the signal's user data and freed by on_dialog_response, so it lives
// exactly as long as the dialog is waiting.
struct DialogWait {
  std::shared_ptr<PendingReply> reply;
  bool multiple;
};

// Turns the answer into JSON for the page: null when cancelled, an array when several were
// allowed, otherwise the first path alone. Choosing /a gives ["/a"] with `multiple` and "/a"
// without it.
void on_dialog_response(GtkNativeDialog* d, gint response, gpointer data) {
  std::unique_ptr<DialogWait> held(static_cast<DialogWait*>(data));
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    Json paths = Json::array();
    // The caller owns both the list and its strings, hence a free for each string in the loop and
    // one for the list after it.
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

// Calls back with an empty optional on cancel, {true, path} for a local file and {false, uri} for
// a location that has no local path.
void on_pick_response(GtkNativeDialog* d, gint response, gpointer data) {
  std::unique_ptr<FilePickDone> done(static_cast<FilePickDone*>(data));
  std::optional<FileSelection> selection;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
    if (file) {
      char* local = g_file_get_path(file);
      // g_file_get_path returns null when the location cannot be expressed as a local path.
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
  // Drops the reference that pick_file got on creation; the callback runs last, when the dialog is
  // no longer needed.
  g_object_unref(d);
  (*done)(std::move(selection));
}

}  // namespace

// The page's alert, confirm and prompt boxes, titled with the program's name (WebKit's own say
// "JavaScript - " and the page's address). The page waits until the box is answered.
gboolean GtkShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  // The page's message goes in as an argument to "%s", so a percent sign in it is shown as it
  // stands instead of being read as a format.
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(static_cast<GtkShell*>(self)->window_), GTK_DIALOG_MODAL,
                                          asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), "BrindleHub");
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    // Together with the default response set below, this makes Enter in the text field answer OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The handler has a single data pointer, which the script dialog takes, so the entry travels on
  // the box; it is null unless this is a prompt.
  g_object_set_data(G_OBJECT(box), "tessara-entry", entry);
  // Captures nothing, so it converts to the plain function pointer GTK calls. Closing the box by
  // its window button arrives as another response than OK and so counts as a refusal.
  auto answered = +[](GtkDialog* box, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    const bool ok = response == GTK_RESPONSE_OK;
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, ok);
    auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "tessara-entry"));
    // The text must be read before the box is destroyed, because the entry is its child. On Cancel
    // no text is set.
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok)
      webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
    // Closing is what lets the waiting page go on, so the answer has to be stored before it.
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
  };
  // The extra reference keeps the script dialog open after this function returns; the handler
  // gives it back once the user has answered.
  g_signal_connect(box, "response", G_CALLBACK(answered), webkit_script_dialog_ref(dialog));
  gtk_widget_show(box);
  // TRUE tells WebKit the dialog is handled here, so it does not show its own.
  return TRUE;
}

// Shows the chooser and returns at once; the reply is sent later from on_dialog_response. Unlike
// pick_file it does not go through on_loop, so it must be called on the loop's thread.
void GtkShell::open_dialog(const Json& args, const std::shared_ptr<PendingReply>& reply) {
  const bool directory = args.value("directory", false);
  const bool multiple = args.value("multiple", false);
  const std::string title = args.value("title", directory ? "Select Folder" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window_),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Ownership passes to the response handler.
  auto* held = new DialogWait{reply, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::pick_file(std::vector<FileFilter> filters, FilePickDone done) {
  // Mutable so that `done` can be moved out of the closure into the heap copy that
  // on_pick_response frees.
  on_loop([this, filters = std::move(filters), done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, window_ ? GTK_WINDOW(window_) : nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions are expected without their dot: "png" becomes the pattern "*.png".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // Remote locations are offered too, so a choice that is not a local path can be refused.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), new FilePickDone(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace tessara::platform

#endif  // TESSARA_HAVE_GTK
