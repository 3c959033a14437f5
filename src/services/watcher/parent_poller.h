#pragma once
// Parent folders: every poll, each direct subfolder of a registered parent folder that no open
// library watches yet becomes a watched directory with the parent's settings, gets its database,
// its first scan and a watch, and is announced with directory_added.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/library.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

struct WatchMap;
struct ParentFolderMap;
struct ParentFolderEntry;
struct WatcherOptions;
struct WatcherStopChannel;

// Runs until the application state is released or the watcher's stop message was sent. Spawned
// once by the watcher's start routine.
boost::asio::awaitable<void> parent_watcher(std::weak_ptr<core::AppState> state, std::shared_ptr<WatchMap> watches,
                                            std::shared_ptr<ParentFolderMap> parent_dirs,
                                            std::shared_ptr<WatcherStopChannel> stop);

// Blocking. Whether any open library has a watched directory stored under exactly this path text.
bool is_path_watched(const core::AppState& state, const std::string& path_text);

// What a subfolder's creation did: the new id once its row exists, and the first failure's text.
// A row with an error still needs its database, scan and watch: the next pass finishes it.
struct SubfolderCreation {
  std::optional<std::int64_t> id;
  std::optional<std::string> error;
  bool parent_gone = false;  // the parent stopped being watched before the row was written
  bool overlaps = false;     // inside or around a recursively watched folder: not added
};

// Blocking. Writes the row (enabled, the parent's six flags, parent_path, created_at now), then
// finishes the directory (see finish_subdirectory); nothing when the folder overlaps a recursively
// watched one (see overlapping_watched_directory).
SubfolderCreation auto_add_subdirectory(const std::string& path_text, const std::string& name,
                                        const std::string& parent_path, const db::LibraryHandle& library,
                                        const core::AppState& state, const ParentFolderEntry& flags,
                                        const WatcherOptions& options);

// Blocking. The directory's database with its schema and migrations, and its first scan (no
// clean_deleted; a scan already waiting counts as queued). Returns the failure's text.
std::optional<std::string> finish_subdirectory(const core::AppState& state, const db::LibraryHandle& library,
                                               std::int64_t directory_id, const std::string& path_text,
                                               bool recursive);

}  // namespace tessara::services
