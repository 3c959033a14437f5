/*
 * Creates a randomly named file in an open folder and keeps track of whether that name still has
 * to be removed. The constructor draws names until an exclusive create succeeds; content is then
 * written and synced before one of the persist functions moves the file to its final name. The
 * destructor unlinks a file that was not placed. Operations go through DirSteps, whose negative
 * results are read as negated errno values.
 */
#include "platform/temp_file.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>

#include "core/debug_text.h"

namespace tessara::platform {
namespace {

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// wyrand: fast, not cryptographic; names only need to be unlikely to collide.
struct NameGenerator {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0xa0761d6478bd642fULL;
    unsigned __int128 m = static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
  }
};

NameGenerator& generator() {
  // One generator per thread needs no lock; mixing in the thread id separates threads that start
  // on the same clock tick.
  thread_local NameGenerator g{static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                               std::hash<std::thread::id>{}(std::this_thread::get_id())};
  return g;
}

std::string draw_name(NameGenerator& g, const TempName& pattern) {
  std::string name(pattern.prefix);
  // The array also holds a closing NUL at index 62, which the remainder can never select.
  for (int i = 0; i < 6; ++i) name += kNameChars[g.next() % 62];
  name += pattern.suffix;
  return name;
}

}  // namespace

IoError with_path(const IoError& error, const std::filesystem::path& path) {
  return IoError(std::string(error.what()) + " at path " + core::debug_quoted(path.native()), error.os_error());
}

TempFile::TempFile(const DirSteps& steps, int dir_fd, const std::filesystem::path& folder, TempName pattern)
    : steps_(steps), dir_fd_(dir_fd), folder_(folder) {
  NameGenerator& g = generator();
  for (std::size_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    if (attempt == 3) {
      std::uint64_t seed = 0;
      // A failed or short random read leaves the old state in use, and drawing goes on.
      if (steps_.random(&seed, sizeof seed) == static_cast<ssize_t>(sizeof seed)) g.state = seed;
    }
    std::string name = draw_name(g, pattern);
    int fd = steps_.open_at(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      name_ = std::move(name);
      fd_.reset(fd);
      return;
    }
    // Only a taken name is worth another draw.
    if (fd != -EEXIST) throw with_path(IoError(-fd), folder_ / name);
  }
  throw with_path(IoError(kTooManyTempFilesText, EEXIST), folder_);
}

TempFile::~TempFile() { drop(); }

void TempFile::drop() {
  fd_.reset();
  if (!placed_ && !name_.empty()) steps_.unlink_at(dir_fd_, name_.c_str());  // best effort
  // Marking the file as placed makes a second drop harmless: the destructor must not unlink a name
  // that another file may have taken since.
  placed_ = true;
}

void TempFile::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = steps_.write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (r == -EINTR) continue;
    if (r < 0) throw with_path(IoError(static_cast<int>(-r)), path());
    // Repeating a write that accepts nothing could loop forever.
    if (r == 0) throw with_path(IoError(kShortWriteText), path());
    done += static_cast<std::size_t>(r);
  }
}

void TempFile::sync() {
  if (int r = steps_.sync(fd_.get()); r < 0) throw IoError(-r);
}

void TempFile::persist_replacing(const std::string& target) {
  fd_.reset();
  if (int r = steps_.rename_replace(dir_fd_, name_.c_str(), target.c_str()); r < 0) throw IoError(-r);
  // This is set before the folder sync because the temporary name is already gone; if the sync
  // throws, the destructor has nothing to unlink.
  placed_ = true;
  if (int r = steps_.sync(dir_fd_); r < 0) throw IoError(-r);
}

bool TempFile::persist_no_replace(const std::string& target, bool keep_when_taken) {
  int r = steps_.rename_no_replace(dir_fd_, name_.c_str(), target.c_str());
  // EINVAL is how renameat2 reports a file system without no-replace support. Linking also refuses
  // an existing target with EEXIST, so both routes share the branch below.
  if (r == -EINVAL) {
    r = steps_.link_at(dir_fd_, name_.c_str(), dir_fd_, target.c_str());
    if (r == 0) {
      drop();  // the second name goes; the file keeps `target`
      return true;
    }
  }
  if (r == -EEXIST) {
    // When kept, the name and the open descriptor both stay valid, so the caller can try another
    // target.
    if (!keep_when_taken) drop();
    return false;
  }
  if (r < 0) throw IoError(-r);
  placed_ = true;
  fd_.reset();
  return true;
}

}  // namespace tessara::platform
