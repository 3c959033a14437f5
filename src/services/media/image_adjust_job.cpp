/*
 * Applies brightness, contrast and gamma to a catalogued image and brings its file, database row
 * and thumbnail to the new content together. The request is resolved to one existing path, the
 * pixels are adjusted into a staged file beside it, and the row is updated in an open transaction.
 * Next the files are exchanged, the thumbnail is published and the transaction is committed. That
 * order matters: until the exchange a failure leaves the live file untouched, and afterwards a
 * failed publish or commit tries to swap the verified backup back in.
 */
#include "services/media/image_adjust_job.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/text.h"
#include "db/directory_db.h"
#include "platform/safe_open.h"
#include "services/library/hash_usage.h"
#include "services/library/item_locator.h"
#include "services/media/adjusted_image_save.h"
#include "services/media/file_identity.h"
#include "services/media/file_replacement.h"
#include "services/media/image_decode.h"
#include "services/media/thumbnails.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;

// Same text as kImageChanged in file_replacement.cpp, so a changed image gives one message whether
// the catalogue, the open or the hash check notices it.
constexpr const char* kImageAdjustJobImageChanged = "Image changed since the adjustment operation started";

std::string hash_prefix(const std::string& hash) { return hash.substr(0, 16); }

// "IMG.JPG" gives "jpg"; a name without an extension gives an empty text. Only ASCII letters are
// lowered.
std::string lower_extension(const fs::path& p) {
  std::string ext = p.filename().extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Compares the caller's hash with the catalogue first, which needs no file access, then with the
// file on disk. Both must agree, or the adjustment would be based on a picture the caller has not
// seen.
void check_hashes(const AdjustmentTarget& target, const std::string& expected) {
  if (expected != target.file_hash) throw core::AppError::bad_request(kImageAdjustJobImageChanged);
  ensure_file_hash(target.path, expected);
}

db::DbPool directory_pool(const db::LibraryContext& library, std::int64_t directory_id) {
  return open_directory_pool(library, directory_id);
}

// Puts the verified backup back at the live path after the adjusted file went live; the
// displaced adjusted file goes once its hash proves it is ours. Returns the undo's error.
std::optional<core::AppError> undo_file(TempFileGuard& backup, const fs::path& live, const std::string& new_hash,
                                        const platform::FileSteps& steps) {
  try {
    // The roles are turned round here: the backup is the staged file and the adjusted content is
    // what should be displaced. If someone else has written the live file since, the hash differs
    // and theirs is put back.
    compare_and_swap_file(backup, live, new_hash, steps);
    return std::nullopt;
  } catch (const core::AppError& e) {
    return e;
  }
}

// A thumbnail published for content that no image ended up with.
void drop_unused_thumbnail(const db::LibraryContext& library, const fs::path& thumb, const std::string& hash) {
  // Thumbnails are named by content hash, so another image with the same content would share this
  // one.
  if (image_hash_in_library(library, hash)) return;
  std::error_code ec;
  fs::remove(thumb, ec);
}

}  // namespace

// Turns library, directory and image ids into one regular catalogue path, refusing the cases where
// an in-place change would be unclear. The returned target also holds the library handle, which
// keeps the library usable for the rest of the operation.
AdjustmentTarget resolve_adjustment_target(const db::LibraryRegistry& registry, const AdjustmentQuery& query,
                                           std::int64_t image_id) {
  db::LibraryHandle library = db::require_library(registry, query.library_id);
  // A directory the caller may not see gets the same answer as one that does not exist.
  if (!db::directory_db_exists(library->directory_dbs.directories(), query.directory_id) ||
      !admits(query.visible, *library, query.directory_id))
    throw core::AppError::not_found(
        fmt::format("Directory {} not found in library '{}'", query.directory_id, library->uuid));
  db::DbPool pool = directory_pool(*library, query.directory_id);
  auto conn = pool.get();
  auto hash = conn->query_optional<std::string>("SELECT file_hash FROM images WHERE id = ?1", image_id);
  if (!hash)
    throw core::AppError::not_found(
        fmt::format("Image {} not found in library '{}' directory {}", image_id, library->uuid, query.directory_id));
  std::vector<std::string> paths;
  {
    auto st = conn->prepare_cached(
        "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 ORDER BY id");
    st.bind(1, image_id);
    while (st.step()) paths.push_back(st.get<std::string>(0));
  }
  if (paths.empty()) throw core::AppError::not_found("Image file not found");
  // Changing one of several files would leave the others with the old content under a row that
  // describes the new one.
  if (paths.size() > 1)
    throw core::AppError::bad_request("Image adjustment is ambiguous because multiple existing file paths share this image");
  int err = 0;
  // lstat looks at the entry itself, which is what lets the link check below see a link at all.
  const auto st = platform::lstat_path(paths.front(), err);
  if (!st) throw core::AppError::not_found("Image file not found on disk");
  if (S_ISLNK(st->st_mode)) throw core::AppError::bad_request("Image adjustments do not follow symbolic links");
  if (S_ISDIR(st->st_mode)) throw core::AppError::not_found("Image file not found on disk");
  return {fs::path(paths.front()), std::move(*hash), std::move(library)};
}

// Looks for another row with the same content hash, leaving out the image being adjusted. An
// AppError from the query counts as no duplicate.
bool find_duplicate_image(db::Connection& conn, const std::string& file_hash, std::int64_t image_id) {
  try {
    return conn.query_optional<std::int64_t>("SELECT id FROM images WHERE file_hash = ?1 AND id != ?2", file_hash,
                                             image_id)
        .has_value();
  } catch (const core::AppError&) {
    return false;
  }
}

core::Json run_image_adjustment(const db::LibraryRegistry& registry, const AdjustmentQuery& query,
                                std::int64_t image_id, const ImageAdjustmentRequest& values,
                                const std::string& expected_file_hash, const platform::FileSteps& steps) {
  const AdjustmentTarget target = resolve_adjustment_target(registry, query, image_id);
  // Checked before the identity shortcut, so a request with neutral values still fails when the
  // image has changed.
  check_hashes(target, expected_file_hash);
  if (values.is_identity()) return core::Json{{"adjusted", false}, {"message", "No adjustments needed"}};
  return apply_image_adjustment(target, query, image_id, values, expected_file_hash, steps);
}

// Does the whole change for a resolved target. Guards own the staged file, the temporary thumbnail
// and the backup, so an early throw cleans them up without code at each exit.
core::Json apply_image_adjustment(const AdjustmentTarget& target, const AdjustmentQuery& query, std::int64_t image_id,
                                  const ImageAdjustmentRequest& values, const std::string& expected,
                                  const platform::FileSteps& steps) {
  const fs::path& live = target.path;
  const db::LibraryContext& library = *target.library;
  // Repeated for callers that come here directly with a target resolved some time ago.
  check_hashes(target, expected);

  const std::string ext = lower_extension(live);
  const auto format = adjustable_format(ext);
  if (!format) throw core::AppError::bad_request(fmt::format("Cannot adjust .{} files", ext));

  int err = 0;
  const auto live_stat = platform::lstat_path(live, err);
  if (!live_stat) throw app_error_from_io(platform::IoError(err));
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  const mode_t mode = live_stat->st_mode & 07777;

  // The descriptor pins the very file that was examined: a link or another file put in its
  // place meanwhile is refused instead of decoded.
  platform::NoFollowOpen opened = [&] {
    try {
      // The earlier lstat result goes along, so the open can tell whether the name still leads to
      // the same file.
      return platform::open_no_follow(live, *live_stat);
    } catch (const platform::IoError& e) {
      throw core::AppError::internal(fmt::format("Failed to open image: {}", e.what()));
    }
  }();
  if (opened.result == platform::NoFollowResult::SymbolicLink)
    throw core::AppError::bad_request("Image adjustments do not follow symbolic links");
  if (opened.result != platform::NoFollowResult::Opened) throw core::AppError::bad_request(kImageAdjustJobImageChanged);

  // Pixels and kept metadata come from that descriptor, never from the name again.
  Picture adjusted;
  // 1 is the EXIF value for a picture stored upright.
  int orientation = 1;
  {
    // Scoped so that the source pixels are freed before encoding; otherwise two full pictures
    // would stay in memory through the save.
    Picture source;
    try {
      ImageRows rows = ImageRows::open_descriptor(opened.fd.get(), ext);
      orientation = rows.orientation();
      source = rows.read_all();
    } catch (const DecodeError& e) {
      throw core::AppError::internal(fmt::format("Failed to open image: {}", e.what()));
    }
    adjusted = adjust_image_pixels(source, values);
  }
  // The picture as it is shown: the stored sides and the thumbnail describe it. A JPEG keeps its
  // EXIF block and with it the orientation, so its pixels stay as stored; any other format loses
  // the record and is written the way up it is shown.
  if (*format != AdjustableFormat::Jpeg) {
    adjusted = apply_orientation(std::move(adjusted), orientation);
    orientation = 1;
  }

  // Named beside the live file, and from here on deleted by any throw until compare_and_swap_file
  // disarms it.
  TempFileGuard staged(work_file_path(live, WorkFile::Adjust));
  try {
    save_adjusted_image(adjusted, *format, opened.fd.get(), staged.path());
  } catch (const EncodeError& e) {
    throw core::AppError::internal(fmt::format("Failed to save adjusted image: {}", e.what()));
  }
  std::string new_hash;
  std::optional<std::string> perceptual;
  std::int64_t size = 0;
  std::optional<std::string> modified;
  try {
    // Mode and flush come before the file can take the live name, so it appears there with its
    // permissions set and its data on disk.
    steps.set_mode(staged.path(), mode);
    flush_file_to_disk(staged.path(), steps);
  } catch (const platform::IoError& e) {
    throw app_error_from_io(e);
  }
  try {
    // Taken from the encoded file, not from the pixels, because this value goes into the row and
    // is compared with the live file after the exchange.
    new_hash = compute_file_hash(staged.path());
  } catch (const platform::IoError& e) {
    throw hash_error(e);
  }
  // An empty result is accepted and passed on to the row, unlike a failure of the content hash
  // above.
  perceptual = compute_perceptual_hash(staged.path());
  {
    struct stat st {};
    // Size and time are read from the staged file because it is the one that will take the live
    // name.
    if (::stat(staged.path().c_str(), &st) != 0) throw app_error_from_io(platform::IoError(errno));
    size = static_cast<std::int64_t>(st.st_size);
    modified = system_time_to_rfc3339(st.st_mtim);
  }
  // This name goes into the row and the reply; the file on disk keeps its path. Hash
  // 0123456789abcdef with "jpg" gives "0123456789abcdef.jpg".
  const std::string filename = fmt::format("{}.{}", hash_prefix(new_hash), ext);
  // Done after saving, so a JPEG's file keeps its stored pixels while the sides and thumbnail
  // describe the shown picture. A JPEG stored 4000x3000 with orientation 6 is recorded as
  // 3000x4000. For other formats the value is 1 by now.
  adjusted = apply_orientation(std::move(adjusted), orientation);

  db::DbPool pool = directory_pool(library, query.directory_id);
  auto conn = pool.get();
  // Immediate takes SQLite's write lock at once, so no other writer can add a duplicate between
  // the check and the update. It is held until the files have moved, which makes other writers of
  // this directory's database wait.
  db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
  if (find_duplicate_image(*conn, new_hash, image_id))
    throw core::AppError::bad_request("Adjusted image duplicates another image in this directory");
  const auto changed = conn->execute(
      "UPDATE images SET filename = ?1, file_hash = ?2, perceptual_hash = ?3, width = ?4, height = ?5, "
      "file_size = ?6, file_modified_at = ?7, updated_at = datetime('now') WHERE id = ?8 AND file_hash = ?9",
      filename, new_hash, perceptual, static_cast<std::int64_t>(adjusted.width),
      static_cast<std::int64_t>(adjusted.height), size, modified, image_id, expected);
  // The old hash in the WHERE clause makes the update a compare-and-swap of its own: if the row
  // was changed or deleted since it was resolved, no row matches and the file is not touched.
  if (changed != 1) throw core::AppError::bad_request("Image changed while adjustments were being prepared");

  const fs::path thumbs = library.root / "thumbnails";
  {
    std::error_code ec;
    fs::create_directories(thumbs, ec);
    if (ec) throw core::app_error_from_io(ec);
  }
  const fs::path final_thumb = thumbnail_path(library.root, new_hash);
  std::optional<TempFileGuard> temp_thumb;
  {
    std::error_code ec;
    // A thumbnail already stored under this hash shows the same content and is reused; temp_thumb
    // then stays empty and nothing is published later.
    if (!fs::exists(fs::symlink_status(final_thumb, ec))) {
      // Written under a temporary name in the same folder, so the final name appears by rename
      // with a complete picture.
      temp_thumb.emplace(thumbs / fmt::format(".thumbnail-{}.tmp.webp", work_name_stamp()));
      if (!save_thumbnail(adjusted, temp_thumb->path(), kThumbnailSize))
        throw core::AppError::internal("Failed to generate adjusted image thumbnail");
    }
  }
  // Copied out first because the reply needs them after the pixels are released.
  const std::int64_t width = adjusted.width;
  const std::int64_t height = adjusted.height;
  adjusted = Picture{};  // the pixels are no longer needed while the files move

  // Made as late as possible and checked against the expected hash, since an undo puts exactly
  // this copy back.
  TempFileGuard backup = back_up_file(live, mode, expected, steps);
  compare_and_swap_file(staged, live, expected, steps);

  bool published = false;
  if (temp_thumb) {
    try {
      platform::rename_replace_durable(steps, temp_thumb->path(), final_thumb);
      temp_thumb->disarm();
      published = true;
    } catch (const platform::IoError& e) {
      // An error from the undo is reported in place of the thumbnail's, as it tells more about the
      // state of the live file.
      if (auto undo = undo_file(backup, live, new_hash, steps)) throw *undo;
      throw core::AppError::internal(fmt::format("Failed to publish adjusted thumbnail: {}", e.what()));
    }
  }

  try {
    // Last look before the commit: the row must not claim a hash the live file no longer has. No
    // undo follows, because the live name may now hold another program's content.
    ensure_file_hash(live, new_hash);
  } catch (const core::AppError&) {
    if (published) drop_unused_thumbnail(library, final_thumb, new_hash);
    throw core::AppError::bad_request("Image changed before adjusted metadata could be committed");
  }

  try {
    tx.commit();
  } catch (const db::DbError& e) {
    // The file already changed but the row did not, so the old content has to return to match the
    // catalogue. The thumbnail is dropped after that, and the undo's error again comes first.
    auto undo = undo_file(backup, live, new_hash, steps);
    if (published) drop_unused_thumbnail(library, final_thumb, new_hash);
    if (undo) throw *undo;
    throw core::AppError::internal(fmt::format("Failed to commit adjusted metadata: {}", e.sqlite_message()));
  }

  {
    std::error_code ec;
    // If this removal fails the guard stays armed and tries once more on return.
    if (fs::remove(backup.path(), ec)) backup.disarm();
  }
  // The old thumbnail goes when the content really changed and no other image still has the old
  // hash; this image is left out of the search. A failure here is ignored, since the change is
  // already committed.
  if (new_hash != expected &&
      !image_hash_in_library(library, expected, HashExclusion{query.directory_id, image_id})) {
    std::error_code ec;
    fs::remove(thumbnail_path(library.root, expected), ec);
  }

  // Encoded because the library id becomes part of a query string.
  const std::string uuid = core::percent_encode(library.uuid);
  // Carrying the new hash makes both addresses differ from those of the old content, so a cached
  // old picture is not taken for the new one.
  const std::string locator =
      fmt::format("?directory_id={}&library_id={}&file_hash={}", query.directory_id, uuid, new_hash);
  // Reports the values committed to the row along with the applied settings; a file time before
  // 1970 has no text and is given as null.
  core::Json reply{{"adjusted", true},
                   {"brightness", values.brightness},
                   {"contrast", values.contrast},
                   {"gamma", values.gamma},
                   {"file_hash", new_hash},
                   {"file_size", size},
                   {"filename", filename},
                   {"file_modified_at", modified ? core::Json(*modified) : core::Json(nullptr)},
                   {"height", height},
                   {"width", width},
                   {"thumbnail_url", fmt::format("/api/images/{}/thumbnail{}", image_id, locator)},
                   {"url", fmt::format("/api/images/{}/file{}", image_id, locator)}};
  return reply;
}

}  // namespace tessara::services
