/*
 * Adds the tags of one group's tag file to each of its media items and, when absorbing, removes
 * the file afterwards. The file is read once into a snapshot and parsed, then applied target by
 * target until one fails; links committed before that stay and are counted. Absorption starts only
 * after every target has succeeded. It moves the file to a claim name, reads it again and compares
 * it with the snapshot, then deletes it or gives it its name back. The caller's query budget is
 * passed through to each apply call.
 */
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/file_io.h"
#include "services/metadata/text_decode.h"
#include "services/tag_files/sidecar_files.h"
#include "services/tag_files/sidecar_groups.h"
#include "services/tag_files/sidecar_planning.h"
#include "services/tag_files/tag_text.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;

// The registered directory the tag file's folder is opened beneath: the first that holds it.
const fs::path& folder_root(const StemGroup& group) {
  for (const MediaTarget& t : group.targets) {
    fs::path relative;
    if (platform::relative_beneath(t.directory_root, group.sidecar_path.parent_path(), relative)) return t.directory_root;
  }
  // With no match the first root stands in, and the containment check made when the claim opens
  // the folder decides.
  return group.targets.front().directory_root;
}

// Moves the applied file aside, checks it is what was read and deletes it; on any doubt it goes
// back under its name. The error text of the outcome, or nothing when it was removed.
std::optional<std::string> absorb_file(const StemGroup& group, const SidecarSnapshot& snapshot,
                                       const platform::DirSteps& steps) {
  const fs::path& sidecar = group.sidecar_path;
  if (!sidecar.has_parent_path() || !sidecar.has_filename()) return "Sidecar path has no parent directory";
  const fs::path& root = folder_root(group);
  const std::string name = sidecar.filename().native();
  // "a.txt" becomes ".a.txt.{uuid}.absorbing". A name that is not valid UTF-8 is replaced only
  // inside the claim name; the file's own name is kept for restoring it.
  const std::string claim_name =
      fmt::format(".{}.{}.absorbing", core::is_valid_utf8(name) ? name : std::string("sidecar.txt"), core::uuid_v4());
  const fs::path claim_path = sidecar.parent_path() / claim_name;
  try {
    // Moving before checking matters: a file that someone creates under the old name from now on
    // is a different one, which the deletion does not touch.
    claim_sidecar(root, sidecar, claim_name, steps);
  } catch (const std::exception& e) {
    return std::string("Could not claim sidecar for removal: ") + e.what();
  }

  // The copy keeps all targets, so the second read applies the same root checks to the claimed
  // path.
  StemGroup claimed = group;
  claimed.sidecar_path = claim_path;
  const SidecarRead again = read_sidecar_safely(claimed, steps);
  if (again.kind == SidecarRead::Kind::Missing) return "Sidecar disappeared while it was being removed";
  // A rename leaves modification time and length alone, so the stamps stay comparable. The bytes
  // are compared as well, since an edit could keep both.
  const bool unchanged = again.kind == SidecarRead::Kind::Read && again.snapshot.stamp == snapshot.stamp &&
                         again.snapshot.bytes == snapshot.bytes;
  if (!unchanged) {
    std::optional<std::string> bytes;
    // Restores what the file holds now, not the imported snapshot, so a later edit survives.
    // Without a successful second read only the hard link can bring the name back.
    if (again.kind == SidecarRead::Kind::Read) bytes = again.snapshot.bytes;
    try {
      restore_claimed_sidecar(root, claim_path, sidecar, bytes, steps);
    } catch (const std::exception& e) {
      // Names the claim path because the changed content may exist only there.
      return fmt::format("Sidecar changed after import and was preserved at {}; restoring its original name failed: {}",
                         from_utf8_lossy(claim_path.native()), e.what());
    }
    if (again.kind == SidecarRead::Kind::Failed) return again.message;
    return "Sidecar changed after it was imported";
  }

  try {
    remove_claimed_sidecar(root, claim_path, steps);
  } catch (const std::exception& removal) {
    std::string suffix;
    try {
      // The snapshot can serve as the fallback content here, as it was just found equal to the
      // claimed file.
      restore_claimed_sidecar(root, claim_path, sidecar, snapshot.bytes, steps);
    } catch (const std::exception& restore) {
      suffix = restore_failure_suffix(restore);
    }
    return std::string("Could not remove imported sidecar: ") + removal.what() + suffix;
  }
  return std::nullopt;
}

}  // namespace

SidecarResult import_stem_group(const db::LibraryRegistry& registry, const StemGroup& group, bool absorb,
                                std::uint64_t& query_budget, const SidecarStepOptions& options) {
  const platform::DirSteps& steps = *options.steps;
  const SidecarRead read = read_sidecar_safely(group, steps);
  if (read.kind == SidecarRead::Kind::Missing) return make_sidecar_result(group, SidecarStatus::SkippedMissing, 0, 0, std::nullopt);
  if (read.kind == SidecarRead::Kind::Failed) return make_sidecar_result(group, SidecarStatus::FailedRead, 0, 0, read.message);
  // Parsing comes before any database work, so a file that does not parse changes nothing.
  const ParsedTags parsed = parse_tag_text(read.snapshot.bytes);
  if (!parsed.ok()) return make_sidecar_result(group, SidecarStatus::FailedRead, 0, 0, parsed.error);
  const std::uint64_t count = parsed.tags.size();

  // Sums links over all targets, while count is the tags in the file. With 3 tags and two items,
  // one of which already has 1 of them, count is 3 and added is 2 + 3 = 5.
  std::uint64_t added = 0;
  for (const MediaTarget& t : group.targets) {
    db::LibraryHandle library;
    try {
      library = sidecar_library(registry, t.library_id);
    } catch (const core::AppError& e) {
      return make_sidecar_result(group, SidecarStatus::FailedDatabase, count, added, e.display());
    }
    const ApplyOutcome applied =
        apply_sidecar_tags(*library, t.directory_id, t.image_id, parsed.tags, query_budget, options.apply);
    // Added before the error is looked at, because a failed call may already have committed links.
    added += applied.tags_added;
    if (applied.error) return make_sidecar_result(group, SidecarStatus::FailedDatabase, count, added, applied.error->display());
  }
  if (!absorb) return make_sidecar_result(group, SidecarStatus::Imported, count, added, std::nullopt);

  std::optional<std::string> not_removed = absorb_file(group, read.snapshot, steps);
  // The imported tags stay in the catalogue; only the status and its text tell that the removal
  // did not succeed.
  if (not_removed) return make_sidecar_result(group, SidecarStatus::ImportedNotRemoved, count, added, std::move(not_removed));
  return make_sidecar_result(group, SidecarStatus::Absorbed, count, added, std::nullopt);
}

}  // namespace tessara::services::tag_files
