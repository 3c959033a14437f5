#pragma once
// Files dropped on the main window for the creation studio: which ones qualify, the registry of the
// latest drop, and the checked read that hands one file's content to the page exactly once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <time.h>

namespace tessara::services {

struct DropMimeType {
  std::string_view mime;
  std::uint64_t limit;  // bytes
};

// The studio's accepted kinds by extension (any ASCII case): JSON up to 4 MiB, images up to 32 MiB.
std::optional<DropMimeType> mime_type_for_path(const std::filesystem::path& path);

struct CreateFileDrop {
  std::filesystem::path canonical_path;
  std::chrono::steady_clock::time_point registered_at;
  std::uint64_t size = 0;
  std::optional<timespec> modified;
  // The object the drop saw, so a file swapped in under the same name is not read.
  dev_t device = 0;
  ino_t inode = 0;
};

// A refused read; what() is the text the page shows.
class DropReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CreateFileDrops {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::chrono::milliseconds kExpiry{90'000};

  explicit CreateFileDrops(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // A completed drop on the main window: ends every earlier registration, then registers the
  // qualifying files among the first 16 paths (keyed by the path as delivered).
  void register_drop(const std::vector<std::string>& paths);
  // Removes and returns the registration of `path`.
  std::optional<CreateFileDrop> take(const std::filesystem::path& path);
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  Clock clock_;
  std::mutex mu_;
  std::map<std::filesystem::path, CreateFileDrop> entries_;  // guarded by mu_
};

// The process-wide registry.
CreateFileDrops& create_file_drops();

struct DropFileContent {
  std::string name;
  std::string mime;
  std::string bytes;
};

// Runs between opening and reading the file (tests change the file there).
using DropReadHook = std::function<void()>;

// The checked read of one registered path (blocking; run it on the blocking pool). Throws
// DropReadError with the text of the first check that fails.
DropFileContent read_create_drop_file(CreateFileDrops& drops, const std::string& path,
                                      const DropReadHook& before_read = {});

// {"name","mime","bytes"} with the bytes as padded standard Base64 (a JSON array of numbers is far
// too slow through the web view's reply for files of several MiB).
std::string write_drop_file_reply(const DropFileContent& content);

// The payload of the page's "brindle-create-file-drop" event.
std::string drop_event_payload(const std::vector<std::string>& paths, double x, double y);

inline constexpr const char* kDropsMainWindowOnly = "File drops are available only in the main window.";
inline constexpr const char* kDropJobFailed = "The dropped file could not be read.";

}  // namespace tessara::services
