/*
 * Derives identifying facts from media files: sampled and whole-content XXH64 hashes, pixel
 * dimensions and timestamps. The sampled hashes open a file once, take its size from that
 * descriptor, feed the size to the hash and then read blocks at offsets computed from it, so size
 * and bytes belong to the same open file. compute_file_hash, full_file_hash and read_file_times
 * let I/O errors escape, while the perceptual hash, the dimensions and the match test turn them
 * into an empty or false answer.
 */
#include "services/media/file_identity.h"

#include <array>
#include <cstdio>
#include <limits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <xxhash.h>


#include "services/media/image_decode.h"
#include "services/media/media_facts.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"
#include "services/media/video_probe.h"

namespace tessara::services {
namespace {

constexpr std::size_t kSample = 65'536;
constexpr std::uint64_t kTwoSamples = 131'072;
// Equals three samples of 16,384 bytes, so above it the three perceptual samples cannot overlap.
constexpr std::uint64_t kPerceptualWhole = 49'152;
constexpr std::size_t kPerceptualSample = 16'384;

// Empty until a test sets it. open_size checks before calling, since calling an empty
// std::function throws.
std::function<void(const std::filesystem::path&)>& after_size_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

// Streaming XXH64 with seed 0. How the bytes are split between updates does not change the digest.
// The object owns its state and frees it once, hence no copying.
class Xxh64 {
 public:
  Xxh64() : state_(XXH64_createState()) {
    if (!state_) throw std::bad_alloc();
    XXH64_reset(state_, 0);
  }
  ~Xxh64() { XXH64_freeState(state_); }
  Xxh64(const Xxh64&) = delete;
  Xxh64& operator=(const Xxh64&) = delete;
  void update(const void* p, std::size_t n) { XXH64_update(state_, p, n); }
  // Feeds the size as eight little-endian bytes whatever the machine's own order, so hashes agree
  // between machines: 65,537 becomes 01 00 01 00 00 00 00 00.
  void update_size(std::uint64_t size) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(size >> (8 * i));
    update(le, sizeof le);
  }
  std::string hex() const {
    // Sixteen zero-padded digits and the terminator, which the returned string leaves out.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(XXH64_digest(state_)));
    return std::string(buf, 16);
  }

 private:
  XXH64_state_t* state_;
};

std::uint64_t open_size(const std::filesystem::path& path, platform::UniqueFd& fd) {
  fd = platform::open_read_only(path);
  auto size = static_cast<std::uint64_t>(platform::stat_fd(fd.get()).st_size);
  // Runs between taking the size and reading the content, which lets a test change the file at
  // exactly that point.
  if (after_size_hook()) after_size_hook()(path);
  return size;
}

std::string perceptual_hash_or_throw(const std::filesystem::path& path) {
  platform::UniqueFd fd;
  const std::uint64_t size = open_size(path, fd);
  Xxh64 h;
  h.update_size(size);
  if (size <= kPerceptualWhole) {
    std::vector<char> buf(size);
    platform::read_exact_at(fd.get(), buf.data(), buf.size(), 0);
    h.update(buf.data(), buf.size());
  } else {
    std::vector<char> buf(kPerceptualSample);
    // Start, middle and end. For 100,000 bytes the offsets are 0, 41,808 and 83,616; the middle
    // sample is centred on byte 50,000.
    for (std::uint64_t offset : {std::uint64_t{0}, size / 2 - 8'192, size - kPerceptualSample}) {
      platform::read_exact_at(fd.get(), buf.data(), buf.size(), offset);
      h.update(buf.data(), buf.size());
    }
  }
  return h.hex();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_dimensions(const std::filesystem::path& path) {
  try {
    return read_image_header(path, /*upright=*/true);  // as viewers show it, and the orientation filter sorts it
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

// Hashes the size, the first 65,536 bytes and, above 131,072 bytes, the last 65,536 too. A file of
// 200,000 bytes adds those from offset 134,464; one of 100,000 adds no tail. Stored hashes depend
// on these sizes and this order, so changing either makes them stop matching.
std::string compute_file_hash(const std::filesystem::path& path) {
  platform::UniqueFd fd;
  const std::uint64_t size = open_size(path, fd);
  Xxh64 h;
  h.update_size(size);
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSample)));
  platform::read_exact_at(fd.get(), buf.data(), buf.size(), 0);
  h.update(buf.data(), buf.size());
  if (size > kTwoSamples) {
    // The buffer can be reused at full length: a file this large made it 65,536 bytes above.
    platform::read_exact_at(fd.get(), buf.data(), kSample, size - kSample);
    h.update(buf.data(), kSample);
  }
  return h.hex();
}

std::optional<std::string> compute_perceptual_hash(const std::filesystem::path& path) {
  try {
    return perceptual_hash_or_throw(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Hashes content alone, without the size prefix, so its value differs from compute_file_hash even
// for a small file.
std::string full_file_hash(const std::filesystem::path& path) {
  platform::UniqueFd fd = platform::open_read_only(path);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Xxh64 h;
  std::vector<char> buf(kSample);
  for (;;) {
    std::size_t n = platform::read_full(fd.get(), buf.data(), buf.size());
    h.update(buf.data(), n);
    // A short read marks the end. A file of exactly 131,072 bytes takes two full reads and then an
    // empty one, which adds nothing to the hash.
    if (n < buf.size()) break;
  }
  return h.hex();
}

// Accepts either kind of hash, trying the cheap sampled one first. An exception there only moves
// on to the full read; one there as well means no match.
bool file_hash_matches(const std::filesystem::path& path, const std::string& expected) {
  try {
    if (compute_file_hash(path) == expected) return true;
  } catch (const std::exception&) {
  }
  try {
    return full_file_hash(path) == expected;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_media_dimensions(const std::filesystem::path& path) {
  if (is_video_file(path)) {
    auto info = probe_video_info(path);
    if (!info) return std::nullopt;
    return std::pair{info->width, info->height};
  }
  try {
    // The helper handles undecodable images; the catch here covers other failures, such as I/O
    // errors.
    return image_header_dimensions(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> system_time_to_rfc3339(core::SystemTime t) {
  // Times before 1970 yield nothing.
  if (t.time_since_epoch().count() < 0) return std::nullopt;
  return core::rfc3339_utc(t);
}

std::optional<std::string> system_time_to_rfc3339(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  // Past the nanosecond clock's range (year 2262) the instant cannot be written.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The bound, 9,223,372,035 seconds, is one below the whole quotient, leaving room for the
  // nanoseconds added next without overflow.
  if (t.tv_sec > kMaxSeconds) return std::nullopt;
  return system_time_to_rfc3339(core::SystemTime(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

FileTimes read_file_times(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &sx) != 0) throw platform::IoError(errno);
  auto to_time = [](const struct statx_timestamp& ts) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(ts.tv_sec);
    t.tv_nsec = static_cast<long>(ts.tv_nsec);
    return t;
  };
  FileTimes out{to_time(sx.stx_mtime), std::nullopt};
  // Not every file system records a creation time; the returned mask tells whether the field was
  // filled, so otherwise `created` stays empty.
  if (sx.stx_mask & STATX_BTIME) out.created = to_time(sx.stx_btime);
  return out;
}

core::AppError hash_error(const platform::IoError& e) { return core::AppError::internal(std::string("Hash error: ") + e.what()); }
core::AppError app_error_from_io(const platform::IoError& e) { return core::app_error_from_io(e.what()); }

namespace testing {
void set_after_size_hook(std::function<void(const std::filesystem::path&)> hook) { after_size_hook() = std::move(hook); }
}  // namespace testing

}  // namespace tessara::services
