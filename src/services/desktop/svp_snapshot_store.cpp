/*
 * Turns a script into a file in a private folder and tracks which such file is current.
 * prepare_snapshot reads the whole script, hashes it and writes those same bytes under the next
 * revision; commit_snapshot then makes the returned record current. Preparation compares only with
 * the committed record, so preparing the same content twice without a commit writes two files.
 */
#include "services/desktop/svp_snapshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include <fmt/core.h>

#include "core/crypto.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {
namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;

namespace {

// Opens the root without following a link, creating it (0700) when missing, and checks that it
// is a directory of ours that nobody else may enter.
UniqueFd open_private_root(const fs::path& root) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::open(root.c_str(), flags));
  if (!dir && errno == ENOENT) {
    // Another process may create the folder after the failed open, so EEXIST is accepted and the
    // second open decides.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) throw IoError(errno);
    dir = UniqueFd(::open(root.c_str(), flags));
  }
  if (!dir) {
    // A file or a link where the folder should be.
    if (errno == ENOTDIR || errno == ELOOP) throw std::runtime_error(kSnapshotRootNotPrivate);
    throw IoError(errno);
  }
  struct stat st = platform::stat_fd(dir.get());
  // Checked on the open descriptor, so the result holds for the folder the later openat and
  // renameat calls use. The mask keeps the special bits too: 0750 and 01700 both fail.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
    throw std::runtime_error(kSnapshotRootNotPrivate);
  return dir;
}

// write may take fewer bytes than asked: if 6 of 10 go out, done becomes 6 and the next call asks
// for 4.
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError(errno);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

SvpSnapshotStore::SvpSnapshotStore(fs::path root, std::uint64_t last_revision)
    : root_(std::move(root)), revision_(last_revision) {}

PreparedSnapshot SvpSnapshotStore::prepare_snapshot(const fs::path& script) {
  std::string bytes;
  {
    UniqueFd in = platform::open_read_only(script);
    bytes = platform::read_up_to(in.get(), std::numeric_limits<std::size_t>::max());
  }
  const std::string digest = core::lower_hex(core::sha256_digest(bytes));

  std::lock_guard lock(mu_);
  if (current_ && current_->sha256 == digest) return {*current_, false};

  UniqueFd dir = open_private_root(root_);
  if (revision_ == std::numeric_limits<std::uint64_t>::max()) throw std::runtime_error(kSnapshotRevisionExhausted);
  const std::uint64_t revision = ++revision_;
  const std::string name = fmt::format("graph-{}-{}.vpy", revision, digest);
  const std::string temp = fmt::format("{}.tmp-{}", name, ::getpid());

  {
    UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw IoError(errno);
    try {
      write_all(out.get(), bytes);
    } catch (...) {
      ::unlinkat(dir.get(), temp.c_str(), 0);
      throw;
    }
  }
  // The final name appears only once every byte is written, so no partial file is ever seen under
  // it.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    // unlinkat may change errno, so the rename's error is kept first.
    const int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw IoError(err);
  }
  ManagerSnapshot snapshot;
  snapshot.path = from_utf8_lossy((root_ / name).native());
  snapshot.sha256 = digest;
  snapshot.revision = revision;
  return {std::move(snapshot), true};
}

void SvpSnapshotStore::commit_snapshot(const ManagerSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  // After revisions 4 and 5 are prepared, committing 4 throws and 5 passes.
  if (snapshot.revision != revision_) throw std::runtime_error(kSnapshotRevisionNotPrepared);
  current_ = snapshot;
}

std::optional<ManagerSnapshot> SvpSnapshotStore::take_current_snapshot() {
  std::lock_guard lock(mu_);
  // A moved-from optional still holds a value, so the reset is what empties it.
  auto taken = std::move(current_);
  current_.reset();
  return taken;
}

std::optional<ManagerSnapshot> SvpSnapshotStore::current_snapshot() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace tessara::services
