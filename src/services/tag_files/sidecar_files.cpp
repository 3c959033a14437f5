#include "services/tag_files/sidecar_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/temp_file.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;
using platform::DirSteps;
using platform::IoError;
using platform::UniqueFd;

constexpr const char* kEscapesText = "Sidecar path escapes a registered directory";

SidecarRead failed(std::string message) {
  SidecarRead out;
  out.kind = SidecarRead::Kind::Failed;
  out.message = std::move(message);
  return out;
}

std::string open_failure(const std::string& why) { return "Could not open sidecar safely: " + why; }

// The folder of a tag file, opened beneath one registered directory.
struct Folder {
  int error = 0;          // -errno of the open, or 0
  UniqueFd fd;
  fs::path canonical;     // root joined with the relative part: no link lies on it
  std::string file_name;  // the tag file's name inside it
};

// Opens the folder of `file` beneath `root`; false when the file does not lie beneath it.
bool open_folder(const DirSteps& steps, const fs::path& root, const fs::path& file, Folder& out) {
  fs::path relative;
  if (!platform::relative_beneath(root, file.parent_path(), relative)) return false;
  out.file_name = file.filename().native();
  out.canonical = relative.empty() ? root : root / relative;
  int fd = platform::open_folder_beneath(steps, root, relative);
  if (fd < 0) {
    out.error = fd;
  } else {
    out.fd.reset(fd);
  }
  return true;
}

fs::path absolute_path(const fs::path& p) { return p.is_absolute() ? p : fs::absolute(p); }

// Opens the folder of a file to be written, or throws: no parent, outside the root, or the open's error.
Folder folder_for_write(const DirSteps& steps, const fs::path& root, const fs::path& target) {
  const fs::path path = absolute_path(target);
  if (!path.has_relative_path() || !path.has_filename()) throw IoError("path has no parent");
  Folder folder;
  if (!open_folder(steps, root, path, folder)) throw IoError(kEscapesText);
  if (folder.error < 0) throw IoError(-folder.error);
  return folder;
}

FileStamp folder_stamp(const DirSteps& steps, int fd) {
  struct stat st {};
  if (int r = steps.stat_fd(fd, st); r < 0) throw IoError(-r);
  return file_stamp(st);
}

bool write_in_folder(const DirSteps& steps, const Folder& folder, std::string_view bytes, bool overwrite,
                     const FileStamp& directory_stamp) {
  const int dir = folder.fd.get();
  struct stat st {};
  // A failed inspection counts as no file: a dangling link then meets the no-replace move.
  if (!overwrite && steps.stat_at(dir, folder.file_name.c_str(), st, true) == 0) return true;
  if (!(folder_stamp(steps, dir) == directory_stamp)) throw IoError("sidecar directory changed after validation");
  platform::TempFile temp(steps, dir, folder.canonical);
  temp.write_all(bytes);
  temp.sync();
  if (overwrite) {
    temp.persist_replacing(folder.file_name);
    return false;
  }
  return !temp.persist_no_replace(folder.file_name);
}

}  // namespace

FileStamp file_stamp(const struct timespec& modified, std::uint64_t length) {
  FileStamp s;
  s.length = length;
  if (modified.tv_sec >= 0) {
    s.modified = static_cast<unsigned __int128>(modified.tv_sec) * 1000000000u + static_cast<std::uint64_t>(modified.tv_nsec);
  }
  return s;
}

FileStamp file_stamp(const struct stat& st) { return file_stamp(st.st_mtim, static_cast<std::uint64_t>(st.st_size)); }

FileStamp path_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw IoError(errno);
  return file_stamp(st);
}

SidecarRead read_sidecar_safely(const StemGroup& group, const DirSteps& steps) {
  const fs::path path = absolute_path(group.sidecar_path);
  // The folder is opened beneath the first registered directory that holds it; the others are
  // checked against the link-free path found that way.
  Folder folder;
  const fs::path* opened_beneath = nullptr;
  for (const MediaTarget& t : group.targets) {
    if (open_folder(steps, t.directory_root, path, folder)) {
      opened_beneath = &t.directory_root;
      break;
    }
  }
  const bool located = opened_beneath != nullptr;
  if (!located) {
    // Nothing is opened outside the registered directories: only whether the name exists decides
    // between a missing file and a refusal.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return SidecarRead{};
    return failed(kEscapesText);
  }
  if (folder.error == -ENOENT) return SidecarRead{};
  // The folder is opened without passing links, so a linked subfolder ends the walk with ELOOP.
  if (folder.error == -ELOOP) return failed(linked_folder_refusal(path));
  if (folder.error < 0) return failed(open_failure(IoError(-folder.error).what()));
  const int dir = folder.fd.get();
  const char* name = folder.file_name.c_str();

  struct stat before {};
  if (int r = steps.stat_at(dir, name, before, false); r < 0) {
    if (r == -ENOENT) return SidecarRead{};
    return failed(open_failure(IoError(-r).what()));
  }
  if (S_ISLNK(before.st_mode)) return failed(open_failure("sidecar is a symlink"));

  // Non-blocking, so a FIFO without a writer cannot hang the read; refused below anyway.
  int fd = steps.open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd == -ENOENT) return SidecarRead{};
  if (fd < 0) return failed(open_failure(IoError(-fd).what()));
  UniqueFd file(fd);

  struct stat opened {};
  if (int r = steps.stat_fd(fd, opened); r < 0) return failed("Could not inspect opened sidecar: " + std::string(IoError(-r).what()));
  // Only a regular file: a FIFO, socket or device must never be read and later deleted as if it
  // had been a tag file.
  if (!S_ISREG(opened.st_mode)) return failed("Sidecar must be a regular non-symlink file");
  const FileStamp stamp = file_stamp(opened);

  struct stat again {};
  if (int r = steps.stat_at(dir, name, again, false); r < 0) {
    return failed("Could not inspect sidecar path: " + std::string(IoError(-r).what()));
  }
  if (S_ISLNK(again.st_mode) || !(file_stamp(again) == stamp)) {
    return failed("Sidecar changed or became a symlink while it was opened");
  }

  const fs::path canonical_file = folder.canonical / folder.file_name;
  for (const MediaTarget& t : group.targets) {
    if (t.directory_root != *opened_beneath && !platform::path_inside(t.directory_root.lexically_normal(), canonical_file)) {
      return failed(kEscapesText);
    }
  }

  // One byte past the limit tells a longer file; the buffer starts at the file's own length
  // (plus the byte that finds its end) and grows only for a file that grew.
  const std::size_t want = kMaxSidecarReadBytes + 1;
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(stamp.length + 1, want)), '\0');
  std::size_t got = 0;
  while (got < want) {
    if (got == bytes.size()) bytes.resize(std::min(want, bytes.size() * 2 + 4096));
    ssize_t r = steps.read(fd, bytes.data() + got, bytes.size() - got);
    if (r == -EINTR) continue;
    if (r < 0) return failed("Could not read sidecar: " + std::string(IoError(static_cast<int>(-r)).what()));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  if (bytes.size() > kMaxSidecarReadBytes) return failed(fmt::format("Sidecar exceeds the {}-byte limit", kMaxSidecarReadBytes));

  SidecarRead out;
  out.kind = SidecarRead::Kind::Read;
  out.snapshot.stamp = stamp;
  out.snapshot.bytes = std::move(bytes);
  return out;
}

bool write_sidecar_atomic(const fs::path& directory_root, const fs::path& target, std::string_view bytes,
                          bool overwrite, const FileStamp& directory_stamp, const DirSteps& steps) {
  Folder folder = folder_for_write(steps, directory_root, target);
  return write_in_folder(steps, folder, bytes, overwrite, directory_stamp);
}

void restore_claimed_sidecar(const fs::path& directory_root, const fs::path& claim_path, const fs::path& same_stem_path,
                             const std::optional<std::string>& bytes, const DirSteps& steps) {
  Folder stem = folder_for_write(steps, directory_root, same_stem_path);
  Folder claim_folder;
  const Folder* claim = &stem;
  std::string claim_name = absolute_path(claim_path).filename().native();
  if (absolute_path(claim_path).parent_path().lexically_normal() != absolute_path(same_stem_path).parent_path().lexically_normal()) {
    claim_folder = folder_for_write(steps, directory_root, claim_path);
    claim = &claim_folder;
  }
  auto remove_claim = [&] {
    if (int r = steps.unlink_at(claim->fd.get(), claim_name.c_str()); r < 0) throw IoError(-r);
  };

  const int link_result = steps.link_at(claim->fd.get(), claim_name.c_str(), stem.fd.get(), stem.file_name.c_str());
  if (link_result == 0) {
    remove_claim();
    return;
  }
  struct stat st {};
  if (steps.stat_at(stem.fd.get(), stem.file_name.c_str(), st, true) == 0) throw IoError(-link_result);
  if (!bytes) throw IoError("sidecar bytes are unavailable for safe restoration");
  const FileStamp stamp = folder_stamp(steps, stem.fd.get());
  if (write_in_folder(steps, stem, *bytes, false, stamp)) throw IoError("same-stem sidecar already exists", EEXIST);
  remove_claim();
}

void claim_sidecar(const fs::path& directory_root, const fs::path& sidecar, const std::string& claim_name,
                   const DirSteps& steps) {
  Folder folder = folder_for_write(steps, directory_root, sidecar);
  const int dir = folder.fd.get();
  const char* name = folder.file_name.c_str();
  int r = steps.rename_no_replace(dir, name, claim_name.c_str());
  if (r == -EINVAL) {
    r = steps.link_at(dir, name, dir, claim_name.c_str());
    if (r == 0) r = steps.unlink_at(dir, name);
  }
  if (r < 0) throw IoError(-r);
}

void remove_claimed_sidecar(const fs::path& directory_root, const fs::path& claim_path, const DirSteps& steps) {
  Folder folder = folder_for_write(steps, directory_root, claim_path);
  if (int r = steps.unlink_at(folder.fd.get(), folder.file_name.c_str()); r < 0) throw IoError(-r);
}

int open_sidecar_folder(const fs::path& directory_root, const fs::path& file, const DirSteps& steps) {
  Folder folder;
  if (!open_folder(steps, directory_root, absolute_path(file), folder)) return -EXDEV;
  if (folder.error < 0) return folder.error;
  return folder.fd.release();
}

std::string linked_folder_refusal(const fs::path& sidecar) {
  return sidecar.string() + " is reached through a symbolic link; tag files are read and written only in real folders";
}

std::string restore_failure_suffix(const std::exception& error) {
  return std::string("; restoring its same-stem name failed: ") + error.what();
}

}  // namespace tessara::services::tag_files
