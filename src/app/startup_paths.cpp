/*
 * Works out start-up paths from the environment and the running program's own link, without
 * creating anything. The executable's folder is the fallback for the front-end search when the
 * resource folder has no usable page.
 */
#include "app/startup_paths.h"

#include <cstdlib>
#include <system_error>

#include <fmt/core.h>
#include <unistd.h>

#include "core/debug_text.h"
#include "core/text.h"

namespace tessara::app {
namespace fs = std::filesystem;

fs::path make_snapshot_root() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::path("/tmp");
  return base / fmt::format("tessara-svp-snapshots-{}-{}", ::getpid(), core::uuid_v4());
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> locate_frontend_dir(const std::optional<fs::path>& resource_dir,
                                            const std::optional<fs::path>& exe_dir) {
  // Passing ec selects the non-throwing checks, and its value is ignored: a path that cannot be
  // examined counts as a miss and the search goes on.
  std::error_code ec;
  if (resource_dir) {
    fs::path dist = *resource_dir / "frontend" / "dist";
    // symlink_status: a link named index.html does not count.
    if (fs::is_regular_file(fs::symlink_status(dist / "index.html", ec))) return dist;
  }
  if (exe_dir) {
    fs::path dist = *exe_dir / "frontend" / "dist";
    if (fs::exists(dist, ec)) return dist;
    // From /opt/app/bin this tries /opt/app/frontend/dist. The parent of "/" is "/" itself, so the
    // comparison avoids repeating the check just made.
    if (exe_dir->has_parent_path() && exe_dir->parent_path() != *exe_dir) {
      fs::path up = exe_dir->parent_path() / "frontend" / "dist";
      if (fs::exists(up, ec)) return up;
    }
  }
  return std::nullopt;
}

std::string debug_optional_path(const std::optional<fs::path>& p) {
  return core::debug_text_option(p ? std::optional<std::string>(p->string()) : std::nullopt);
}

}  // namespace tessara::app
