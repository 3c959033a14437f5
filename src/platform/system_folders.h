#pragma once
// The kernel's and the system's own folders (/proc, /sys, /dev, /run): no media lives there, and
// walking them follows links back into every process's folders (/proc/<pid>/cwd, .../root), the
// program's data folder among them. Walks of watched folders never enter them.
#include <sys/types.h>

namespace tessara::platform {

// True when the folder with this device and inode is one of them (links to them included).
bool is_system_folder(dev_t device, ino_t inode);

}  // namespace tessara::platform
