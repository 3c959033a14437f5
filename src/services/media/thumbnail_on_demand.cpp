#include "services/media/thumbnail_on_demand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/app_error.h"
#include "services/media/file_identity.h"
#include "services/library/item_locator.h"
#include "services/media/media_kinds.h"

namespace tessara::services {

namespace {

bool regular_file_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::int64_t unix_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ns.count();
}

// Removes the work file on every way out unless it was renamed into place.
class WorkFile {
 public:
  explicit WorkFile(std::filesystem::path p) : path_(std::move(p)) {}
  ~WorkFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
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

}  // namespace

std::string fetch_available_image_hash(const db::LibraryContext& library, std::int64_t directory_id,
                                       std::int64_t image_id) {
  // The stored hash as fetch_image_file_hash reads it (same errors), and the file-row test on the
  // same connection: this runs for every thumbnail request.
  db::DbPool pool = existing_directory_pool(library, directory_id);
  auto conn = pool.get();
  auto hash = conn->query_optional<std::string>("SELECT file_hash FROM images WHERE id = ?1", image_id);
  if (!hash) throw core::AppError::not_found("Image not found");
  const bool any = conn->query_one<bool>(
      "SELECT EXISTS( SELECT 1 FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND "
      "curation_discarded_at IS NULL )",
      image_id);
  if (!any) throw core::AppError::not_found("Image file not found");
  return std::move(*hash);
}

std::string check_thumbnail_version(const db::LibraryContext& library, std::int64_t directory_id,
                                    std::int64_t image_id, const std::optional<std::string>& file_hash) {
  std::string hash = fetch_available_image_hash(library, directory_id, image_id);
  if (file_hash && *file_hash != hash) throw core::AppError::not_found("Thumbnail version is no longer current");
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

std::filesystem::path thumbnail_work_path(const std::filesystem::path& folder) {
  return folder / fmt::format(".thumbnail-output-{}-{}.tmp.webp", static_cast<long>(::getpid()), unix_nanos());
}

bool generate_thumbnail_on_demand(const std::filesystem::path& thumbnails_folder, std::string_view file_hash,
                                  const std::vector<std::string>& sources, const OnDemandThumbnailOptions& options) {
  const std::string hash(file_hash);
  const std::filesystem::path target = thumbnails_folder / (hash.substr(0, 16) + ".webp");

  for (const std::string& source : sources) {
    if (!regular_file_at(source)) continue;
    auto reserved = reserve_work_file(thumbnails_folder);
    if (!reserved) continue;
    WorkFile work(std::move(*reserved));
    if (!file_hash_matches(source, hash)) continue;

    const bool made = is_video_file(source)
                          ? generate_video_thumbnail(source, work.path().string(), options.max_size, options.video)
                          : generate_image_thumbnail(source, work.path().string(), options.max_size);
    // The source may have been replaced while it was read: such a thumbnail is not this version's.
    if (!made || !file_hash_matches(source, hash)) continue;

    flush_file(work.path());
    if (std::rename(work.path().c_str(), target.c_str()) == 0) return true;
    // Another request's thumbnail of the same version may already stand there.
    if (regular_file_at(target)) return true;
  }
  return false;
}

}  // namespace tessara::services
