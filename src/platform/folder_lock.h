#pragma once
// An exclusive lock on a file, held for as long as its descriptor stays open. The lock belongs to
// the open file (flock), so the kernel drops it however the process ends: a crash never leaves it
// held. The descriptor is close-on-exec, so child processes never keep it.
#include <filesystem>
#include <optional>

#include "platform/file_io.h"

namespace tessara::platform {

// Opens or creates `file` (0600, never through a link) and locks it without waiting. nullopt when
// another open of the file holds the lock (another process, or this one); throws IoError when the
// file cannot be opened or locked. The file is never removed: a process that opened it just before
// a removal would lock a name nobody else sees any more.
std::optional<UniqueFd> try_lock_file(const std::filesystem::path& file);

}  // namespace tessara::platform
