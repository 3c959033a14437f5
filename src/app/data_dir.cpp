#include "app/data_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/app_error.h"
#include "core/log.h"
#include "platform/folder_lock.h"

namespace tessara::app {
namespace fs = std::filesystem;
namespace {

// The per-user data folder standing in for the roaming application-data folder. XDG folders must
// be absolute; a relative value is ignored as the XDG rules say.
std::optional<fs::path> user_data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
  return std::nullopt;
}

}  // namespace

fs::path resolve_data_dir() {
  fs::path dir;
  if (const char* portable = std::getenv("TESSARA_PORTABLE_DATA")) {
    dir = fs::path(portable);
  } else {
    auto base = user_data_home();
    if (!base) throw std::runtime_error("User storage directory is unavailable.");
    dir = *base / ".tessara";
  }
  // An empty path means "the current folder": nothing to create. The folder is only made here
  // (its lock file needs it): its modes are the lock holder's to change, so a second start on a
  // folder another program holds leaves them as they are.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("Cannot create application storage: " + core::os_error_text(ec.value()));
  }
  return dir;
}

void make_data_dir_private(const fs::path& dir) {
  const auto tighten = [](const fs::path& p, mode_t keep) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    const mode_t wanted = st.st_mode & keep;
    if ((st.st_mode & 07777) == wanted) return;
    if (::chmod(p.c_str(), wanted) != 0)
      core::log::warn("tessara_lib::app::data_dir", "[Startup] Cannot restrict access to {}: {}", p.string(),
                      core::os_error_text(errno));
  };
  tighten(dir, 0700);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) tighten(it->path(), 0600);
}

DataDirLock lock_data_dir(const fs::path& dir) {
  std::optional<platform::UniqueFd> fd;
  try {
    fd = platform::try_lock_file(dir / kDataDirLockName);
  } catch (const platform::IoError& e) {
    throw std::runtime_error("Cannot lock the data folder " + dir.string() + ": " + e.what());
  }
  if (!fd) throw std::runtime_error("Another BrindleHub is using the data folder " + dir.string());
  return DataDirLock{std::move(*fd)};
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t read_server_port() {
  const char* raw = std::getenv("TESSARA_PORT");
  if (!raw) return kDefaultPort;
  auto port = parse_port_text(raw);
  if (!port || *port == 0) return kDefaultPort;
  return *port;
}

}  // namespace tessara::app
