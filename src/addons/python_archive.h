#pragma once
// Unpacking of the managed Python runtime's .tar.gz. Every entry is checked before anything of it
// is written: it must lie under "python/", be a file, folder or link, and a link must resolve
// inside "python/"; counts and declared sizes are capped. Modes are masked to 0755.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessara::addons {

struct PythonArchiveLimits {
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_total_bytes = 512ull * 1024 * 1024;
};

inline constexpr const char* kArchiveOverLimits = "Python archive exceeds extraction limits";
inline constexpr const char* kArchiveSizeOverflow = "Python archive size overflow";
inline constexpr const char* kArchiveUnsafeEntry = "Python archive contains an unsafe entry";
inline constexpr const char* kArchiveLinkWithoutTarget = "Python archive link lacks a target";
inline constexpr const char* kArchiveLinkEscapes = "Python archive link escapes its runtime";
inline constexpr const char* kArchiveEntryEscaped = "Python archive entry escaped its runtime";

// Unpacks `archive` into the existing folder `target`. nullopt on success, else the failure text;
// entries before a refused one stay written (the caller unpacks into a staging folder).
std::optional<std::string> extract_python_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& target,
                                                  const PythonArchiveLimits& limits = {});

}  // namespace tessara::addons
