// The windowed shell's core: making it (the per-run secret, the program's icon), its loop and every
// road out of it (the tray's Quit, the page's quit, SIGINT and SIGTERM), and the single-instance
// hand-off. The window, the page bridge, the tray, the dialogs, the clipboard and the test hooks have
// files of their own (gtk_*.cpp); the class is in gtk_shell_internal.h. A build without GTK gets the
// fallbacks below and nothing else.
#include "platform/gtk_shell.h"

#include <cstdlib>
#include <stdexcept>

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
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <csignal>
#include <exception>
#include <string>

#include <fmt/core.h>
#include <openssl/rand.h>

#include "platform/app_icon.h"
#include "platform/gtk_shell_internal.h"
#include "platform/single_instance.h"

namespace tessara::platform {

namespace gtk_detail {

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

}  // namespace gtk_detail

namespace {

using gtk_detail::on_loop;
using gtk_detail::rgba_of;

constexpr int kIconSize = 32;

std::string random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("cannot make the window's message secret");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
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

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)), secret_(random_secret()) {
  icon_ = load_icon(app_icon_png());
  build_window();
}

GtkShell::~GtkShell() {
  if (options_.instance_fd >= 0) ::close(options_.instance_fd);
  if (pending_drop_) g_object_unref(pending_drop_->context);
  if (window_) gtk_widget_destroy(window_);
  if (indicator_) g_object_unref(indicator_);
  if (tray_menu_) g_object_unref(tray_menu_);
  if (context_) g_object_unref(context_);
  if (icon_) g_object_unref(icon_);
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

void GtkShell::request_exit(int code) {
  on_loop([this, code] { deliver(ExitRequest{code}); });
}

gboolean GtkShell::on_instance(gint fd, GIOCondition, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (auto args = accept_hand_off(fd); args && shell->second_instance_) shell->second_instance_(std::move(*args));
  return G_SOURCE_CONTINUE;
}

gboolean GtkShell::on_signal(gpointer self) {
  static_cast<GtkShell*>(self)->deliver(ExitRequest{std::nullopt});
  return G_SOURCE_CONTINUE;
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

}  // namespace tessara::platform

#endif
