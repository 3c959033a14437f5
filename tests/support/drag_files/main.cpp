// A file manager's drag, for tests under a virtual display: a small window offering the given files
// as a URI list is dragged with the real pointer (XTest) onto a point of the screen and released
// there, so the target sees the window system's own drag and drop.
//
//   drag_files --to X Y FILE...
//
// Exit status: 0 when the target took the drop, 1 when the drag ended without a drop, 2 on a usage
// or display error, 3 when a step did not happen within its bound.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 120;         // the source window, at the screen's top-left corner
constexpr guint kStepMs = 40;      // pace of the pointer's moves
constexpr int kStepBound = 1500;   // steps (about 60 s) before a stalled drag is given up

struct Drag {
  std::vector<std::string> uris;
  int to_x = 0, to_y = 0;
  GtkWidget* window = nullptr;
  Display* x = nullptr;
  enum class Phase { WaitMap, Pressed, Travel, Hover, Released } phase = Phase::WaitMap;
  bool mapped = false, begun = false, ended = false, failed = false;
  GdkDragContext* context = nullptr;
  int steps = 0;
  int exit_code = 3;
};

void pointer_to(Drag& d, int x, int y) {
  XTestFakeMotionEvent(d.x, -1, x, y, CurrentTime);
  XFlush(d.x);
}

void finish(Drag& d, int code) {
  d.exit_code = code;
  gtk_main_quit();
}

gboolean step(gpointer data) {
  auto& d = *static_cast<Drag*>(data);
  if (++d.steps > kStepBound) {
    std::fprintf(stderr, "drag_files: stalled in phase %d\n", static_cast<int>(d.phase));
    finish(d, 3);
    return G_SOURCE_REMOVE;
  }
  switch (d.phase) {
    case Drag::Phase::WaitMap:
      if (!d.mapped) break;
      pointer_to(d, kSize / 2, kSize / 2);
      XTestFakeButtonEvent(d.x, 1, True, CurrentTime);
      XFlush(d.x);
      d.phase = Drag::Phase::Pressed;
      break;
    case Drag::Phase::Pressed:
      // Past the drag threshold, inside the source, until the drag has begun.
      pointer_to(d, kSize / 2 + 10 + d.steps % 20, kSize / 2 + 10);
      if (d.begun) d.phase = Drag::Phase::Travel;
      break;
    case Drag::Phase::Travel:
      // One jump: the target sees no position but the one asked for, so the drop lands there
      // even when the target answers late.
      pointer_to(d, d.to_x, d.to_y);
      d.phase = Drag::Phase::Hover;
      break;
    case Drag::Phase::Hover:
      // Over the target until it has answered that it takes the files.
      if (d.context && gdk_drag_context_get_selected_action(d.context) != 0) {
        XTestFakeButtonEvent(d.x, 1, False, CurrentTime);
        XFlush(d.x);
        d.phase = Drag::Phase::Released;
      }
      break;
    case Drag::Phase::Released:
      if (d.ended) {
        finish(d, d.failed ? 1 : 0);
        return G_SOURCE_REMOVE;
      }
      break;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  Drag d;
  int i = 1;
  if (argc < 5 || std::string(argv[1]) != "--to") {
    std::fprintf(stderr, "usage: drag_files --to X Y FILE...\n");
    return 2;
  }
  d.to_x = std::atoi(argv[2]);
  d.to_y = std::atoi(argv[3]);
  for (i = 4; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) {
      std::fprintf(stderr, "drag_files: not an absolute path: %s\n", argv[i]);
      return 2;
    }
    d.uris.emplace_back(uri);
    g_free(uri);
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "drag_files: no display\n");
    return 2;
  }
  int event_base, error_base, major, minor;
  d.x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  if (!XTestQueryExtension(d.x, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "drag_files: the display has no XTest\n");
    return 2;
  }

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(d.window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(d.window), kSize, kSize);
  gtk_window_move(GTK_WINDOW(d.window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(d.window), box);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer p) {
                     auto& d = *static_cast<Drag*>(p);
                     d.begun = true;
                     d.context = c;
                   }), &d);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                     auto& d = *static_cast<Drag*>(p);
                     std::vector<gchar*> list;
                     for (auto& u : d.uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }), &d);
  g_signal_connect(box, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer p) -> gboolean {
                     static_cast<Drag*>(p)->failed = true;
                     return FALSE;
                   }), &d);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
                     static_cast<Drag*>(p)->ended = true;
                   }), &d);
  g_signal_connect(d.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Drag*>(p)->mapped = true;
                     return FALSE;
                   }), &d);
  gtk_widget_show_all(d.window);
  g_timeout_add(kStepMs, step, &d);
  gtk_main();
  return d.exit_code;
}
