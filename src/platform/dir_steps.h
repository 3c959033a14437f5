#pragma once
// File work confined to an open folder: the folder is opened beneath a trusted root without
// passing any link, and every later step names files relative to that descriptor, so a folder
// swapped for a link afterwards is never followed. Each system call goes through `DirSteps`, so
// tests can make any single step fail, or let another writer in, exactly where they want.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/file_io.h"

namespace tessara::platform {

// One system call each. A result >= 0 is success (a descriptor or a count); a failure is -errno.
struct DirSteps {
  // openat2 with `resolve` flags (RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS ...); returns a descriptor.
  std::function<int(int dir_fd, const char* path, int flags, std::uint64_t resolve)> open_resolved;
  // openat; returns a descriptor.
  std::function<int(int dir_fd, const char* name, int flags, mode_t mode)> open_at;
  // fstatat, following a link at `name` or not.
  std::function<int(int dir_fd, const char* name, struct stat& st, bool follow)> stat_at;
  std::function<int(int fd, struct stat& st)> stat_fd;
  std::function<ssize_t(int fd, char* buf, std::size_t n)> read;
  std::function<ssize_t(int fd, const char* buf, std::size_t n)> write;
  std::function<int(int fd)> sync;
  // renameat inside one folder, replacing `to`.
  std::function<int(int dir_fd, const char* from, const char* to)> rename_replace;
  // renameat2(RENAME_NOREPLACE) inside one folder: -EEXIST when `to` exists, -EINVAL where the
  // file system lacks the flag.
  std::function<int(int dir_fd, const char* from, const char* to)> rename_no_replace;
  // linkat without following: a second name for an existing file; -EEXIST when `to` exists.
  std::function<int(int from_dir, const char* from, int to_dir, const char* to)> link_at;
  std::function<int(int dir_fd, const char* name)> unlink_at;
  // getrandom; returns the count filled.
  std::function<ssize_t(void* buf, std::size_t n)> random;
};

// The system calls themselves.
const DirSteps& real_dir_steps();

// Opens `root` (an absolute canonical folder, refused when any part of it is a link) and then
// `relative` beneath it with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, read-only as a folder.
// Returns the descriptor or -errno.
int open_folder_beneath(const DirSteps& steps, const std::filesystem::path& root, const std::filesystem::path& relative);

// `folder` as a path relative to `root` when it lies inside it, compared component by component
// after lexical normalisation ("" for the root itself); and, failing that, relative to the
// nearest ancestor of `folder` whose canonical form is `root` (a registered folder reached
// through a link above it). false when neither holds.
bool relative_beneath(const std::filesystem::path& root, const std::filesystem::path& folder,
                      std::filesystem::path& relative);

// Whether the normal path `p` is `root` or lies beneath it, compared component by component.
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace tessara::platform
