#include "platform/system_folders.h"

#include <sys/stat.h>

#include <array>
#include <utility>
#include <vector>

namespace tessara::platform {

namespace {

std::vector<std::pair<dev_t, ino_t>> system_folder_ids() {
  std::vector<std::pair<dev_t, ino_t>> out;
  for (const char* path : {"/proc", "/sys", "/dev", "/run"}) {
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(st.st_dev, st.st_ino);
  }
  return out;
}

}  // namespace

bool is_system_folder(dev_t device, ino_t inode) {
  // Taken once: these are mounted at boot and never move while the program runs.
  static const std::vector<std::pair<dev_t, ino_t>> ids = system_folder_ids();
  for (const auto& [d, i] : ids)
    if (d == device && i == inode) return true;
  return false;
}

}  // namespace tessara::platform
