#include "platform/file_exchange.h"

#include <cerrno>
#include <string>

#include <sys/random.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/no_replace_move.h"

namespace tessara::platform {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

void sys_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw IoError(errno);
}

void sys_exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) throw IoError(errno);
}

void sys_link(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
  if (::link(existing.c_str(), new_name.c_str()) != 0) throw IoError(errno);
}

void sys_sync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw IoError(errno);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) throw IoError(errno);
}

void sys_copy_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw IoError(errno);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw IoError(errno);
  bool copied_any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Between file systems of different kinds the kernel refuses: copy through a buffer instead.
      if (!copied_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
      throw IoError(errno);
    }
    if (n == 0) return;
    copied_any = true;
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(errno);
    }
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw IoError(errno);
      }
      done += w;
    }
  }
}

void sys_set_mode(const std::filesystem::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw IoError(errno);
  if (::fchmod(fd.get(), mode & 07777) != 0) throw IoError(errno);
}

void sys_flush(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw IoError(errno);
  if (::fsync(fd.get()) != 0) throw IoError(errno);
}

void sys_remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) throw IoError(errno);
}

void sys_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) throw IoError(errno);
}

bool cannot_exchange_here(const IoError& e) {
  return e.os_error() == EINVAL || e.os_error() == ENOSYS || e.os_error() == ENOTSUP;
}

bool name_exists(const std::filesystem::path& p) {
  // An unreadable status counts as gone: leaving names alone is the safe answer then.
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(p, ec).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

}  // namespace

const FileSteps& real_file_steps() {
  static const FileSteps steps{sys_rename, sys_exchange, sys_link, sys_sync_dir, sys_copy_contents, sys_set_mode, sys_flush,
                                 sys_remove, sys_rename_no_replace};
  return steps;
}

void exchange_into_place(const FileSteps& steps, const std::filesystem::path& replaced,
                         const std::filesystem::path& replacement, const std::filesystem::path& backup) {
  const auto folder = folder_of(replaced);
  bool linked = false;
  steps.rename(replacement, backup);
  try {
    steps.exchange(replaced, backup);
  } catch (const IoError& e) {
    // With the live name gone, the backup name may hold the original: leave it for recovery.
    if (!name_exists(replaced)) throw;
    try {
      steps.rename(backup, replacement);
    } catch (const IoError&) {
      throw e;  // the staged file stays under the backup name; the live file is untouched
    }
    if (!cannot_exchange_here(e)) throw;
    // No exchange on this file system: the original keeps a second name, then the replacement
    // takes the live name in one rename. A failed rename leaves that extra name as the backup.
    steps.link(replaced, backup);
    steps.rename(replacement, replaced);
    linked = true;
  }
  try {
    steps.sync_dir(folder);
  } catch (const IoError&) {
    // Not durable: take the replacement back so that "not replaced" is what the caller sees.
    try {
      if (linked) {
        steps.rename(backup, replaced);
      } else {
        steps.exchange(replaced, backup);
        steps.rename(backup, replacement);
      }
    } catch (const IoError&) {
    }
    throw;
  }
}

std::filesystem::path numbered_name(const std::filesystem::path& name, std::uint64_t n) {
  const std::string file = name.filename().string();
  const auto dot = file.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? file.substr(0, dot) : file;
  const std::string ext = has_ext ? file.substr(dot) : std::string();
  return name.parent_path() / (stem + "_" + std::to_string(n) + ext);
}

namespace {

// What a move does when its name is taken: take the next numbered name, or refuse.
enum class TakenName { Numbered, Refuse };

// Gives the file at `from` the name `to`, or with TakenName::Numbered the first free one of
// numbered_name(to, 1), ... without ever replacing a file. Where the file system has no
// no-replace rename, link() refuses a taken name just as well. A refused name is
// MoveError(DestinationTaken); EXDEV and other errors are thrown to the caller.
std::filesystem::path claim_name(const FileSteps& steps, const std::filesystem::path& from,
                                 const std::filesystem::path& to, TakenName taken) {
  for (std::uint64_t n = 0;; ++n) {
    const std::filesystem::path candidate = n == 0 ? to : numbered_name(to, n);
    auto refuse_or_next = [&](const IoError& e) {
      if (e.os_error() != EEXIST) return false;
      if (taken == TakenName::Refuse) throw MoveError(MoveError::Step::DestinationTaken, EEXIST);
      return true;
    };
    try {
      steps.rename_no_replace(from, candidate);
      return candidate;
    } catch (const MoveError&) {
      throw;
    } catch (const IoError& e) {
      if (refuse_or_next(e)) continue;
      if (!cannot_exchange_here(e)) throw;
    }
    try {
      steps.link(from, candidate);
    } catch (const MoveError&) {
      throw;
    } catch (const IoError& e) {
      if (refuse_or_next(e)) continue;
      throw;
    }
    steps.remove(from);
    return candidate;
  }
}

std::filesystem::path temp_sibling(const std::filesystem::path& to) {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) throw IoError(errno);
  static constexpr char kHex[] = "0123456789abcdef";
  // A ".tessara-" work name, which the watcher knows is ours, ending in ".part", which no scan takes
  // for media.
  std::string name = ".tessara-move-";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return folder_of(to) / (name + ".part");
}

// The cross-device path: the content is copied to an exclusive temp file beside the target, made
// durable, then given its name; only then does the source go. The temp file never outlives a failure.
std::filesystem::path copy_across(const FileSteps& steps, const std::filesystem::path& from,
                                  const std::filesystem::path& to, TakenName taken) {
  using Step = MoveError::Step;
  struct stat source {};
  if (::stat(from.c_str(), &source) != 0) throw MoveError(Step::Copy, errno);
  const std::filesystem::path temp = temp_sibling(to);
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw MoveError(Step::Copy, errno);
  }
  std::filesystem::path placed;
  try {
    steps.copy_contents(from, temp);
    steps.set_mode(temp, source.st_mode);
    steps.flush(temp);
    placed = claim_name(steps, temp, to, taken);
  } catch (const MoveError&) {
    ::unlink(temp.c_str());
    throw;
  } catch (const IoError& e) {
    ::unlink(temp.c_str());
    throw MoveError(Step::Copy, e.os_error());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  steps.sync_dir(folder_of(placed));
  try {
    steps.remove(from);
  } catch (const IoError& e) {
    throw MoveError(Step::RemoveSource, e.os_error());
  }
  return placed;
}

std::filesystem::path move_to_name(const FileSteps& steps, const std::filesystem::path& from,
                                   const std::filesystem::path& to, TakenName taken) {
  std::filesystem::path placed;
  try {
    placed = claim_name(steps, from, to, taken);
  } catch (const MoveError&) {
    throw;
  } catch (const IoError& e) {
    // A numbered move copies only across file systems; an exact one tries the copy whenever a
    // rename was impossible, so its failure is reported as the copy's.
    if (taken == TakenName::Numbered && e.os_error() != EXDEV) throw;
    return copy_across(steps, from, to, taken);
  }
  steps.sync_dir(folder_of(placed));
  return placed;
}

}  // namespace

std::filesystem::path move_no_replace(const FileSteps& steps, const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  return move_to_name(steps, from, to, TakenName::Numbered);
}

void move_exact_no_replace(const FileSteps& steps, const std::filesystem::path& from,
                           const std::filesystem::path& to) {
  move_to_name(steps, from, to, TakenName::Refuse);
}

void rename_replace_durable(const FileSteps& steps, const std::filesystem::path& from, const std::filesystem::path& to) {
  steps.rename(from, to);
  steps.sync_dir(folder_of(to));
}

}  // namespace tessara::platform
