/*
 * Collects the device and inode of each library root that is a readable directory, then tests
 * folders against that set.
 */
#include "services/library/library_roots.h"

#include <sys/stat.h>

namespace tessara::services {

LibraryRoots LibraryRoots::of(const db::LibraryRegistry& registry) {
  LibraryRoots roots;
  for (const db::LibraryHandle& library : db::all_libraries(registry)) {
    struct stat st {};
    // stat follows links, so a linked root is stored under its target's identity, the same one
    // contains looks up.
    if (::stat(library->root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) roots.roots_.insert({st.st_dev, st.st_ino});
  }
  return roots;
}

bool LibraryRoots::contains(const std::filesystem::path& folder) const {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && contains(st.st_dev, st.st_ino);
}

bool is_library_root(const db::LibraryRegistry& registry, const std::filesystem::path& folder) {
  return LibraryRoots::of(registry).contains(folder);
}

}  // namespace tessara::services
