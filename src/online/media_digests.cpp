/*
 * Hashes media files and keeps the digests in one process-wide map keyed by path, guarded by a
 * mutex. hash_media_file fills the map; remembered_media_digest only looks in it, comparing the
 * file's present stat with the stored identity, so a hit costs no read. File reading and hashing
 * stay outside the lock.
 */
#include "online/media_digests.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/file_io.h"
#include "services/metadata/generation_sidecar.h"

namespace tessara::online {
namespace {

// Enough for the publications of a session; the oldest entry goes first.
constexpr std::size_t kMaxRemembered = 256;

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  explicit Identity(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(ns_of(st.st_mtim)), ctime(ns_of(st.st_ctim)) {}
  bool operator==(const Identity&) const = default;
};

struct Remembered {
  Identity identity;
  std::string digest;
  std::uint64_t order = 0;
};

struct Memory {
  std::mutex mu;
  std::map<std::string, Remembered> files;
  std::uint64_t counter = 0;
};

Memory& memory() {
  static Memory m;
  return m;
}

// Wall-clock time, since the result is compared with file timestamps; a monotonic clock has
// another origin.
std::int64_t realtime_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

}  // namespace

std::string hash_media_file(const std::filesystem::path& path, std::chrono::nanoseconds settled) {
  // Taken before the first read, so time spent hashing doesn't count towards the file's age.
  const std::int64_t settled_before = realtime_ns() - settled.count();
  platform::UniqueFd fd = platform::open_read_only(path);
  const Identity before(platform::stat_fd(fd.get()));
  std::string digest = services::metadata::file_sha256_hex(fd.get());
  const Identity after(platform::stat_fd(fd.get()));
  if (before == after && after.ctime <= settled_before && after.mtime <= settled_before) {
    Memory& m = memory();
    std::lock_guard lock(m.mu);
    // Rehashing a known path replaces its entry, so a full map evicts nothing then.
    if (m.files.size() >= kMaxRemembered && !m.files.contains(path.string())) {
      auto oldest = m.files.begin();
      for (auto it = m.files.begin(); it != m.files.end(); ++it)
        if (it->second.order < oldest->second.order) oldest = it;
      m.files.erase(oldest);
    }
    // The new order makes this entry the youngest; lookups don't renew it, so eviction follows the
    // last hashing, not the last use.
    m.files.insert_or_assign(path.string(), Remembered{after, digest, ++m.counter});
  }
  return digest;
}

std::optional<std::string> remembered_media_digest(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  auto it = m.files.find(path.string());
  // A mismatched entry stays until its path is hashed again or it is evicted.
  if (it == m.files.end() || !(it->second.identity == Identity(st))) return std::nullopt;
  return it->second.digest;
}

}  // namespace tessara::online
