// Writing an image to the clipboard, on the loop's thread that owns it.
#ifdef TESSARA_HAVE_GTK

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk_shell_internal.h"

namespace tessara::platform {
namespace {

using gtk_detail::on_loop;

}  // namespace

void GtkShell::write_clipboard_image(std::shared_ptr<const ClipboardImage> image, ClipboardDone done) {
  // The clipboard belongs to the loop's thread.
  on_loop([image = std::move(image), done = std::move(done)] {
    // The row copies below trust this check: 2 x 3 pixels need exactly 24 bytes. Sizes are tested
    // as positive before the casts, since a negative int would become a huge size_t.
    if (image->width <= 0 || image->height <= 0 ||
        image->rgba.size() != static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4)
      return done(std::string("image buffer does not match its size"));
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image->width, image->height);
    if (!pixbuf) return done(std::string("cannot allocate the image"));
    // The pixbuf may pad its rows while the source is packed, so the two sides advance by
    // different steps; a single copy of the whole buffer would skew the image wherever they
    // differ.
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
    // The clipboard took its own reference, so this one is dropped.
    g_object_unref(pixbuf);
    // An empty optional means success; the failures above pass a text.
    done(std::nullopt);
  });
}

}  // namespace tessara::platform

#endif  // TESSARA_HAVE_GTK
