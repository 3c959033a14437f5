#pragma once
// File-system change watching on inotify. One inotify descriptor and one reader thread serve the
// whole process; each FileWatcher object owns a set of watched paths and a delivery thread of its
// own, so its reports reach its callback in order, one at a time, while the reader never waits on
// a callback.
//
// Recursive watches cover every subfolder (and folders created or moved in later) and follow
// linked folders under the link's path; a folder reached twice (a link back to an ancestor) is
// watched once. A subfolder created after the watch began is reported as created, and so is every
// file already in it once its watch is in place, so none is missed. A rename inside one watcher's
// tree arrives as one event carrying both paths; folders renamed inside the tree keep their watches
// and later reports carry the new path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tessara::platform {

enum class WatchEventKind { Any, Access, Create, Modify, Remove, Other };
enum class WatchModifyKind { Any, Data, Metadata, Name, Other };
enum class WatchRenameMode { Any, To, From, Both, Other };

// inotify:  IN_CREATE -> Create; IN_CLOSE_WRITE -> Modify/Data; IN_DELETE -> Remove;
// IN_MOVED_FROM -> Modify/Name/From; IN_MOVED_TO -> Modify/Name/To; both halves of one rename
// inside one watcher -> Modify/Name/Both with paths {old, new}.
struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  WatchModifyKind modify = WatchModifyKind::Any;
  WatchRenameMode rename = WatchRenameMode::Any;
  std::vector<std::filesystem::path> paths;
  bool is_dir = false;
};

struct WatchError {
  std::string message;
  // The kernel dropped events: what happened meanwhile is unknown.
  bool overflow = false;
};

using WatchReport = std::variant<WatchEvent, WatchError>;

inline constexpr const char* kWatchOverflowText = "inotify event queue overflowed; events were lost";

// What add_watch could not do: the folder (or one below it) cannot be watched.
class FileWatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A linked folder inside a recursive tree that could not be watched; the rest of the tree is.
struct LinkWatchFailure {
  std::filesystem::path path;
  std::string message;
};

class FileWatcher {
 public:
  using Callback = std::function<void(const WatchReport&)>;

  // Throws FileWatchError when the process-wide inotify descriptor cannot be had.
  explicit FileWatcher(Callback callback);
  // Ends every watch of this object; once it returns the callback is not called again (a call in
  // progress on another thread is waited for).
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `path` (links followed) and, when `recursive`, every folder below it. Throws
  // FileWatchError with the system's text ("... (os error N)") when the path itself cannot be
  // watched or the kernel's watch limit is reached anywhere in the tree (nothing of this call is
  // left watched then). Unreadable subfolders are passed over; linked folders that fail are
  // returned.
  std::vector<LinkWatchFailure> add_watch(const std::filesystem::path& path, bool recursive);

  // The number of folders this object watches now.
  std::size_t watched_folder_count() const;

  struct Sink;  // the delivery queue and thread (internal)

 private:
  std::shared_ptr<Sink> sink_;
  std::uint64_t id_;
};

namespace testing {
// Makes the reader behave as if the kernel had reported a queue overflow.
void inject_overflow();
// From now on, adding a watch fails with ENOSPC once `n` folders are watched by the process
// (0 lifts the cap).
void set_watch_limit(std::size_t n);
}  // namespace testing

}  // namespace tessara::platform
