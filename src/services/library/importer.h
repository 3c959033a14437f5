#pragma once
// Import of one media file into a watched directory's catalogue: every road into the library (scan,
// watcher, uploads, directory routes, online and studio imports) ends here. Blocking; async callers
// run it on the blocking pool. What it keeps between calls is path_holders' record of the rows
// that lie outside their directory's folder.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/library.h"
#include "db/sqlite.h"
#include "services/media/thumbnails.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

enum class ImportStatus { Imported, Duplicate, Error };

// "imported", "duplicate", "error".
std::string_view import_status_text(ImportStatus status);

struct ImportOutcome {
  std::optional<std::int64_t> image_id;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> filename;
  std::optional<std::string> message;
  ImportStatus status = ImportStatus::Imported;
};

// The waits between the attempts of a busy-retrying insert.
inline constexpr int kInsertAttempts = 3;
inline constexpr std::chrono::milliseconds kFirstBusyWait{100};
inline constexpr std::chrono::milliseconds kSecondBusyWait{200};

struct ImportOptions {
  // Sleeps between busy retries; empty means this thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Called for new content after the hash lookup found nothing and before the image is written
  // (tests make two imports meet there).
  std::function<void()> before_image_insert;
  VideoThumbnailOptions video_thumbnails;
  // The picture's thumbnail, already fitted by a caller that has just decoded these very bytes;
  // stored for new content instead of decoding the file again.
  const Picture* fitted_thumbnail = nullptr;
};

// A file's extension as image_files stores it: lower-cased, empty when absent or not text.
std::string stored_extension(std::string_view path);
// The file's name as images.original_filename stores it: empty when absent or not text.
std::string stored_original_filename(std::string_view path);
// The folder an image was imported from (images.import_source): the path's parent as text, empty
// for a bare name.
std::string import_source_of(std::string_view path);
// The thumbnail address published with image_added.
std::string image_thumbnail_url(std::int64_t image_id, std::int64_t directory_id, std::string_view library_uuid);

// Imports `path` (kept exactly as given) into directory `directory_id` of the library. With
// `fast_import` the video probe, the perceptual hash and the thumbnail are left to later passes.
// Returns the outcome, or throws AppError (all Internal): the directory database's own failure,
// "Connection pool error: {}", "Hash error: {}", "Stat error: {}", "Hash lookup after conflict: {}",
// "Database error: {}" (the hash and stat failures as FileReadError, database and check-out failures
// as DbError and PoolError, so is_passing_failure can judge them). `state` is used only to publish
// image_added.
ImportOutcome import_file(const core::AppState& state, const db::LibraryContext& library, std::string_view path,
                          std::int64_t directory_id, bool fast_import, const ImportOptions& options = {});

// Runs one insert, retrying on SQLITE_BUSY / SQLITE_LOCKED up to three attempts in all, logging
// "Database busy during {}, retrying in {}ms (attempt {}/{})" before each wait. Returns the rows
// changed; throws the last DbError.
std::int64_t execute_with_busy_retry(db::Connection& conn, std::string_view operation, std::string_view sql,
                                     const std::function<void(db::Statement&)>& bind,
                                     const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace tessara::services
