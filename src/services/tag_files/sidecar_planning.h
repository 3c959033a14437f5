#pragma once
// Planning of a tag-file run: the selected watched directories become the tag files to work on,
// one group per tag file holding the media items that share its stem. Planning reads the
// catalogue and inspects the file system; it never reads or writes a tag file. Blocking.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/library.h"
#include "services/tag_files/sidecar_plan.h"
#include "services/tag_files/sidecar_records.h"

namespace tessara::services::tag_files {

inline constexpr std::size_t kMaxDirectoryDbsPerLibrary = 1000;
inline constexpr std::size_t kMaxMediaCandidates = 50000;

struct SidecarPlan {
  std::vector<SidecarResult> results;        // filled by the run
  std::map<std::string, StemGroup> groups;   // by sidecar key, ascending bytes
  std::uint64_t media_candidates = 0;
};

// The inode flags of a folder (FS_IOC_GETFLAGS): 0 with `flags` set, or -errno.
using FolderFlagsProbe = std::function<int(const std::filesystem::path& folder, long& flags)>;
int read_folder_flags(const std::filesystem::path& folder, long& flags);

// Whether names in a folder compare without letter case; `failure` holds the message when the
// folder could not be asked.
struct CaseBehavior {
  bool insensitive = false;
  std::string failure;
};
// A file system without the flags query answers as case-sensitive.
CaseBehavior probe_case_behavior(const std::filesystem::path& folder, const FolderFlagsProbe& probe);

struct PlanOptions {
  FolderFlagsProbe folder_flags = read_folder_flags;
};

// The tag file beside a media file: the extension (after the last dot of the name, a leading dot
// not counting) replaced by "txt", or "txt" appended.
std::filesystem::path derived_sidecar_path(const std::filesystem::path& media_path);

// The path's UTF-16 code units, two bytes each, low byte first. A byte that is not part of a
// well-formed UTF-8 sequence becomes the unit 0xDC00 + byte, so names that differ only in such
// bytes never meet. With `case_insensitive`, A-Z are folded to a-z (nothing else).
std::string sidecar_key(const std::filesystem::path& path, bool case_insensitive);
// The order of tag-file paths: their UTF-16 bytes as above (unfolded), a proper prefix first.
bool sidecar_path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Throws AppError for a failure of the whole run (library, limits, registered folder, databases).
SidecarPlan plan_sidecar_targets(const db::LibraryRegistry& registry, const std::vector<DirectorySelection>& selections,
                                 const PlanOptions& options = {});

// "primary" (exact) is the primary library, any other id a mounted one; else not found
// "Library '{}' not found or not mounted".
db::LibraryHandle sidecar_library(const db::LibraryRegistry& registry, const std::string& library_id);

}  // namespace tessara::services::tag_files
