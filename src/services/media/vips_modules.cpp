#include "services/media/vips_modules.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fmt/core.h>
#include <gmodule.h>

#include "core/log.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVipsModulesTarget = "tessara_lib::services::media::vips_modules";

struct ModuleFiles {
  std::mutex mu;
  bool scanned = false;          // the first call (at start) is over
  std::set<std::string> loaded;  // module paths
  std::set<std::string> failed;  // what failed and has not loaded since (paths, or the folder's)
};

ModuleFiles& module_files() {
  static ModuleFiles files;
  return files;
}

// The folder libvips loads its modules from when it starts: <libdir>/vips-modules-<major>.<minor>.
fs::path module_folder() {
  const char* libdir = vips_guess_libdir(kVipsProgramName, "VIPSHOME");
  if (!libdir) return {};
  return fs::path(libdir) / fmt::format("vips-modules-{}.{}", vips_version(0), vips_version(1));
}

// Said at Warn the first time; while the same failure goes on, only at Debug.
void log_failure(ModuleFiles& files, const std::string& what, const std::string& line) {
  const bool first = files.failed.insert(what).second;
  core::log::write(first ? core::log::Level::Warn : core::log::Level::Debug, kVipsModulesTarget, line);
}

}  // namespace

bool load_vips_modules() {
  const fs::path folder = module_folder();
  if (folder.empty()) return false;
  ModuleFiles& files = module_files();
  std::lock_guard lock(files.mu);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A libvips built without modules has no such folder.
  if (ec == std::errc::no_such_file_or_directory) return false;
  bool loaded_any = false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string name = it->path().filename().string();
    if (it->path().extension() != "." G_MODULE_SUFFIX || files.loaded.count(path)) continue;
    // A module libvips loaded already is only referenced again. The reference is kept: the module's
    // operations are registered types that live in it.
    if (!g_module_open(path.c_str(), G_MODULE_BIND_LAZY)) {
      log_failure(files, path,
                  fmt::format("[Decoders] Cannot load the image decoder module {}: {}", name, g_module_error()));
      continue;
    }
    files.loaded.insert(path);
    files.failed.erase(path);
    loaded_any = true;
    // After the first call, a module not loaded yet is one whose loading failed before.
    if (files.scanned)
      core::log::info(kVipsModulesTarget, "[Decoders] Loaded the image decoder module {} after an earlier failure", name);
  }
  if (ec) {
    log_failure(files, folder.string(), fmt::format("[Decoders] Cannot read {}: {}", folder.string(), ec.message()));
  } else {
    files.failed.erase(folder.string());
  }
  files.scanned = true;
  return loaded_any;
}

VipsOperation* new_loader_operation(const char* nickname) {
  if (VipsOperation* op = vips_operation_new(nickname)) return op;
  if (!load_vips_modules()) return nullptr;
  vips_error_clear();
  return vips_operation_new(nickname);
}

}  // namespace tessara::services
