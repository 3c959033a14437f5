/*
 * Creates the parents, then the folder itself, and finally checks and tightens whatever stands at
 * that path.
 */
#include "core/private_dir.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace tessara::core {

void make_private_dir(const std::filesystem::path& dir) {
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path());
  // The mode is given at creation, so a new folder is never open to others; an existing path
  // passes on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "create folder " + dir.string());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "read folder " + dir.string());
  if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), "folder " + dir.string());
  // Only drops bits, never adds them: 0755 becomes 0700, 0550 becomes 0500.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "protect folder " + dir.string());
}

}  // namespace tessara::core
