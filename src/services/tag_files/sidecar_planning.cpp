/*
 * Turns the selected directories into groups of media items, each keyed by the tag file the items
 * share. The rows of all selections are gathered first, so a limit or an unusable directory throws
 * before any path is grouped. Each row then has its tag-file path derived, resolved and encoded as
 * a UTF-16 key that picks the group. Trouble with a single item does not throw; it is stored as
 * text in the group's errors. Folder lookups go through caches that live for one planning pass.
 */
#include "services/tag_files/sidecar_planning.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app_error.h"
#include "platform/dir_steps.h"
#include "services/metadata/text_decode.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

// The length of the well-formed UTF-8 sequence at `i` and its code point; 0 when there is none.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // The smallest code point that needs this length. Anything below it is an overlong form and is
  // refused at the end: C0 80 decodes to 0, which is under 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed. The test must precede the loop,
  // which reads up to byte i + len - 1.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Surrogates are refused as well, so ED A0 80, which decodes to 0xD800, is escaped byte by byte
  // and cannot pass for half of a real pair.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void put_unit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

std::string utf16le_bytes(const fs::path& path, bool fold) {
  const std::string_view s = path.native();
  std::string out;
  out.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // ASCII always decodes, so the byte is at least 0x80 and the unit falls in 0xDC80 to 0xDCFF.
      // Well-formed text yields such a unit only right after a high surrogate, which keeps the two
      // apart. One byte is consumed, and decoding resumes at the next.
      put_unit(out, static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(s[i])));
      ++i;
      continue;
    }
    i += len;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving the units 0xD83D
    // and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_unit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
      put_unit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      continue;
    }
    if (fold && cp >= 'A' && cp <= 'Z') cp += 0x20;
    put_unit(out, static_cast<char16_t>(cp));
  }
  return out;
}

std::string text_of(const fs::path& p) { return from_utf8_lossy(p.native()); }

// realpath(3): links followed, the path must exist. Far fewer allocations than
// std::filesystem::canonical, which matters at tens of thousands of paths per run.
std::optional<fs::path> canonical_path(const fs::path& p, int& err) {
  // With a null buffer realpath allocates the result, so it has to be freed here once copied. On
  // failure errno is read at once, before another call can change it.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) {
    err = errno;
    return std::nullopt;
  }
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// One catalogue row, kept until all selections are read. The root is already canonical, while the
// original path is still as stored.
struct Candidate {
  std::string library_id;
  std::int64_t directory_id = 0;
  fs::path directory_root;
  std::int64_t image_id = 0;
  std::string original_path;
};

// Ordering by path and then id makes the order of targets and errors within a group repeatable.
constexpr const char* kCandidateSql =
    "SELECT image_id, original_path\n"
    "FROM image_files\n"
    "WHERE file_exists = 1 AND curation_discarded_at IS NULL\n"
    "ORDER BY original_path, image_id\n"
    "LIMIT ?1";

core::AppError candidate_limit_error() {
  return core::AppError::bad_request(fmt::format("Operation exceeds the {}-media candidate limit", kMaxMediaCandidates));
}

// Appends the rows of one directory to `out`, whose size also tells how much of the shared limit
// earlier selections used. Every failed check here throws and ends planning.
void collect_candidates(const db::LibraryRegistry& registry, const DirectorySelection& selection,
                        std::vector<Candidate>& out) {
  const std::string& lib_id = selection.library_id;
  const std::int64_t dir_id = selection.directory_id;
  const db::LibraryHandle library = sidecar_library(registry, lib_id);
  const fs::path& directories = library->directory_dbs.directories();
  if (db::list_directory_db_ids(directories).size() > kMaxDirectoryDbsPerLibrary) {
    throw core::AppError::bad_request(
        fmt::format("Library {} exceeds the {}-directory WD14 limit", lib_id, kMaxDirectoryDbsPerLibrary));
  }
  if (!db::directory_db_exists(directories, dir_id)) {
    throw core::AppError::not_found(fmt::format("Directory database not found for {}:{}", lib_id, dir_id));
  }

  std::string stored;
  {
    // The block confines the library connection, so it is given up before the file system is
    // touched.
    db::PooledConnection conn = library->pool.get();
    try {
      stored = conn->query_one<std::string>("SELECT path FROM watch_directories WHERE id = ?1", dir_id);
    } catch (const std::exception&) {
      throw core::AppError::not_found(fmt::format("Registered directory not found for {}:{}", lib_id, dir_id));
    }
  }
  int err = 0;
  // The root must be canonical because validate_media compares it with canonical media paths; a
  // root spelled through a link would not contain its own files.
  const std::optional<fs::path> canonical_root = canonical_path(stored, err);
  if (!canonical_root) throw core::AppError::bad_request("Registered directory is inaccessible: " + core::os_error_text(err));
  const fs::path& root = *canonical_root;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw core::AppError::bad_request("Registered path is not a directory: " + text_of(root));
  }

  db::DbPool pool = db::directory_db_pool(library->directory_dbs, dir_id);
  db::PooledConnection conn = pool.get();
  // The limit covers all selections together. With 49,990 rows collected the allowance is 10, the
  // query asks for 11, and an eleventh row throws. An allowance of 0 still asks for one row, so a
  // directory without candidates passes. The comparison also keeps the unsigned subtraction from
  // wrapping.
  const std::size_t allowance = out.size() >= kMaxMediaCandidates ? 0 : kMaxMediaCandidates - out.size();
  auto query = conn->prepare(kCandidateSql);
  query.bind(1, static_cast<std::int64_t>(allowance) + 1);
  std::size_t rows = 0;
  while (query.step()) {
    if (++rows > allowance) throw candidate_limit_error();
    out.push_back(Candidate{lib_id, dir_id, root, query.get<std::int64_t>(0), query.get<std::string>(1)});
  }
}

// Returns the reason for refusal, or nothing when the file is sound. Containment is tested after
// links are resolved, so a link inside the directory that leads out of it is refused. `canonical`
// may be filled even on refusal; the caller uses it only on success.
std::optional<std::string> validate_media(const fs::path& original, const fs::path& root, fs::path& canonical) {
  int err = 0;
  std::optional<fs::path> resolved = canonical_path(original, err);
  if (!resolved) return "Media path is inaccessible: " + core::os_error_text(err);
  canonical = std::move(*resolved);
  if (!platform::path_inside(root, canonical)) return std::string("Media path escapes the registered directory");
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string("Media path is not a regular file");
  return std::nullopt;
}

// Per pass: canonical parents by their derived text, and each folder's case behaviour.
class PlanCaches {
 public:
  // Keeps a reference to the probe, which must therefore outlive the caches.
  explicit PlanCaches(const FolderFlagsProbe& probe) : probe_(probe) {}

  // A failed lookup is cached too, as an empty optional, so a missing folder is not resolved again
  // for each of its items. References into the map survive later insertions.
  const std::optional<fs::path>& canonical_parent(const fs::path& parent) {
    auto [it, fresh] = parents_.try_emplace(parent.native());
    if (fresh) {
      int err = 0;
      it->second = canonical_path(parent, err);
    }
    return it->second;
  }
  const CaseBehavior& case_behavior(const fs::path& folder) {
    auto [it, fresh] = cases_.try_emplace(folder.native());
    if (fresh) it->second = probe_case_behavior(folder, probe_);
    return it->second;
  }

 private:
  const FolderFlagsProbe& probe_;
  // Canonical paths have no "." or ".." and no repeated separators, so their texts compare as
  // their components do.
  std::unordered_map<std::string, std::optional<fs::path>> parents_;
  // Keyed by canonical folder, so a folder reached by several spellings is probed once, and a
  // failure is remembered like an answer.
  std::unordered_map<std::string, CaseBehavior> cases_;
};

void place_candidate(SidecarPlan& plan, PlanCaches& caches, const Candidate& c) {
  const fs::path derived = derived_sidecar_path(c.original_path);
  std::optional<std::string> problem;
  const std::optional<fs::path>* parent = nullptr;
  // A null pointer means the derived path has no parent part, an empty optional that the parent
  // could not be resolved. Both are reported as the same problem.
  if (derived.has_parent_path()) parent = &caches.canonical_parent(derived.parent_path());
  if (!parent || !*parent) problem = "Cannot resolve sidecar parent for " + text_of(derived);

  struct stat st {};
  // lstat does not follow links, so a link at the tag file's place does not count as existing and
  // is keyed by its own name, not by its target.
  const bool existing = ::lstat(derived.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  bool insensitive = false;
  if (parent && *parent) {
    const CaseBehavior& behavior = caches.case_behavior(**parent);
    if (!behavior.failure.empty()) {
      problem = behavior.failure;
    } else {
      insensitive = behavior.insensitive;
    }
  }

  // The path the key is built from. A file not yet there has no canonical form, so its canonical
  // parent plus its name is used: if /lib/link leads to /lib/real, /lib/link/a.txt becomes
  // /lib/real/a.txt. Without a usable parent the derived text stays.
  fs::path resolved = derived;
  if (!existing) {
    if (parent && *parent && derived.has_filename()) resolved = **parent / derived.filename();
  } else {
    int err = 0;
    if (std::optional<fs::path> c2 = canonical_path(derived, err)) {
      resolved = std::move(*c2);
    } else {
      problem = fmt::format("Cannot resolve existing sidecar {}: {}", text_of(derived), core::os_error_text(err));
    }
  }

  fs::path canonical_media;
  const std::optional<std::string> invalid = validate_media(c.original_path, c.directory_root, canonical_media);

  // One item may have a row under its real folder and one under a linked alias of it; both land
  // in this group. The tag file is read and written only in real folders, so a path reached
  // without a link names the group whatever the order, and the smaller text decides among equals.
  const auto reached_without_links = [&](const fs::path& p) {
    if (!p.has_parent_path()) return false;
    const std::optional<fs::path>& real_parent = caches.canonical_parent(p.parent_path());
    return real_parent && *real_parent == p.parent_path();
  };
  // In a folder that ignores case, IMG.jpg and img.png derive IMG.txt and img.txt, whose keys are
  // equal, so both items land in one group.
  StemGroup& group = plan.groups[sidecar_key(resolved, insensitive)];
  // No targets yet means the lookup has just created the group, so the target may be added only
  // after this choice.
  if (group.targets.empty()) {
    group.sidecar_path = derived;
  } else if (const bool real = reached_without_links(derived); real != reached_without_links(group.sidecar_path)) {
    // Exactly one of the two paths is free of links here; if it is the one already held, it stays.
    if (real) group.sidecar_path = derived;
  } else if (sidecar_path_less(derived, group.sidecar_path)) {
    group.sidecar_path = derived;
  }
  // An unsound item is still added, so that the report can name it. Its error makes the run fail
  // the whole group.
  group.targets.push_back(MediaTarget{c.library_id, invalid ? from_utf8_lossy(c.original_path) : text_of(canonical_media),
                                      c.directory_id, c.image_id, c.directory_root});
  if (problem) group.errors.push_back(std::move(*problem));
  if (invalid) {
    group.errors.push_back(
        fmt::format("Media target {}:{}:{} failed validation: {}", c.library_id, c.directory_id, c.image_id, *invalid));
  }
}

}  // namespace

int read_folder_flags(const fs::path& folder, long& flags) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int value = 0;  // the kernel reads and writes an int, whatever the request's declared type
  const int r = ::ioctl(fd, FS_IOC_GETFLAGS, &value);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (r != 0) return -err;
  // The cast through unsigned keeps a set top bit from being sign-extended where long is wider
  // than int.
  flags = static_cast<unsigned>(value);
  return 0;
}

CaseBehavior probe_case_behavior(const fs::path& folder, const FolderFlagsProbe& probe) {
  CaseBehavior out;
  long flags = 0;
  const int r = probe(folder, flags);
  if (r == 0) {
    out.insensitive = (flags & FS_CASEFOLD_FL) != 0;
  } else if (r != -ENOTTY && r != -EOPNOTSUPP && r != -EINVAL) {
    // Other errors, such as -EACCES, leave the question open. The message becomes an item error
    // instead of a guess that might join or split groups wrongly.
    out.failure = fmt::format("Cannot determine filesystem case behavior for {}: {}", text_of(folder),
                              core::os_error_text(-r));
  }
  return out;
}

fs::path derived_sidecar_path(const fs::path& media_path) {
  fs::path p(media_path);
  // Only the last extension goes: a.jpg and a.png both give a.txt, b.tar.gz gives b.tar.txt, and
  // .hidden gives .hidden.txt.
  p.replace_extension("txt");
  return p;
}

std::string sidecar_key(const fs::path& path, bool case_insensitive) { return utf16le_bytes(path, case_insensitive); }

// With the low byte first this is not code point order: U+0100 (00 01) sorts before "A" (41 00).
bool sidecar_path_less(const fs::path& a, const fs::path& b) { return utf16le_bytes(a, false) < utf16le_bytes(b, false); }

db::LibraryHandle sidecar_library(const db::LibraryRegistry& registry, const std::string& library_id) {
  if (library_id == db::kPrimaryLibraryId) return registry.primary();
  if (auto found = db::library_context(registry, library_id)) return *found;
  throw db::library_not_found(library_id);
}

SidecarPlan plan_sidecar_targets(const db::LibraryRegistry& registry, const std::vector<DirectorySelection>& selections,
                                 const PlanOptions& options) {
  std::vector<Candidate> candidates;
  // Selections must be distinct, since a repeated one would add its rows twice; the run removes
  // repeats beforehand.
  for (const DirectorySelection& selection : selections) collect_candidates(registry, selection, candidates);

  SidecarPlan plan;
  PlanCaches caches(options.folder_flags);
  for (const Candidate& c : candidates) place_candidate(plan, caches, c);
  plan.media_candidates = candidates.size();
  return plan;
}

}  // namespace tessara::services::tag_files
