/*
 * Writes the tag set shared by one group's media items to their common tag file. The path and its
 * folder are checked first, which yields the folder's stamp. Each item's tag ids are then read
 * from its directory database and turned into names through the library database, and the sets
 * must be equal before any text is made. The stamp travels on to write_sidecar_atomic, which
 * writes nothing if the folder no longer matches it, so the check has to run before the reads.
 */
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "platform/file_io.h"
#include "services/tag_files/sidecar_files.h"
#include "services/tag_files/sidecar_groups.h"
#include "services/tag_files/sidecar_planning.h"
#include "services/tag_files/tag_text.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;

// Counted per media item: 10000 links pass, 10001 refuse the export.
inline constexpr std::size_t kMaxExportTags = 10000;
// Caps the parameters bound in one name query, however many tags an item has.
inline constexpr std::size_t kNameChunk = 500;

// Media of several registered directories can share one tag file, so a single root that does not
// hold the path is enough to refuse it.
bool inside_every_root(const StemGroup& group, const fs::path& p) {
  for (const MediaTarget& t : group.targets) {
    if (!platform::path_inside(t.directory_root, p)) return false;
  }
  return true;
}

// Checks the tag file's path and its folder; the folder's stamp, or the failed_validation text.
std::optional<std::string> check_paths(const StemGroup& group, const platform::DirSteps& steps, FileStamp& stamp) {
  const fs::path& sidecar = group.sidecar_path;
  struct stat st {};
  // lstat looks at the name itself, so a link fails the regular-file test instead of being judged
  // by its target. ENOENT passes, because a first export has no file yet.
  if (::lstat(sidecar.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return "Sidecar must be a regular non-symlink file";
    std::error_code ec;
    // Resolves links among the parent folders, so the roots are compared with the file's real
    // place.
    const fs::path canonical = fs::canonical(sidecar, ec);
    if (ec) return "Could not resolve sidecar: " + core::os_error_text(ec.value());
    if (!inside_every_root(group, canonical)) return "Sidecar path escapes a registered directory";
  } else if (errno != ENOENT) {
    return "Could not inspect sidecar: " + core::os_error_text(errno);
  }

  if (!sidecar.has_parent_path() || !sidecar.has_filename()) return "Sidecar path has no parent directory";
  std::error_code ec;
  // The folder is resolved on its own because the block above is skipped for a file that does not
  // exist yet.
  const fs::path folder = fs::canonical(sidecar.parent_path(), ec);
  if (ec) return "Could not resolve sidecar directory: " + core::os_error_text(ec.value());
  if (!inside_every_root(group, folder)) return "Sidecar directory escapes a registered directory";
  // The stamp comes from the folder opened beneath its registered directory, the same way the
  // write will open it.
  const int fd = open_sidecar_folder(group.targets.front().directory_root, sidecar, steps);
  // -EXDEV is how open_sidecar_folder reports a file that does not lie beneath the root.
  if (fd == -EXDEV) return "Sidecar directory escapes a registered directory";
  if (fd == -ENOTDIR) return "Sidecar parent is not a directory";
  if (fd == -ELOOP) return linked_folder_refusal(sidecar);
  if (fd < 0) return "Could not inspect sidecar directory: " + core::os_error_text(-fd);
  // Takes ownership before the first return below, so the descriptor is closed on each path.
  platform::UniqueFd dir(fd);
  if (int r = steps.stat_fd(fd, st); r < 0) return "Could not inspect sidecar directory: " + core::os_error_text(-r);
  if (!S_ISDIR(st.st_mode)) return "Sidecar parent is not a directory";
  // Holds the folder's modification time and size. Adding, removing or renaming an entry normally
  // moves that time, and the write then refuses.
  stamp = file_stamp(st);
  return std::nullopt;
}

// The names of an item's tags. Throws AppError.
TagSet item_tag_names(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id) {
  std::vector<std::int64_t> ids;
  {
    // The inner scope ends the query and gives up this connection before one to the library
    // database is taken.
    db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
    db::PooledConnection conn = pool.get();
    auto query = conn->prepare_cached("SELECT tag_id FROM image_tags WHERE image_id = ?1 ORDER BY tag_id LIMIT ?2");
    // Asks for one row past the limit, which shows that there are too many without reading them
    // all.
    query.bind(1, image_id).bind(2, static_cast<std::int64_t>(kMaxExportTags + 1));
    while (query.step()) ids.push_back(query.get<std::int64_t>(0));
  }
  if (ids.size() > kMaxExportTags) {
    throw core::AppError::bad_request(fmt::format("Tag set exceeds the {}-tag export limit", kMaxExportTags));
  }
  TagSet names;
  if (ids.empty()) return names;
  db::PooledConnection conn = library.pool.get();
  // With 1200 ids the chunks start at 0, 500 and 1000 and hold 500, 500 and 200 ids.
  for (std::size_t from = 0; from < ids.size(); from += kNameChunk) {
    const std::size_t n = std::min(kNameChunk, ids.size() - from);
    std::string marks;
    // Three ids give "?,?,?". Only placeholders enter the SQL text, so full chunks share one
    // cached statement.
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    auto query = conn->prepare_cached(fmt::format("SELECT name FROM tags WHERE id IN ({}) ORDER BY name", marks));
    for (std::size_t i = 0; i < n; ++i) query.bind(static_cast<int>(i + 1), ids[from + i]);
    while (query.step()) names.insert(query.get<std::string>(0));
  }
  // Ids are distinct and names unique, so a shortfall is a link to a tag that is gone.
  if (names.size() < ids.size()) throw core::AppError::internal("Image references a missing global tag definition");
  return names;
}

}  // namespace

// The status follows the order of the steps: path check, database reads, disagreement between
// items, tag text, write. The first that fails decides.
SidecarResult export_stem_group(const db::LibraryRegistry& registry, const StemGroup& group, bool overwrite,
                                const SidecarStepOptions& options) {
  const platform::DirSteps& steps = *options.steps;
  FileStamp folder_stamp;
  if (auto invalid = check_paths(group, steps, folder_stamp)) {
    return make_sidecar_result(group, SidecarStatus::FailedValidation, 0, 0, std::move(invalid));
  }

  // Every target's set is read before any is compared: a failing database decides the group
  // even when an earlier pair already differs.
  std::vector<TagSet> sets;
  sets.reserve(group.targets.size());
  for (const MediaTarget& t : group.targets) {
    try {
      sets.push_back(item_tag_names(*sidecar_library(registry, t.library_id), t.directory_id, t.image_id));
    } catch (const core::AppError& e) {
      return make_sidecar_result(group, SidecarStatus::FailedDatabase, 0, 0, e.display());
    }
  }
  // Comparing each set with the first is enough, since sets equal to it are equal to one another.
  for (std::size_t i = 1; i < sets.size(); ++i) {
    if (sets[i] != sets.front()) {
      return make_sidecar_result(group, SidecarStatus::ConflictingMediaStem, 0, 0,
                                 "Media sharing this sidecar stem have different tag sets");
    }
  }
  // The first set can be moved out only now that the comparisons are done.
  const TagSet tags = sets.empty() ? TagSet{} : std::move(sets.front());
  const std::uint64_t count = tags.size();

  const ExportText text = export_tag_text(tags);
  // From here on failures carry the tag count too, because the items have agreed on one set.
  if (!text.ok()) return make_sidecar_result(group, SidecarStatus::FailedValidation, count, 0, text.error);
  try {
    // Uses the same root as check_paths, so the stamp is compared with the folder it was taken
    // from. True means the name was taken and overwrite was off; a replaced file returns false and
    // counts as Exported.
    const bool existed = write_sidecar_atomic(group.targets.front().directory_root, group.sidecar_path, text.text,
                                              overwrite, folder_stamp, steps);
    return make_sidecar_result(group, existed ? SidecarStatus::SkippedExists : SidecarStatus::Exported, count, 0,
                               std::nullopt);
  } catch (const std::exception& e) {
    return make_sidecar_result(group, SidecarStatus::FailedWrite, count, 0, e.what());
  }
}

}  // namespace tessara::services::tag_files
