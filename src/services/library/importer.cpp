/*
 * Turns a path on disk into catalogue rows in the directory's own database: an images row, unique
 * by content hash, and an image_files row for the path. import_file drives it: it claims the path,
 * asks whether this or another directory already holds it, hashes the content, then either adds
 * the path to an existing image or inserts a new one. The helpers before it do the lookups,
 * describe a new image and convert errors, and the inserts go through execute_with_busy_retry.
 * Thumbnail, image_added event and image count come only after both rows are written. Duplicates
 * and unusable paths are returned as outcomes; read and insert failures are thrown.
 */
#include "services/library/importer.h"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "core/events.h"
#include "core/log.h"
#include "core/time.h"
#include "db/directory_db.h"
#include "core/app_state.h"
#include "services/library/directory_stats.h"
#include "services/library/import_failure.h"
#include "services/library/path_holders.h"
#include "services/media/file_identity.h"
#include "services/media/fitted_thumbnail.h"
#include "services/media/image_decode.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"
#include "services/media/video_probe.h"

namespace tessara::services {
namespace {

constexpr std::string_view kImporterTarget = "tessara_lib::services::importer";

constexpr std::string_view kInsertFileRef =
    "INSERT INTO image_files (image_id, original_path, file_extension, file_exists, file_status) "
    "VALUES (?1, ?2, ?3, 1, 'available')";
// For the lost race only: if the winner has already filed this same path, the existing row is as
// good as a new one and must not raise an error.
constexpr std::string_view kInsertFileRefOrIgnore =
    "INSERT OR IGNORE INTO image_files (image_id, original_path, file_extension, file_exists, file_status) "
    "VALUES (?1, ?2, ?3, 1, 'available')";
// The twelve placeholders are bound by position in import_file, so a change to the column order
// here must be made in its bind_all call too.
constexpr std::string_view kInsertImage =
    "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, height, file_size, "
    "duration, import_source, created_at, file_created_at, file_modified_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
// Serves both the check before the image insert and the search for the winner after a UNIQUE
// conflict.
constexpr std::string_view kHashLookup = "SELECT id FROM images WHERE file_hash = ?1";

ImportOutcome error_outcome(std::int64_t directory_id, std::string message) {
  ImportOutcome o;
  o.directory_id = directory_id;
  o.message = std::move(message);
  o.status = ImportStatus::Error;
  return o;
}

// Only the lost-race path passes a filename; the other duplicates leave it empty.
ImportOutcome duplicate_outcome(std::int64_t directory_id, std::int64_t image_id, std::string message,
                                std::optional<std::string> filename = std::nullopt) {
  ImportOutcome o;
  o.image_id = image_id;
  o.directory_id = directory_id;
  o.filename = std::move(filename);
  o.message = std::move(message);
  o.status = ImportStatus::Duplicate;
  return o;
}

db::DbPool importer_open_directory_pool(const db::LibraryContext& library, std::int64_t directory_id) {
  try {
    return db::directory_db_pool(library.directory_dbs, directory_id);
  } catch (const core::AppError&) {
    // Passed on unchanged: rewrapping would lose the DbError or PoolError type by which
    // failure_kind tells a passing failure from a lasting one.
    throw;
  } catch (const std::exception& e) {
    throw core::AppError::internal(e.what());
  }
}

// Read failures of these lookups only mean "nothing known".
std::optional<std::int64_t> optional_id(db::Connection& conn, std::string_view sql, std::string_view key) {
  try {
    return conn.query_optional<std::int64_t>(sql, key);
  } catch (const std::exception&) {
    // A hash lookup that fails this way is still backed by the UNIQUE constraint on
    // images.file_hash, which stops a second image for the same content at the insert.
    return std::nullopt;
  }
}

// The directory among `others` (see path_holder_candidates) whose database already holds `path`
// as a file row, with that row's item: a file a batch move put into another watched folder stays
// in its source directory's catalogue, and a second row for it would list one file as two items.
// Directories that cannot be read are passed over.
std::optional<std::pair<std::int64_t, std::int64_t>> held_by_other_directory(const db::LibraryContext& library,
                                                                             const std::vector<std::int64_t>& others,
                                                                             const std::string& path) {
  // The first holder in the order of `others` wins. Pool and connection are scoped to one turn of
  // the loop, so no more than one other directory is held open here at a time.
  for (const std::int64_t other : others) {
    if (!db::directory_db_exists(library.directory_dbs.directories(), other)) continue;
    try {
      db::DbPool pool = db::directory_db_pool(library.directory_dbs, other);
      auto conn = pool.get();
      if (auto image = optional_id(*conn, "SELECT image_id FROM image_files WHERE original_path = ?1", path))
        return std::pair{other, *image};
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

// A missing row, a NULL time and a failed read all come back empty; import_file then hashes the
// file instead of relying on its time.
std::optional<std::string> stored_modified_at(db::Connection& conn, std::int64_t image_id) {
  try {
    auto st = conn.prepare_cached("SELECT file_modified_at FROM images WHERE id = ?1");
    st.bind(1, image_id);
    if (!st.step()) return std::nullopt;
    return st.get<std::optional<std::string>>(0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string file_hash_or_throw(const std::string& path) {
  try {
    return compute_file_hash(path);
  } catch (const platform::IoError& e) {
    // Carries the errno along, so that running out of descriptors or memory is judged as passing
    // while a missing or unreadable file stays lasting.
    throw FileReadError(hash_error(e), e.os_error());
  }
}

// The values of one images row, gathered from the file before anything is inserted. The optional
// ones become NULL when nothing could be read or a fast import skipped them.
struct NewImage {
  std::string filename;
  std::string original_filename;
  // Set only for files that are not videos, and only in a full import.
  std::optional<std::string> perceptual_hash;
  // For a video, width and height come from the probe, so a fast import leaves them empty.
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::int64_t file_size = 0;
  std::optional<double> duration;
  std::string import_source;
  std::string created_at;
  std::optional<std::string> file_created_at;
  std::optional<std::string> file_modified_at;
};

// Reads the file and writes nothing. Only a failed statx is turned into an error here; dimensions
// or video details that cannot be read simply stay empty.
NewImage describe_new_image(const std::string& path, const std::string& hash, const std::string& extension,
                            bool fast_import, const ImportOptions& options) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0) {
    // Saved at once, because building the message may itself change errno.
    const int err = errno;
    throw FileReadError(core::AppError::internal(std::string("Stat error: ") + platform::IoError(err).what()), err);
  }
  // The kernel's statx_timestamp is a different type from timespec, so seconds and nanoseconds are
  // copied over before formatting.
  auto as_text = [](const struct statx_timestamp& ts) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(ts.tv_sec);
    t.tv_nsec = static_cast<long>(ts.tv_nsec);
    return system_time_to_rfc3339(t);
  };

  NewImage v;
  // The catalogue name comes from the content, not from the path: hash "ab12" with extension "jpg"
  // gives "ab12.jpg".
  v.filename = hash + "." + extension;
  v.original_filename = stored_original_filename(path);
  v.file_size = static_cast<std::int64_t>(sx.stx_size);
  v.import_source = import_source_of(path);
  v.created_at = core::rfc3339_utc(core::now_utc());
  v.file_modified_at = as_text(sx.stx_mtime);
  // Not every filesystem records a birth time; stx_btime holds a real value only when the kernel
  // sets this bit in stx_mask.
  if (sx.stx_mask & STATX_BTIME) v.file_created_at = as_text(sx.stx_btime);
  if (!v.file_created_at) v.file_created_at = v.file_modified_at;

  // Picture dimensions are read even in a fast import, while a video needs the probe for them and
  // so waits for a full one.
  if (!is_video_file(std::string_view(path))) {
    if (auto dims = read_media_dimensions(path)) {
      v.width = dims->first;
      v.height = dims->second;
    }
    if (!fast_import) v.perceptual_hash = compute_perceptual_hash(path);
  } else if (!fast_import) {
    if (auto info = probe_video_info(path, options.video_thumbnails.probe_timeout)) {
      v.width = info->width;
      v.height = info->height;
      v.duration = info->duration;
    }
  }
  return v;
}

// Both file-row statements number their placeholders alike, so this one binder serves them both.
void bind_file_ref(db::Statement& st, std::int64_t image_id, const std::string& path, const std::string& extension) {
  st.bind(1, image_id).bind(2, path).bind(3, extension);
}

}  // namespace

std::string stored_extension(std::string_view path) {
  auto ext = path_extension(path);
  // Checked before lower-casing, so bytes that are not UTF-8 never reach the text column.
  if (!ext || !is_valid_utf8(*ext)) return {};
  return unicode_lower(*ext);
}

std::string stored_original_filename(std::string_view path) {
  auto name = path_file_name(path);
  if (!name || !is_valid_utf8(*name)) return {};
  return std::string(*name);
}

std::string import_source_of(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return {};
  // The subtraction needs path_file_name to return a view into `path` itself. For "/a/b/c.png" the
  // name starts at offset 5, leaving "/a/b/", which is trimmed to "/a/b"; for "/c.png" the single
  // "/" is kept.
  std::string_view parent = path.substr(0, static_cast<std::size_t>(name->data() - path.data()));
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return from_utf8_lossy(parent);
}

std::string_view import_status_text(ImportStatus status) {
  switch (status) {
    case ImportStatus::Imported:
      return "imported";
    case ImportStatus::Duplicate:
      return "duplicate";
    case ImportStatus::Error:
      break;
  }
  return "error";
}

std::string image_thumbnail_url(std::int64_t image_id, std::int64_t directory_id, std::string_view library_uuid) {
  return fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}", image_id, directory_id, library_uuid);
}

// A busy first attempt waits 100 ms, a busy second one 200 ms, and a third failure is thrown, so
// the waits add up to at most 300 ms. `bind` runs afresh on each attempt and must give the same
// values every time.
std::int64_t execute_with_busy_retry(db::Connection& conn, std::string_view operation, std::string_view sql,
                                     const std::function<void(db::Statement&)>& bind,
                                     const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int attempt = 1;; ++attempt) {
    try {
      // The statement lives only inside the try block, so it is let go before the wait begins.
      auto st = conn.prepare_cached(sql);
      bind(st);
      return st.run();
    } catch (const db::DbError& e) {
      const bool busy = e.primary_code() == SQLITE_BUSY || e.primary_code() == SQLITE_LOCKED;
      // Errors other than a lock, such as a UNIQUE conflict, leave at once: waiting would not
      // change them, and import_file depends on seeing that conflict.
      if (!busy || attempt >= kInsertAttempts) throw;
      const auto delay = attempt == 1 ? kFirstBusyWait : kSecondBusyWait;
      core::log::warn(kImporterTarget, "Database busy during {}, retrying in {}ms (attempt {}/{})", operation, delay.count(),
                      attempt, kInsertAttempts);
      if (sleep)
        sleep(delay);
      else
        std::this_thread::sleep_for(delay);
    }
  }
}

ImportOutcome import_file(const core::AppState& state, const db::LibraryContext& library, std::string_view path,
                          std::int64_t directory_id, bool fast_import, const ImportOptions& options) {
  // Before the first header is read: the libvips settings that keep imports lean.
  ensure_vips_started();
  const std::string path_text(path);
  struct stat st {};
  if (::stat(path_text.c_str(), &st) != 0) return error_outcome(directory_id, "File not found");
  // stat follows symbolic links, so a link to a regular file is accepted, while folders, sockets
  // and devices are turned away. The times left in `st` are compared with the stored one further
  // down.
  if (::stat(path_text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return error_outcome(directory_id, "Not a file");

  // Until this import has written its row, no other import or move of the path may look for a
  // holder: two folders watching one file would otherwise both find none and both add it. Taken,
  // like the first read of the holders, before a connection is held.
  core::KeyedLock::Guard claim = claim_library_path(library, path_text);
  load_path_holders(library);
  db::DbPool pool = importer_open_directory_pool(library, directory_id);
  auto conn = pool.get();
  const std::string extension = stored_extension(path);

  std::optional<std::string> hash;
  // A hit means this directory already lists the path and only a change of content matters;
  // without one, the library's other directories are asked first.
  const auto known = optional_id(*conn, "SELECT image_id FROM image_files WHERE original_path = ?1", path_text);
  // A new row for a path outside the directory's own folder is remembered, so later imports
  // into the folder that does contain it find it.
  bool note_outside = false;
  if (!known) {
    const PathHolderCandidates holders = path_holder_candidates(library, directory_id, path_text);
    if (auto held = held_by_other_directory(library, holders.others, path_text)) {
      core::log::debug(kImporterTarget, "Skipping {}: directory #{} of this library already holds it as image {}",
                       path_text, held->first, held->second);
      // The outcome names the directory and image that hold the path, which is not the directory
      // the caller asked for.
      return duplicate_outcome(held->first, held->second, "Path already imported");
    }
    note_outside = !holders.inside_own;
  }
  // Called once the path's file row is written. The note is made before the claim is released, so
  // whoever claims the path next can already find this holder.
  auto row_added = [&] {
    if (note_outside) note_outside_holding(library, directory_id, path_text);
    claim.release();
  };
  if (known) {
    const std::int64_t image_id = *known;
    const auto stored_time = stored_modified_at(*conn, image_id);
    const auto current_time = system_time_to_rfc3339(st.st_mtim);
    // An unchanged modification time spares reading the whole file. The match is on exact text, so
    // the stored and the current time must both be formatted by system_time_to_rfc3339.
    if (stored_time && current_time && *stored_time == *current_time)
      return duplicate_outcome(directory_id, image_id, "Path already imported");

    // The time differs or is unknown, so the content decides whether the file really changed.
    hash = file_hash_or_throw(path_text);
    std::optional<std::string> old_hash;
    try {
      old_hash = image_file_hash(*conn, image_id);
    } catch (const std::exception&) {
    }
    if (old_hash && *old_hash == *hash) {
      // The file was touched but not altered. Storing the new time lets the next import stop at
      // the comparison above; if the update fails, the only cost is another hash.
      if (current_time) {
        try {
          conn->execute("UPDATE images SET file_modified_at = ?1 WHERE id = ?2", *current_time, image_id);
        } catch (const std::exception&) {
        }
      }
      return duplicate_outcome(directory_id, image_id, "Path already imported");
    }

    // New content at a known path: the path leaves its old image first.
    std::optional<std::int64_t> files_of_old;
    // Counted before the delete, so the path's own row is included: 1 means the old image loses
    // its last file and goes too, 2 means another path still needs it and it stays.
    try {
      files_of_old = count_image_files(*conn, image_id);
    } catch (const std::exception&) {
    }
    conn->execute("DELETE FROM image_files WHERE original_path = ?1", path_text);
    if (!files_of_old || *files_of_old < 2) {
      // The thumbnail is located by the old content hash, which is no longer recorded once the
      // image row is gone.
      if (old_hash) remove_thumbnail(library.root, *old_hash);
      conn->execute("DELETE FROM images WHERE id = ?1", image_id);
    }
  }

  // Already set when a known path turned out to have new content, so the file is not read twice.
  if (!hash) hash = file_hash_or_throw(path_text);
  // The lookup covers this directory's database only, so the same content in another watched
  // folder gets an image of its own there. A hit adds just a file row, and image_count stays as it
  // is because no image was added.
  if (auto existing = optional_id(*conn, kHashLookup, *hash)) {
    execute_with_busy_retry(
        *conn, "insert duplicate file ref", kInsertFileRef,
        [&](db::Statement& s) { bind_file_ref(s, *existing, path_text, extension); }, options.sleep);
    row_added();
    return duplicate_outcome(directory_id, *existing, "Duplicate file (added new path reference)");
  }

  // Done before the insert, so a file that vanishes here leaves no new row behind.
  const NewImage v = describe_new_image(path_text, *hash, extension, fast_import, options);
  if (options.before_image_insert) options.before_image_insert();
  try {
    execute_with_busy_retry(
        *conn, "insert image record", kInsertImage,
        [&](db::Statement& s) {
          s.bind_all(v.filename, v.original_filename, *hash, v.perceptual_hash, v.width, v.height, v.file_size,
                     v.duration, v.import_source, v.created_at, v.file_created_at, v.file_modified_at);
        },
        options.sleep);
  } catch (const db::DbError& e) {
    // Only a conflict on the content hash means that another import was faster; any other database
    // error goes to the caller.
    if (e.sqlite_message().find("UNIQUE constraint failed: images.file_hash") == std::string::npos) throw;
    // Another import stored the same content between our lookup and our insert: file this path
    // under its image.
    std::int64_t winner = 0;
    try {
      winner = conn->query_one<std::int64_t>(kHashLookup, *hash);
    } catch (const db::DbError& lookup) {
      throw core::AppError::internal("Hash lookup after conflict: " + lookup.sqlite_message());
    }
    execute_with_busy_retry(
        *conn, "insert duplicate file ref (race)", kInsertFileRefOrIgnore,
        [&](db::Statement& s) { bind_file_ref(s, winner, path_text, extension); }, options.sleep);
    row_added();
    return duplicate_outcome(directory_id, winner, "Duplicate file (race condition resolved)", v.filename);
  }

  // Must be read on this same connection and before the file row is inserted, which would replace
  // the value.
  const std::int64_t image_id = conn->last_insert_rowid();
  execute_with_busy_retry(
      *conn, "insert file reference", kInsertFileRef,
      [&](db::Statement& s) { bind_file_ref(s, image_id, path_text, extension); }, options.sleep);
  // Released before the thumbnail is made, so others waiting for this path need not sit through a
  // slow decode.
  row_added();

  if (!fast_import) {
    // The error_code overloads keep a filesystem failure from throwing now that the item is
    // already in the catalogue.
    std::error_code ec;
    std::filesystem::create_directories(thumbnails_dir(library.root), ec);
    const std::filesystem::path thumb = thumbnail_path(library.root, *hash);
    // Thumbnails belong to the library and are named by content hash, so one made for the same
    // content in another directory is reused.
    if (!std::filesystem::exists(thumb, ec)) {
      if (is_video_file(path))
        generate_video_thumbnail(path, thumb.string(), kThumbnailSize, options.video_thumbnails);
      else if (options.fitted_thumbnail)
        save_fitted_thumbnail(*options.fitted_thumbnail, thumb);
      else
        generate_image_thumbnail(path, thumb.string(), kThumbnailSize);
    }
  }

  // Sent only after both rows exist, so a listener can look the item up at once.
  if (state.events) {
    core::Json data = core::Json::object();
    data["image_id"] = image_id;
    data["directory_id"] = directory_id;
    data["filename"] = v.filename;
    data["thumbnail"] = image_thumbnail_url(image_id, directory_id, library.uuid);
    core::emit_event(state.events->library_events, "image_added", std::move(data));
  }

  // The counter sits in the library's database, not the directory's. Adding inside the SQL keeps
  // parallel imports from overwriting each other's count, and a failure is ignored because the
  // item itself is already stored.
  try {
    auto lib = library.pool.get();
    lib->execute("UPDATE watch_directories SET image_count = image_count + 1 WHERE id = ?1", directory_id);
  } catch (const std::exception&) {
  }

  ImportOutcome o;
  o.image_id = image_id;
  o.directory_id = directory_id;
  o.filename = v.filename;
  o.status = ImportStatus::Imported;
  return o;
}

}  // namespace tessara::services
