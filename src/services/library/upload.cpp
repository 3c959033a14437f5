/*
 * Turns uploaded bytes into a library item in steps that feed each other: pick a watched
 * directory, write the bytes there under a fresh name, then import that file into the same
 * directory. The chosen id and folder travel together because the write needs the folder and the
 * import needs the id. The import also cleans up after itself when the directory already held the
 * same content.
 */
#include "services/library/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/text.h"
#include "db/directory_db.h"
#include "services/library/item_locator.h"

namespace tessara::services {

namespace {

// Counted in bytes and without the dot.
constexpr std::size_t kMaxExtensionLength = 10;

// Plain range checks keep the answer independent of the locale, and a negative char from a
// non-ASCII name simply fails all three.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

core::AppError missing_directory(std::int64_t directory_id) {
  return core::AppError::bad_request(fmt::format("Directory {} does not exist", directory_id));
}

// Writes all of `content`; the errno of the first failure, or 0.
int upload_write_all(int fd, std::string_view content) {
  // A write may take fewer bytes than offered: if 4 of 10 go through, the next round offers the
  // remaining 6. Empty content skips the loop and is only flushed.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // A successful write may still sit in the page cache, so a disk error can first show up here.
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

std::string upload_extension(std::string_view client_filename) {
  // Only "/" separates components. "photos/cat.JPG" gives "JPG", "archive.tar.gz" gives "gz",
  // while ".profile" and "name." both give "bin".
  const auto slash = client_filename.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? client_filename : client_filename.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "bin";
  const std::string_view ext = last.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtensionLength) return "bin";
  for (char c : ext)
    if (!ascii_alnum(c)) return "bin";
  return std::string(ext);
}

std::string upload_file_name(std::string_view uuid, std::string_view extension) {
  return fmt::format("tessara_upload_{}.{}", uuid, extension);
}

UploadTarget choose_upload_target(const db::LibraryContext& library, std::optional<std::int64_t> requested,
                                  const DirectoryVisible& visible) {
  const auto& directories = library.directory_dbs.directories();
  std::optional<std::int64_t> directory_id = requested;
  if (!directory_id) {
    for (const std::int64_t id : db::list_directory_db_ids(directories)) {
      if (!admits(visible, library, id)) continue;
      directory_id = id;
      break;
    }
    if (!directory_id) throw core::AppError::bad_request("No watch directories configured. Add a directory first.");
  } else if (!admits(visible, library, *directory_id)) {
    throw missing_directory(*directory_id);
  }
  // An id taken from the listing passes through here too. The database file and the row are
  // separate things, so both are checked before the folder is used.
  if (!db::directory_db_exists(directories, *directory_id)) throw missing_directory(*directory_id);
  auto path = library.pool.get()->query_optional<std::string>("SELECT path FROM watch_directories WHERE id = ?1",
                                                              *directory_id);
  if (!path) throw missing_directory(*directory_id);
  return {*directory_id, std::filesystem::path(*path)};
}

std::filesystem::path write_upload_file(const std::filesystem::path& folder, std::string_view extension,
                                        std::string_view content) {
  const std::filesystem::path file = folder / upload_file_name(core::uuid_v4(), extension);
  // O_EXCL makes an existing name an error instead of overwriting it, and O_NOFOLLOW refuses a
  // link as the last component.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw core::app_error_from_io(core::os_error_text(errno));
  int err = upload_write_all(fd, content);
  // Closing happens on failure as well, so the descriptor is not leaked; its own error counts only
  // if nothing failed earlier.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // A half-written copy would be imported by the watcher as a broken item.
    ::unlink(file.c_str());
    throw core::app_error_from_io(core::os_error_text(err));
  }
  return file;
}

ImportOutcome import_upload(const core::AppState& state, const db::LibraryContext& library,
                            const std::filesystem::path& file, std::int64_t directory_id) {
  ImportOutcome outcome = import_file(state, library, file.string(), directory_id, false);
  // The match is on the message's opening words, so they must stay in step with the importer's
  // text. Other Duplicate outcomes keep their row and file.
  const bool duplicate_content = outcome.status == ImportStatus::Duplicate && outcome.message &&
                                 outcome.message->starts_with("Duplicate file (") && outcome.image_id;
  if (duplicate_content) {
    // The directory already shows this content: a second copy and its row would only be clutter.
    db::DbPool pool = open_directory_pool(library, directory_id);
    // The path condition spares the item's other file rows, which point at the copies that stay.
    pool.get()->execute("DELETE FROM image_files WHERE image_id = ?1 AND original_path = ?2", *outcome.image_id,
                        file.string());
    ::unlink(file.c_str());
  }
  return outcome;
}

}  // namespace tessara::services
