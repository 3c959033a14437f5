/*
 * Clears a watched directory of its items that are not favourites by moving their files into a
 * dumpster folder and then deleting their rows and thumbnails. Candidates are read in full, each
 * file is moved or counted as failed, and only files that were moved or were already gone have
 * their rows deleted. An image row follows once no file row refers to it. One file's failure does
 * not stop the rest.
 */
#include "services/library/directory_prune.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/app_error.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "services/library/directory_maintenance.h"
#include "services/library/item_locator.h"
#include "services/library/watched_paths.h"
#include "services/media/thumbnails.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;

// True when stat succeeds, which follows symbolic links; it does not say that the file can be
// opened. A dangling link counts as absent.
bool readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// True for an empty string as well. The unsigned char parameter matters because isspace is
// undefined for negative char values.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// One entry per file row, not per image: an image with two files gives two candidates with the
// same image_id. file_hash is empty when the column is NULL.
struct PruneCandidate {
  std::int64_t image_id = 0;
  std::optional<std::string> file_hash;
  std::int64_t file_id = 0;
  std::string original_path;
};

// Expects the columns in the order image id, hash, file id, path. A row with an unexpected column
// type is skipped, so its file and rows stay untouched and it appears in neither count of the
// answer.
std::vector<PruneCandidate> read_prune_candidates(db::Statement& st) {
  std::vector<PruneCandidate> out;
  while (st.step()) {
    const auto hash_type = st.column_type(1);
    if (st.column_type(0) != db::ColumnType::Integer || st.column_type(2) != db::ColumnType::Integer ||
        st.column_type(3) != db::ColumnType::Text ||
        (hash_type != db::ColumnType::Text && hash_type != db::ColumnType::Null))
      continue;
    PruneCandidate c{st.get<std::int64_t>(0), std::nullopt, st.get<std::int64_t>(2), st.get<std::string>(3)};
    if (hash_type == db::ColumnType::Text) c.file_hash = st.get<std::string>(1);
    out.push_back(std::move(c));
  }
  return out;
}

// Its results feed only a log line, so a failing count is no reason to stop the prune.
std::int64_t count_or_zero(db::Connection& conn, std::string_view sql) {
  try {
    return conn.query_one<std::int64_t>(sql);
  } catch (const std::exception&) {
    return 0;
  }
}

// Where a file goes: its place below the watched folder, repeated in the dumpster; a file
// outside the folder goes to the dumpster's top under its own name.
fs::path destination_for(const fs::path& original, const fs::path& folder, const fs::path& dumpster) {
  // With folder /w and dumpster /w/dumpster, /w/a/b.jpg goes to /w/dumpster/a/b.jpg, while
  // /x/c.jpg goes to /w/dumpster/c.jpg.
  if (path_within(original, folder)) return dumpster / original.lexically_relative(folder);
  return dumpster / original.filename();
}

}  // namespace

std::optional<fs::path> resolve_client_dumpster(const db::LibraryRegistry& registry,
                                                const std::optional<std::string>& dumpster_path,
                                                bool caller_is_local, const VisibleDirectoryFilter& visible) {
  // No value tells the caller to use the default dumpster inside the watched folder; blank text
  // counts as not given.
  if (!dumpster_path || blank(*dumpster_path)) return std::nullopt;
  const fs::path given(*dumpster_path);
  if (!given.is_absolute()) throw core::AppError::bad_request("dumpster_path must be an absolute path");
  // "." and ".." parts are folded away before the place is looked up, so the ownership check and
  // the returned path do not depend on how the path was spelled.
  const fs::path written = given.lexically_normal();
  const std::optional<fs::path> place = place_of_path(written);
  // From elsewhere only a place a watched folder the caller may see owns, by the rule that decides
  // whose a named file is; in a hidden folder it answers, whatever lies there, as outside them all.
  if (!caller_is_local && !(place && owned_by_visible_directory(registry, *place, PathUse::Place, visible)))
    throw core::AppError::forbidden("dumpster_path must lie inside a watched directory");
  if (place) return *place;
  // Reached only by a local caller whose path yielded no place. "/d/x/" becomes "/d/x", while "/"
  // has no relative part and is kept.
  fs::path resolved = written;
  if (resolved.has_relative_path() && !resolved.has_filename()) resolved = resolved.parent_path();  // no trailing "/"
  return resolved;
}

core::Json run_directory_prune(const db::LibraryRegistry& registry, const db::LibraryContext& library,
                               std::int64_t directory_id, const std::optional<std::string>& dumpster_path,
                               const PruneOptions& options) {
  const std::string folder_text = require_directory_path(library, directory_id);
  core::log::info(kDirectoriesLogTarget, "[Prune] Directory path: {}", folder_text);
  const fs::path folder(folder_text);
  if (!readable(folder)) throw core::AppError::bad_request("Directory path does not exist");

  const auto client = resolve_client_dumpster(registry, dumpster_path, options.caller_is_local, options.visible);
  // A client's folder gets the library uuid and directory id as subfolders, so equal relative
  // paths from different directories do not meet there.
  const fs::path dumpster =
      client ? *client / library.uuid / std::to_string(directory_id) : folder / "dumpster";

  db::DbPool pool = open_directory_pool(library, directory_id);
  auto conn = pool.get();
  const std::int64_t total = count_or_zero(*conn, "SELECT COUNT(*) FROM images");
  const std::int64_t favourites = count_or_zero(*conn, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
  core::log::info(kDirectoriesLogTarget, "[Prune] DB stats: total_images={}, favorited={}, to_prune={}", total,
                  favourites, total - favourites);
  // Collected before anything moves, and the statement's scope ends here, so no read is still open
  // on this connection when the deletes run.
  std::vector<PruneCandidate> candidates;
  {
    auto st = conn->prepare(
        "SELECT i.id, i.file_hash, f.id, f.original_path FROM images i "
        "JOIN image_files f ON f.image_id = i.id WHERE i.is_favorite = 0");
    candidates = read_prune_candidates(st);
  }

  std::vector<std::int64_t> file_ids;
  std::vector<std::int64_t> image_ids;
  std::unordered_set<std::int64_t> images_seen;
  std::vector<std::string> hashes;
  std::int64_t moved = 0;
  std::int64_t failed = 0;
  // Marks a file's rows for deletion. The set lets an image with several files enter image_ids
  // once, while moved grows with each file.
  auto gather = [&](const PruneCandidate& c) {
    file_ids.push_back(c.file_id);
    if (images_seen.insert(c.image_id).second) image_ids.push_back(c.image_id);
    if (c.file_hash) hashes.push_back(*c.file_hash);
    ++moved;
  };

  for (const PruneCandidate& c : candidates) {
    const fs::path original(c.original_path);
    if (!readable(original)) {
      gather(c);  // already gone: only the catalogue is left to clear
      continue;
    }
    const fs::path target = destination_for(original, folder, dumpster);
    if (target.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      // A folder that already exists sets no error. On a real failure the file stays where it is
      // and keeps its row.
      if (ec) {
        core::log::warn(kDirectoriesLogTarget, "[Prune] Failed to create dumpster dir: {}", ec.message());
        ++failed;
        continue;
      }
    }
    try {
      // gather runs only if the move did not throw, so a file still in its place never loses its
      // row here. options.steps must not be null.
      platform::move_no_replace(*options.steps, original, target);
      gather(c);
    } catch (const std::exception& e) {
      core::log::warn(kDirectoriesLogTarget, "[Prune] Failed to move {}: {}", c.original_path, e.what());
      ++failed;
    }
  }

  // Runs after all moves, and before the image rows, whose deletion depends on how many file rows
  // remain.
  for (std::int64_t id : file_ids) {
    try {
      conn->execute("DELETE FROM image_files WHERE id = ?1", id);
    } catch (const std::exception&) {
      // the row stays; a later verification takes it out
    }
  }
  for (std::int64_t id : image_ids) {
    std::optional<std::int64_t> left;
    try {
      // An image with two files, one moved and one failed, has a count of 1 here and keeps its
      // row. A file row that could not be deleted also holds its image back.
      left = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE image_id = ?1", id);
    } catch (const std::exception&) {
    }
    if (left && *left > 0) continue;  // a file of it could not be moved
    try {
      conn->execute("DELETE FROM images WHERE id = ?1", id);
    } catch (const std::exception&) {
    }
  }
  for (const std::string& hash : hashes) remove_thumbnail(library.root, hash);

  core::Json out = core::Json::object();
  out["directory_id"] = directory_id;
  // A path may hold bytes that are not valid UTF-8, which JSON text must be, hence the lossy
  // conversion.
  out["dumpster_path"] = from_utf8_lossy(dumpster.native());
  out["failed"] = failed;
  // Includes files that were already gone: of 5 candidates with 1 missing and 1 failed move, moved
  // is 4 and failed is 1.
  out["moved"] = moved;
  return out;
}

}  // namespace tessara::services
