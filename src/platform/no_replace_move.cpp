/*
 * Moves a file by rename where possible and by copying otherwise, refusing a destination name that
 * is taken. The first attempt's errno picks the path: 0 ends the move, EEXIST ends it with an
 * error, and any other value leads to the copy. The copy is finished and synced under a temporary
 * name beside the destination, so the last rename stays within one folder and exposes only a
 * complete file.
 */
#include "platform/no_replace_move.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessara::platform {
namespace {

using Step = MoveError::Step;

std::filesystem::path folder_of(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  // A bare name such as "clip.bin" has an empty parent, and opening an empty path would fail.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Renames without replacing: 0, or the errno. EINVAL from a file system without the flag is
// answered with link + unlink, which refuses an existing name just as well.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void sync_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());  // a folder that cannot be synced still holds the new name
}

std::filesystem::path work_name(const std::filesystem::path& to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return folder_of(to) / (".tessara-move-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + ".part");
}

// Copies into the work file; any failure removes it and throws the copy error.
void copy_into(const std::filesystem::path& from, const std::filesystem::path& work) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw MoveError(Step::Copy, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw MoveError(Step::Copy, errno);
  if (!S_ISREG(st.st_mode)) throw MoveError(Step::Copy, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // If this open fails, nothing is unlinked: with EEXIST the name belongs to a file this call did
  // not create. Mode 0600 limits access until fchmod applies the source's mode.
  UniqueFd out(::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw MoveError(Step::Copy, errno);
  auto fail = [&](int err) {
    out.reset();
    ::unlink(work.c_str());
    return MoveError(Step::Copy, err);
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw fail(errno);
      }
      done += w;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw fail(errno);
  if (::fsync(out.get()) != 0) throw fail(errno);
  // close can still report a write error, so it is checked before the copy counts as done. The
  // descriptor is released first so that it is not closed twice.
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(work.c_str());
    throw MoveError(Step::Copy, err);
  }
}

}  // namespace

void move_exact_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int err = rename_no_replace(from, to);
  if (err == 0) {
    sync_folder(folder_of(to));
    return;
  }
  if (err == EEXIST) throw MoveError(Step::DestinationTaken, EEXIST);

  const auto work = work_name(to);
  copy_into(from, work);
  // The destination may have been taken during the copy, so this rename must refuse too; the
  // source is still in place if it does.
  if (const int e = rename_no_replace(work, to); e != 0) {
    ::unlink(work.c_str());
    throw MoveError(e == EEXIST ? Step::DestinationTaken : Step::Copy, e);
  }
  // The sync precedes the unlink: in the other order, a crash could lose the old name before the
  // new one reached the disk.
  sync_folder(folder_of(to));
  if (::unlink(from.c_str()) != 0) throw MoveError(Step::RemoveSource, errno);
}

}  // namespace tessara::platform
