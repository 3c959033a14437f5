#include "platform/autostart.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/atomic_file.h"

namespace tessara::platform {
namespace fs = std::filesystem;
namespace {

fs::path autostart_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".config";
}

// The Exec key's quoting: the whole path in double quotes, with the reserved characters escaped,
// so a path with blanks stays one argument and nothing in it is expanded.
std::string quoted_exec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

fs::path autostart_entry_path() { return autostart_config_home() / "autostart" / "com.tessara.app.desktop"; }

void enable_autostart(const fs::path& executable) {
  const fs::path entry = autostart_entry_path();
  fs::create_directories(entry.parent_path());
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=BrindleHub\n"
      "Exec=" + quoted_exec(executable.string()) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  core::write_file_atomic(entry, text, 0644);
}

void disable_autostart() {
  std::error_code ec;
  fs::remove(autostart_entry_path(), ec);
  if (ec) throw std::system_error(ec);
}

bool autostart_enabled() {
  std::error_code ec;
  return fs::is_regular_file(autostart_entry_path(), ec);
}

}  // namespace tessara::platform
