#pragma once
// The short-lived tasks the watcher starts per path: importing a file once it has settled,
// importing a changed path the directory does not know yet, removing the rows of a path that went
// away, moving the rows of a path renamed inside its directory, and (re)indexing music tracks.
// Each runs detached on the async runtime; its file and database work runs on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/library.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

struct WatcherOptions;
using WatcherOptionsHandle = std::shared_ptr<const WatcherOptions>;

boost::asio::awaitable<void> import_watched_file(std::string path, std::shared_ptr<core::AppState> state,
                                                 db::LibraryHandle library, std::int64_t directory_id,
                                                 WatcherOptionsHandle options);
boost::asio::awaitable<void> import_if_untracked(std::string path, db::LibraryHandle library,
                                                 std::shared_ptr<core::AppState> state, std::int64_t directory_id,
                                                 WatcherOptionsHandle options);
boost::asio::awaitable<void> handle_removed_path(std::string path, db::LibraryHandle library,
                                                 std::int64_t directory_id);
boost::asio::awaitable<void> handle_moved_away_path(std::string path, db::LibraryHandle library,
                                                    std::int64_t directory_id);
// A file renamed inside its watched directory keeps its item (rating, favourite, tags,
// collections): its file row takes the new path. A path the directory does not know is imported.
boost::asio::awaitable<void> handle_renamed_path(std::string old_path, std::string new_path,
                                                 std::shared_ptr<core::AppState> state, db::LibraryHandle library,
                                                 std::int64_t directory_id, WatcherOptionsHandle options);
boost::asio::awaitable<void> schedule_music_index(std::filesystem::path path, db::LibraryHandle library,
                                                  std::int64_t directory_id, bool removed,
                                                  WatcherOptionsHandle options);

// Blocking. Moves the file row of `old_path` to `new_path` (a row already stored under the new
// path is removed first, as a replaced file) and sets the image's import_source to the new parent
// folder, and its original_filename to the new name when it held the old one. False when the
// directory has no row for the old path. True without a change when the event is overtaken: a
// discard or restore of this process is moving a file from or to either name (curation_moving), or
// the file is back under the old name with none under the new one. Throws AppError.
bool move_file_row(const db::LibraryContext& library, std::int64_t directory_id, const std::string& old_path,
                   const std::string& new_path);

}  // namespace tessara::services
