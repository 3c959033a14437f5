#pragma once
// Maintenance of the primary library's catalogue on demand: a file reported gone, one file imported
// into a watched directory, file verification queued, and missing thumbnails remade. Mounted
// libraries are never touched. All block, except regenerate_missing_thumbnails, which awaits its
// decodes one at a time under the request handlers' shared decode bound.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/library.h"
#include "services/library/importer.h"
#include "services/library/item_locator.h"
#include "services/media/thumbnails.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

class DecodeLimiter;

// Removes the catalogue entry of a path the caller says is gone (the disk is not consulted) from the
// first directory database, in listing order, that records exactly that path. Directories that
// cannot be read, and those `visible` refuses, are passed over. False when none has it; throws the
// failure of the removal.
bool mark_file_missing(const db::LibraryContext& library, std::string_view file_path,
                       const DirectoryVisible& visible = {});

// Imports one file into watched directory `directory_id`, accepting only a regular media file that
// a scan of that directory would take in (scan_takes_path: a flat folder only its own files), both
// as written and with its links resolved, and that no other watched directory inside it takes (a
// nested watched folder's files are its own); the canonical path is what gets imported. Throws
// NotFound "Directory not found" (no watch_directories row, or the file belongs to a directory
// nested in it that `visible` refuses), Forbidden "Path is not within a watched directory" (judged
// on the written path before the disk is consulted, and again on the canonical path), BadRequest
// "Not a supported media file", and the errors of import_file. A path that does not exist or is not
// a regular file is an "error" outcome.
ImportOutcome import_watched_file(const core::AppState& state, const db::LibraryContext& library,
                                  std::string_view file_path, std::int64_t directory_id,
                                  const ImportOptions& options = {}, const DirectoryVisible& visible = {});

// Queues one verify_files task (priority 1) per directory database of the primary library that
// `visible` admits; a
// directory whose verification is already waiting is skipped by the queue. The id of the first
// task added, or nothing when none was. Throws the errors of enqueue_task.
std::optional<std::int64_t> queue_file_verification(const core::AppState& state,
                                                    const DirectoryVisible& visible = {});

struct ThumbnailRegeneration {
  std::int64_t failed = 0;
  std::int64_t missing = 0;  // always regenerated + failed
  std::int64_t regenerated = 0;
};

// Remakes the thumbnail of every present file whose item has a hash but no thumbnail, in the given
// directory or in every directory database, videos by a frame or a picture beside them. A directory
// that cannot be read is left out; a thumbnail that cannot be made counts as failed. Throws
// NotFound "Directory not found" for a given directory without a database (none is created). Only
// the directories `visible` admits count; another given one is not found either.
boost::asio::awaitable<ThumbnailRegeneration> regenerate_missing_thumbnails(
    db::LibraryHandle library, std::optional<std::int64_t> directory_id, DecodeLimiter& decodes,
    DirectoryVisible visible = {}, VideoThumbnailOptions video = {});

}  // namespace tessara::services
