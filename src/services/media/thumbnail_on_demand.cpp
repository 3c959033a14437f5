#include "services/media/thumbnail_on_demand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/log.h"
#include "core/single_flight.h"
#include "db/directory_db.h"
#include "db/pool.h"
#include "services/media/decode_limiter.h"
#include "services/media/file_identity.h"
#include "services/library/item_locator.h"
#include "services/media/media_kinds.h"

namespace tessara::services {

namespace {

bool thumbnail_on_demand_regular_file_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::int64_t unix_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ns.count();
}

// Work files of this process are named after this moment; one with this pid and an earlier time
// belongs to an earlier process that had the same id.
const std::int64_t kProcessStartedNanos = unix_nanos();

constexpr std::string_view kLogTarget = "tessara_lib::services::media::thumbnail_on_demand";
constexpr std::string_view kWorkPrefix = ".thumbnail-output-";
constexpr std::string_view kWorkSuffix = ".tmp.webp";

std::optional<std::int64_t> thumbnail_on_demand_decimal(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Removes the work file on every way out unless it was renamed into place.
class OnDemandWorkFile {
 public:
  explicit OnDemandWorkFile(std::filesystem::path p) : path_(std::move(p)) {}
  ~OnDemandWorkFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  OnDemandWorkFile(const OnDemandWorkFile&) = delete;
  OnDemandWorkFile& operator=(const OnDemandWorkFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Claims a work name no other request uses: the name is created exclusively (empty), and the
// generator's finished file later replaces it. Two requests reading the same clock value would
// otherwise write to one file.
std::optional<std::filesystem::path> reserve_work_file(const std::filesystem::path& folder) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::filesystem::path p = thumbnail_work_path(folder);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The finished work file reaches the disk before it takes the thumbnail's name.
void flush_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Generations under way, by thumbnail path.
core::AsyncSingleFlight<bool>& thumbnail_generations() {
  static core::AsyncSingleFlight<bool> flights;
  return flights;
}

// Thumbnails whose generation failed, by thumbnail path (the file's content hash names it, so a
// changed file is a new entry), with the time of the failure.
class FailedThumbnails {
 public:
  using Clock = std::chrono::steady_clock;

  bool recent(const std::string& key, std::chrono::milliseconds memory) {
    std::lock_guard lock(mutex_);
    auto it = failed_.find(key);
    if (it == failed_.end()) return false;
    if (Clock::now() - it->second < memory) return true;
    failed_.erase(it);
    return false;
  }
  void note(const std::string& key, bool made) {
    std::lock_guard lock(mutex_);
    if (made) {
      failed_.erase(key);
      return;
    }
    // Entries outlive their memory only until the next failure sweeps them.
    if (failed_.size() >= kSweepAt) std::erase_if(failed_, [](const auto& e) { return Clock::now() - e.second > kLongest; });
    failed_[key] = Clock::now();
  }

 private:
  static constexpr std::size_t kSweepAt = 4096;
  static constexpr auto kLongest = std::chrono::hours(24);
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> failed_;
};

FailedThumbnails& failed_thumbnails() {
  static FailedThumbnails failed;
  return failed;
}

boost::asio::awaitable<bool> generate_under_limit(std::filesystem::path folder, std::filesystem::path target,
                                                  std::string hash, std::vector<std::string> sources,
                                                  OnDemandThumbnailOptions options) {
  DecodeLimiter& limiter = options.limiter ? *options.limiter : request_decode_limiter();
  auto job = [&] {
    // A request that saw no thumbnail may arrive just after another request's generation ended.
    if (thumbnail_on_demand_regular_file_at(target)) return true;
    return generate_thumbnail_on_demand(folder, hash, sources, options);
  };
  const bool made = co_await limiter.run(std::move(job));
  failed_thumbnails().note(target.string(), made);
  co_return made;
}

}  // namespace

namespace {

// The stored hash as fetch_image_file_hash reads it (same errors), and the file-row test on the
// same connection: this runs for every thumbnail request.
std::string available_image_hash(db::Connection& conn, std::int64_t image_id) {
  auto hash = conn.query_optional<std::string>("SELECT file_hash FROM images WHERE id = ?1", image_id);
  if (!hash) throw core::AppError::not_found("Image not found");
  const bool any = conn.query_one<bool>(
      "SELECT EXISTS( SELECT 1 FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND "
      "curation_discarded_at IS NULL )",
      image_id);
  if (!any) throw core::AppError::not_found("Image file not found");
  return std::move(*hash);
}

void require_thumbnail_version(const std::string& hash, const std::optional<std::string>& file_hash) {
  if (file_hash && *file_hash != hash) throw core::AppError::not_found("Thumbnail version is no longer current");
}

}  // namespace

std::string fetch_available_image_hash(const db::LibraryContext& library, std::int64_t directory_id,
                                       std::int64_t image_id) {
  db::DbPool pool = existing_directory_pool(library, directory_id);
  auto conn = pool.get();
  return available_image_hash(*conn, image_id);
}

std::string check_thumbnail_version(const db::LibraryContext& library, std::int64_t directory_id,
                                    std::int64_t image_id, const std::optional<std::string>& file_hash) {
  std::string hash = fetch_available_image_hash(library, directory_id, image_id);
  require_thumbnail_version(hash, file_hash);
  return hash;
}

std::optional<std::string> check_thumbnail_version_at_once(const db::LibraryContext& library,
                                                           std::int64_t directory_id, std::int64_t image_id,
                                                           const std::optional<std::string>& file_hash) {
  // Only a pool that is open already: opening one creates and migrates the database.
  std::optional<db::DbPool> pool = db::cached_directory_db_pool(library.directory_dbs, directory_id);
  if (!pool) return std::nullopt;
  // A database removed from the folder behind the open pool answers as check_thumbnail_version does.
  if (!db::directory_db_exists(library.directory_dbs.directories(), directory_id))
    throw core::AppError::not_found("Directory not found");
  std::optional<db::PooledConnection> conn = pool->try_get();
  if (!conn) return std::nullopt;
  std::string hash;
  try {
    db::NoBusyWait no_wait(**conn);
    hash = available_image_hash(**conn, image_id);
  } catch (const db::DbError&) {
    return std::nullopt;  // a busy database or a failure: the blocking road waits or answers it
  }
  require_thumbnail_version(hash, file_hash);
  return hash;
}

std::vector<std::string> resolve_thumbnail_sources(const db::LibraryContext& library, std::int64_t directory_id,
                                                   std::int64_t image_id, std::string_view expected_hash) {
  std::string current = fetch_available_image_hash(library, directory_id, image_id);
  std::vector<std::string> paths;
  {
    db::DbPool pool = open_directory_pool(library, directory_id);
    auto conn = pool.get();
    auto st = conn->prepare_cached(
        "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND "
        "curation_discarded_at IS NULL ORDER BY id");
    st.bind(1, image_id);
    while (st.step()) paths.push_back(st.get<std::string>(0));
  }
  if (paths.empty()) throw core::AppError::not_found("Image file not found");
  if (current != expected_hash) throw core::AppError::not_found("Thumbnail version is no longer current");
  return paths;
}

std::optional<WorkFileStamp> parse_thumbnail_work_name(std::string_view name) {
  // The encoder writes "." + work name + ".{id}.tmp" and renames it over the work name.
  if (name.starts_with('.') && name.substr(1).starts_with(kWorkPrefix)) {
    name.remove_prefix(1);
    const std::size_t end = name.find(kWorkSuffix);
    if (end == std::string_view::npos || !name.ends_with(".tmp")) return std::nullopt;
    const std::string_view rest = name.substr(end + kWorkSuffix.size());
    if (rest.size() < 5 || rest.front() != '.') return std::nullopt;
    name = name.substr(0, end + kWorkSuffix.size());
  }
  if (!name.starts_with(kWorkPrefix) || !name.ends_with(kWorkSuffix)) return std::nullopt;
  name.remove_prefix(kWorkPrefix.size());
  name.remove_suffix(kWorkSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = thumbnail_on_demand_decimal(name.substr(0, dash));
  const auto nanos = thumbnail_on_demand_decimal(name.substr(dash + 1));
  if (!pid || !nanos || *pid <= 0) return std::nullopt;
  return WorkFileStamp{*pid, *nanos};
}

std::size_t remove_stale_thumbnail_work_files(const std::filesystem::path& folder, std::int64_t own_pid,
                                              std::int64_t process_started_nanos) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto stamp = parse_thumbnail_work_name(name);
    if (!stamp) continue;
    if (stamp->pid == own_pid && stamp->unix_nanos >= process_started_nanos) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      core::log::warn(kLogTarget, "[Startup] Cannot remove leftover thumbnail work file {}: {}",
                      it->path().string(), core::os_error_text(errno));
    }
  }
  return removed;
}

std::size_t remove_stale_thumbnail_work_files(const std::filesystem::path& folder) {
  return remove_stale_thumbnail_work_files(folder, static_cast<std::int64_t>(::getpid()), kProcessStartedNanos);
}

std::filesystem::path thumbnail_work_path(const std::filesystem::path& folder) {
  return folder / fmt::format("{}{}-{}{}", kWorkPrefix, static_cast<long>(::getpid()), unix_nanos(), kWorkSuffix);
}

bool generate_thumbnail_on_demand(const std::filesystem::path& thumbnails_folder, std::string_view file_hash,
                                  const std::vector<std::string>& sources, const OnDemandThumbnailOptions& options) {
  const std::string hash(file_hash);
  const std::filesystem::path target = thumbnails_folder / (hash.substr(0, 16) + ".webp");

  for (const std::string& source : sources) {
    if (!thumbnail_on_demand_regular_file_at(source)) continue;
    auto reserved = reserve_work_file(thumbnails_folder);
    if (!reserved) continue;
    OnDemandWorkFile work(std::move(*reserved));
    if (!file_hash_matches(source, hash)) continue;

    if (options.before_generate) options.before_generate(source);
    const bool made = is_video_file(source)
                          ? generate_video_thumbnail(source, work.path().string(), options.max_size, options.video)
                          : generate_image_thumbnail(source, work.path().string(), options.max_size);
    // The source may have been replaced while it was read: such a thumbnail is not this version's.
    if (!made || !file_hash_matches(source, hash)) continue;

    flush_file(work.path());
    if (std::rename(work.path().c_str(), target.c_str()) == 0) return true;
    // Another request's thumbnail of the same version may already stand there.
    if (thumbnail_on_demand_regular_file_at(target)) return true;
  }
  return false;
}

boost::asio::awaitable<bool> make_thumbnail_on_demand(std::filesystem::path thumbnails_folder, std::string file_hash,
                                                      std::vector<std::string> sources,
                                                      OnDemandThumbnailOptions options) {
  std::filesystem::path target = thumbnails_folder / (file_hash.substr(0, 16) + ".webp");
  std::string key = target.string();
  if (failed_thumbnails().recent(key, options.failure_memory)) co_return false;
  auto make = [folder = std::move(thumbnails_folder), target = std::move(target), hash = std::move(file_hash),
               sources = std::move(sources), options = std::move(options)]() mutable {
    return generate_under_limit(std::move(folder), std::move(target), std::move(hash), std::move(sources),
                                std::move(options));
  };
  co_return co_await thumbnail_generations().run(std::move(key), std::move(make));
}

}  // namespace tessara::services
