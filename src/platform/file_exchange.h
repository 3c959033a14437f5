#pragma once
// The file steps of in-place replacements and moves: an atomic exchange of two names, a durable
// move that replaces its destination, a move that never replaces one, a content copy with the
// source's permission bits, and a flush of a file to disk. Every single step goes through
// `FileSteps`, so tests can make any of them fail (or let another writer in) at the exact point
// they want.
#include <cstdint>
#include <filesystem>
#include <functional>

#include <sys/types.h>

namespace tessara::platform {

// One system call each; every one throws IoError with the system's text.
struct FileSteps {
  // rename(2): `to` is replaced when it exists.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // renameat2(RENAME_EXCHANGE): both names must exist; EINVAL where the file system lacks it.
  std::function<void(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  // link(2): a second name for an existing file; `new_name` must not exist.
  std::function<void(const std::filesystem::path& existing, const std::filesystem::path& new_name)> link;
  // fsync of a folder, so renames in it survive a crash.
  std::function<void(const std::filesystem::path& dir)> sync_dir;
  // The content of `from` into `to` (created or truncated) with copy_file_range.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy_contents;
  // fchmod of the file at the path.
  std::function<void(const std::filesystem::path& path, mode_t mode)> set_mode;
  // fsync of the file's data through a read-only descriptor.
  std::function<void(const std::filesystem::path& path)> flush;
  // unlink(2).
  std::function<void(const std::filesystem::path& path)> remove;
  // renameat2(RENAME_NOREPLACE): EEXIST when `to` exists; EINVAL where the file system lacks it,
  // EXDEV across file systems.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename_no_replace;
};

// The system calls themselves.
const FileSteps& real_file_steps();

// The file at `replacement` takes the name `replaced`, and the file that was at `replaced` ends
// under `backup` (which must not exist); durable once it returns. The staged file is first
// renamed to `backup`, then exchanged with `replaced`, so the live name always names a file and
// the original always keeps a name. Where the file system cannot exchange names, `backup` is
// made a hard link of the live file and the replacement renamed over it. On failure the names
// are put back as far as the steps allow and the first error is thrown (IoError).
void exchange_into_place(const FileSteps& steps, const std::filesystem::path& replaced,
                         const std::filesystem::path& replacement, const std::filesystem::path& backup);

// "{stem}_{n}{.ext}" beside `name`: the file name split at its last dot (a name whose only dot
// leads has no extension), so a.png -> a_1.png, README -> README_1, archive.tar.gz -> archive.tar_1.gz.
std::filesystem::path numbered_name(const std::filesystem::path& name, std::uint64_t n);

// Moves the file `from` to `to`, or to the first free numbered_name of it when that name is taken:
// an existing file is never replaced, and the name used is returned. Across file systems the
// content goes to an exclusive temp file in the destination folder, which then takes the free
// name and the source is removed; the temp file never outlives a failure. Durable once it returns
// (the destination folder is synced). Throws IoError; on failure the source keeps its name, except
// when only its final removal failed (then both copies exist).
std::filesystem::path move_no_replace(const FileSteps& steps, const std::filesystem::path& from,
                                      const std::filesystem::path& to);
inline std::filesystem::path move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_no_replace(real_file_steps(), from, to);
}

// rename + fsync of the destination's folder. Throws IoError.
void rename_replace_durable(const FileSteps& steps, const std::filesystem::path& from, const std::filesystem::path& to);
inline void rename_replace_durable(const std::filesystem::path& from, const std::filesystem::path& to) {
  rename_replace_durable(real_file_steps(), from, to);
}

}  // namespace tessara::platform
