/*
 * Puts the system calls for folder work behind a table of functions that return a negative errno
 * on failure, and opens folders below a root through such a table without following symlinks.
 * Beside it stand the path tests: relative_beneath produces the kind of relative path
 * open_folder_beneath takes, trying a plain text comparison first, then lexical normalising, and
 * only then the file system.
 */
#include "platform/dir_steps.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessara::platform {
namespace {

// errno is read right after the call, before anything can overwrite it; a missing file gives
// -ENOENT.
int result_of(long r) { return r < 0 ? -errno : static_cast<int>(r); }

// Used for the opens and the sync only; read, write and random pass -EINTR on to their caller.
template <class F>
long retry_eintr(F f) {
  long r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

DirSteps make_real() {
  DirSteps s;
  s.open_resolved = [](int dir_fd, const char* path, int flags, std::uint64_t resolve) {
    // Zeroed because openat2 rejects a non-zero mode when no file is being created.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    return result_of(retry_eintr([&] { return ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how); }));
  };
  s.open_at = [](int dir_fd, const char* name, int flags, mode_t mode) {
    return result_of(retry_eintr([&] { return static_cast<long>(::openat(dir_fd, name, flags, mode)); }));
  };
  s.stat_at = [](int dir_fd, const char* name, struct stat& st, bool follow) {
    return result_of(::fstatat(dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW));
  };
  s.stat_fd = [](int fd, struct stat& st) { return result_of(::fstat(fd, &st)); };
  s.read = [](int fd, char* buf, std::size_t n) -> ssize_t {
    ssize_t r = ::read(fd, buf, n);
    return r < 0 ? -errno : r;
  };
  s.write = [](int fd, const char* buf, std::size_t n) -> ssize_t {
    ssize_t r = ::write(fd, buf, n);
    return r < 0 ? -errno : r;
  };
  s.sync = [](int fd) { return result_of(retry_eintr([&] { return static_cast<long>(::fsync(fd)); })); };
  s.rename_replace = [](int dir_fd, const char* from, const char* to) {
    return result_of(::renameat(dir_fd, from, dir_fd, to));
  };
  // Fails with -EEXIST when the target name is taken; the kernel does the test and the rename as
  // one step.
  s.rename_no_replace = [](int dir_fd, const char* from, const char* to) {
    return result_of(::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE));
  };
  s.link_at = [](int from_dir, const char* from, int to_dir, const char* to) {
    return result_of(::linkat(from_dir, from, to_dir, to, 0));
  };
  s.unlink_at = [](int dir_fd, const char* name) { return result_of(::unlinkat(dir_fd, name, 0)); };
  // May deliver fewer bytes than asked for, so the returned count matters.
  s.random = [](void* buf, std::size_t n) -> ssize_t {
    ssize_t r = ::getrandom(buf, n, 0);
    return r < 0 ? -errno : r;
  };
  return s;
}

}  // namespace

const DirSteps& real_dir_steps() {
  static const DirSteps steps = make_real();
  return steps;
}

// Returns a descriptor the caller must close, or a negative errno. A symlink in any component, the
// root's own included, fails the open.
int open_folder_beneath(const DirSteps& steps, const std::filesystem::path& root, const std::filesystem::path& relative) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // A root that only anchors the second lookup needs no readable handle.
  const int root_flags = relative.empty() ? kFlags : O_PATH | O_DIRECTORY | O_CLOEXEC;
  int root_fd = steps.open_resolved(AT_FDCWD, root.c_str(), root_flags, RESOLVE_NO_SYMLINKS);
  // For an empty relative path the root handle is itself the result, so this return must come
  // before root_owner takes it over.
  if (root_fd < 0 || relative.empty()) return root_fd;
  UniqueFd root_owner(root_fd);
  // RESOLVE_BENEATH makes the kernel refuse a ".." that would climb above the root handle.
  return steps.open_resolved(root_fd, relative.c_str(), kFlags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

namespace {

// `p` (a normal path) lies in `root` (a normal path), component by component: the root's text
// followed by a separator. Sets `rest` to what follows. Rejects texts with "." or ".." parts
// or doubled separators, which the slow path normalises first.
bool plain_inside(const std::string& root, const std::string& p, std::string& rest) {
  if (p == root) {
    rest.clear();
    return true;
  }
  // A root such as "/" already ends in the separator. Otherwise the next character must be one:
  // "/srv/ab" is not inside "/srv/a".
  const bool root_slash = !root.empty() && root.back() == '/';
  if (p.size() <= root.size() || p.compare(0, root.size(), root) != 0 || (!root_slash && p[root.size()] != '/')) {
    return false;
  }
  rest = p.substr(root.size() + (root_slash ? 0 : 1));
  std::size_t start = 0;
  // The <= lets a trailing slash show up as an empty last part: for "b/" the second round starts
  // at 2, the text's length, and rejects it.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string_view part(rest.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Judges the text alone, so a path with ".." or doubled slashes gives false even if it leads
// inside.
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  std::string rest;
  return plain_inside(root.native(), p.native(), rest);
}

// On false, `relative` is left unchanged.
bool relative_beneath(const std::filesystem::path& root, const std::filesystem::path& folder,
                      std::filesystem::path& relative) {
  namespace fs = std::filesystem;
  // Most paths are plain texts under the root: no normalising needed.
  std::string rest;
  if (plain_inside(root.native(), folder.native(), rest)) {
    relative = std::move(rest);
    return true;
  }
  auto inside = [](const fs::path& base, const fs::path& p, fs::path& rel) {
    fs::path r = p.lexically_relative(base);
    // Outside paths come back empty or starting with "..": "/a/c" against "/a/b" is "../c". Equal
    // paths give ".", which becomes the empty path.
    if (r.empty() || *r.begin() == "..") return false;
    rel = r == "." ? fs::path() : r;
    return true;
  };
  const fs::path normal = folder.lexically_normal();
  const fs::path base = root.lexically_normal();
  if (inside(base, normal, relative)) return true;
  // Climbs the folder's ancestors for one that resolves to the root. With "/link" pointing to
  // "/data", the folder "/link/x" matches at "/link" and yields "x". Ancestors that cannot be
  // resolved are skipped.
  for (fs::path a = normal; a.has_relative_path(); a = a.parent_path()) {
    std::error_code ec;
    fs::path canon = fs::canonical(a, ec);
    if (!ec && canon == base) return inside(a, normal, relative);
  }
  return false;
}

}  // namespace tessara::platform
