#pragma once
// The root folders of the registered libraries, where library.db, directories/, thumbnails/ and
// previews/ live. Walks over watched folders leave them out, so a watched folder that holds the
// data folder never takes in the program's own files.
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <utility>

#include "db/library.h"

namespace tessara::services {

// A snapshot of the roots, taken once per walk. Folders are compared by device and inode, so a
// root reached through a link or another spelling of its path is still recognised.
class LibraryRoots {
 public:
  LibraryRoots() = default;
  // The primary and every mounted library; a root that cannot be read is left out.
  static LibraryRoots of(const db::LibraryRegistry& registry);

  bool contains(dev_t device, ino_t inode) const { return roots_.count({device, inode}) != 0; }
  // Links are followed; a path that cannot be read is no root.
  bool contains(const std::filesystem::path& folder) const;
  bool empty() const { return roots_.empty(); }

 private:
  std::set<std::pair<dev_t, ino_t>> roots_;
};

// True when `folder` (links followed) is the root folder of a registered library.
bool is_library_root(const db::LibraryRegistry& registry, const std::filesystem::path& folder);

}  // namespace tessara::services
