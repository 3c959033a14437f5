#pragma once
// Content identities of media files (XXH64, seed 0, as 16 lower-case hex digits), the check that
// a file still is a catalogued item, pixel dimensions, and file times as catalogue time texts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <time.h>

#include "core/app_error.h"
#include "core/time.h"
#include "platform/file_io.h"

namespace tessara::services {

// Sampled hash: size (8 bytes LE), the first 64 KiB and, above 128 KiB, the last 64 KiB.
// Throws platform::IoError ("failed to fill whole buffer" when the file ends early).
std::string compute_file_hash(const std::filesystem::path& path);
// Size plus the whole file up to 48 KiB, else three 16 KiB samples; none on any failure.
std::optional<std::string> compute_perceptual_hash(const std::filesystem::path& path);
// The whole content, no size prefix. Throws platform::IoError.
std::string full_file_hash(const std::filesystem::path& path);
// True when the sampled or the full hash equals `expected`; failures count as no match.
bool file_hash_matches(const std::filesystem::path& path, const std::string& expected);

// (width, height) from the video probe or the image header (a picture as its EXIF orientation shows
// it); none on any failure.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_media_dimensions(const std::filesystem::path& path);

// Catalogue time text of a file time; none before 1970-01-01T00:00:00Z.
std::optional<std::string> system_time_to_rfc3339(const struct timespec& t);
std::optional<std::string> system_time_to_rfc3339(core::SystemTime t);

// A file's modification time (ns) and creation time (statx birth time, none where the file
// system does not record one). Throws platform::IoError.
struct FileTimes {
  struct timespec modified;
  std::optional<struct timespec> created;
};
FileTimes read_file_times(const std::filesystem::path& path);

// "Hash error: {}" and "IO error: {}" (both Internal).
core::AppError hash_error(const platform::IoError& e);
core::AppError app_error_from_io(const platform::IoError& e);

namespace testing {
// Called by the hash functions right after they read the file's size (to truncate the file in
// between, as a writer racing the import would). Empty to remove.
void set_after_size_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace tessara::services
