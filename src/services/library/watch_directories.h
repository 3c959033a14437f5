#pragma once
// Watched directories of a library: adding one (checks, canonical path, the row, its own database
// and the first scan) and queueing a scan of one on demand.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/json.h"
#include "db/library.h"
#include "services/library/item_locator.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

inline constexpr std::int32_t kDirectoryScanPriority = 300;
inline constexpr std::string_view kDirectoryAddedMessage = "Directory added, initial scan queued";

// What a new watched directory is made of (the creation body, and the studio's output folder).
struct WatchDirectoryFields {
  std::string path;
  std::optional<std::string> name;
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
  std::optional<std::string> library_id;
};

// Absent or exactly "primary": the primary library; any other id through library_context, else
// not found "Library '{}' not found or not mounted".
db::LibraryHandle select_library(const db::LibraryRegistry& registry, const std::optional<std::string>& library_id);

// The text a watched folder is stored under: the path's bytes with invalid UTF-8 replaced.
std::string stored_path_text(const std::filesystem::path& canonical);

// The payload of a scan_directory task queued for a directory when it is added or shows more.
core::Json directory_scan_payload(std::int64_t directory_id, std::string_view directory_path,
                                  std::string_view library_uuid, bool recursive);

// A watched directory whose files a new or changed folder would share.
struct DirectoryOverlap {
  // Its stored path; none when every overlapping directory is one the caller may not see, whose
  // path is never named to it.
  std::optional<std::string> path;
};

// The watched directory of the library whose files a folder `path_text` (stored form) watched with
// `recursive` would share: one folder inside the other, the outer one watched recursively.
// Directory `except` (the one being changed) is left out. One that `visible` admits comes first,
// in id order. None when there is none. Throws the pool's error.
std::optional<DirectoryOverlap> overlapping_watched_directory(const db::LibraryContext& library,
                                                              const std::string& path_text, bool recursive,
                                                              std::optional<std::int64_t> except = std::nullopt,
                                                              const DirectoryVisible& visible = {});

// The refusal of a folder that overlaps (see overlapping_watched_directory): bad request
// "Directory overlaps a watched directory: {}" with the path, or without ": {}" when the caller
// may not see the folder it overlaps. The add stays refused either way.
core::AppError directory_overlap_error(const DirectoryOverlap& overlap);

// Held while a folder is added to the watched set, moved, or made recursive: the overlap check and
// the write that follows it are one step for every such change in this process.
std::unique_lock<std::mutex> lock_watched_folder_changes();

// Adds the folder as a watched directory and answers {"id","message","name","path"}. In order:
// bad request "Select at least one media type for this directory", "Path does not exist: {}",
// "Path is not a directory: {}" (the path as sent), not found "Library '{}' not found or not
// mounted", bad request "Directory already added" (the canonical path watched by any open library),
// the overlap refusal of directory_overlap_error (a directory `visible` refuses is not named), then
// the failures of create_directory_database. Afterwards the folder joins the asset scope.
boost::asio::awaitable<core::Json> add_watch_directory(std::shared_ptr<core::AppState> state,
                                                       WatchDirectoryFields fields, DirectoryVisible visible = {});

// Blocking. Inserts the row (enabled, created_at now in RFC 3339, the parent folder's text when it
// is a parent folder's child), creates the directory's own
// database with its schema and migrations and queues the first scan (a scan already waiting for
// the directory counts as queued). Returns the new id. Throws AppError: "Connection pool error: {}",
// "Database error: {}", the directory database's own error, or the queue's error; nothing done
// before a failure is undone.
std::int64_t create_directory_database(const db::LibraryHandle& library, const core::AppState& state,
                                       const std::string& path_text, const std::string& name,
                                       const WatchDirectoryFields& flags,
                                       const std::optional<std::string>& parent_path = std::nullopt);

// Blocking. Queues a scan_directory task for a directory whose stored folder is on disk: the task
// id, or nothing when a scan of that directory is already waiting. Throws AppError: "Connection
// pool error: {}", not found "Directory not found", bad request "Directory path does not exist on
// disk: {}" (the stored path), or the queue's error. The enabled flag is not looked at.
std::optional<std::int64_t> queue_directory_scan(const core::AppState& state, const db::LibraryContext& library,
                                                 std::int64_t directory_id, bool clean_deleted);

}  // namespace tessara::services
