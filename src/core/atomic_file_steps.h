#pragma once
// The durable write of core/atomic_file.h for callers that report each step in their own words.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace tessara::core {

// The step that failed, with its errno. Commit is the rename, SyncFolder the fsync of the folder
// after it.
enum class AtomicWriteStep { Create, Write, Sync, Commit, SyncFolder };
struct AtomicWriteFailure {
  AtomicWriteStep step;
  int error;
};
using RenameFn = std::function<int(const char* from, const char* to)>;

// write_file_atomic into the existing folder of `target`, without throwing. `rename` stands in for
// ::rename when set (fault injection). A failed step removes the temporary file.
std::optional<AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& target, std::string_view bytes,
                                                          mode_t mode = 0600, const RenameFn& rename = {});

}  // namespace tessara::core
