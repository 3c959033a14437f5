// BrindleHub as the add-on install tests run it: the program's own entry, with add-on environments
// that see the system's packages and the locks and interpreter search path taken from the
// environment. pip itself is pointed at the test's package index by its own PIP_* variables, which
// it reads from the environment it inherits. The shipped program reads none of these variables.
//   TESSARA_TEST_ADDON_LOCKS   a folder; <folder>/<add-on id>/<lock file name> replaces that
//                              add-on's carried lock (the others keep theirs)
//   TESSARA_TEST_PYTHON_PATH   the search path for the interpreter environments are made from
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "addons/addon_manager.h"
#include "addons/requirements.h"
#include "app/entry.h"

namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> locks;
  if (const char* folder = std::getenv("TESSARA_TEST_ADDON_LOCKS")) locks = fs::path(folder);
  std::optional<std::string> python_path;
  if (const char* path = std::getenv("TESSARA_TEST_PYTHON_PATH")) python_path = path;

  auto setup = [locks, python_path](ta::AddonManager& manager) {
    manager.python_runtime_config().system_site_packages = true;
    if (python_path) manager.python_runtime_config().path_list = python_path;
    if (locks) {
      manager.sidecar_config().locks = [folder = *locks](std::string_view id,
                                                         ta::LockSet set) -> std::optional<std::string> {
        if (auto text = read_text(folder / std::string(id) / std::string(ta::lock_file_name(set)))) return text;
        return ta::bundled_lock(id, set);
      };
    }
  };
  return tessara::app::run(argc, argv, ta::production_lada_options(), setup);
}
