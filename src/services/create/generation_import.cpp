/*
 * Finishes an import: it checks the folder and the PNG, then holds the import log's write lock
 * while it looks for an earlier import, names the file, writes the sidecar, registers the image
 * and records the row. The files, the directory's database and the log share no transaction, so
 * rolling back the log undoes nothing elsewhere; the failure branches remove newly placed files
 * themselves. The log row is committed last and therefore always names an image that was
 * registered.
 */
#include "services/create/generation_import.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "db/sqlite.h"
#include "platform/safe_open.h"
#include "services/create/destination.h"
#include "services/create/output_png.h"
#include "services/library/importer.h"
#include "services/metadata/generation_graph.h"
#include "services/metadata/generation_sidecar.h"
#include "services/metadata/generation_writer.h"
#include "core/app_state.h"

namespace tessara::services {
namespace {

using core::Json;

// The key includes the directory, so one output can be imported into several directories with a
// row for each.
constexpr const char* kImportsSchema =
    "CREATE TABLE IF NOT EXISTS imports (session_id TEXT NOT NULL, output_id TEXT NOT NULL, directory_id INTEGER NOT "
    "NULL, image_id INTEGER NOT NULL, sha256 TEXT NOT NULL, filename TEXT NOT NULL, metadata TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(session_id,output_id,directory_id));";
constexpr const char* kFindImport =
    "SELECT image_id,sha256,filename FROM imports WHERE session_id=?1 AND output_id=?2 AND directory_id=?3";
constexpr const char* kFileOfImage = "SELECT EXISTS(SELECT 1 FROM image_files WHERE image_id=?1 AND original_path=?2)";
// A null parameter keeps the column's present value: a graph without a seed leaves the seed
// already stored.
constexpr const char* kSetGeneration =
    "UPDATE images SET prompt=COALESCE(?1,prompt),negative_prompt=COALESCE(?2,negative_prompt),model_name=COALESCE(?3,"
    "model_name),sampler=COALESCE(?4,sampler),seed=COALESCE(?5,seed),steps=COALESCE(?6,steps),cfg_scale=COALESCE(?7,"
    "cfg_scale) WHERE id=?8";
// REPLACE matters when a row for the key exists but earlier_import_still_valid refused it; the new
// import takes its place.
constexpr const char* kRecordImport =
    "INSERT OR REPLACE INTO imports (session_id,output_id,directory_id,image_id,sha256,filename,metadata) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

core::AppError io_error(const platform::IoError& e) { return core::app_error_from_io(e.what()); }

// For digest "ab12" the names run brindle-ab12.png, brindle-ab12-1.png, brindle-ab12-2.png.
std::string final_name(const std::string& digest, std::uint32_t n) {
  return n == 0 ? fmt::format("brindle-{}.png", digest) : fmt::format("brindle-{}-{}.png", digest, n);
}

// The SHA-256 of `name` in the folder when it is a regular file, looked at and opened without
// following a link; none for anything else. Throws core::AppError ("IO error: {}").
std::optional<std::string> regular_file_sha256(int dir_fd, const std::string& name) {
  int err = 0;
  auto st = platform::lstat_at(dir_fd, name, err);
  // A missing name throws here too; an empty result means that something other than a regular file
  // has the name.
  if (!st) throw core::app_error_from_io(core::os_error_text(err));
  if (!S_ISREG(st->st_mode)) return std::nullopt;
  try {
    auto file = platform::open_at_no_follow(dir_fd, name, *st);
    // The type is tested again on what was opened, because the name may have changed hands since
    // the lstat.
    if (file.result != platform::NoFollowResult::Opened || !S_ISREG(file.st.st_mode)) return std::nullopt;
    return metadata::file_sha256_hex(file.fd.get());
  } catch (const platform::IoError& e) {
    throw io_error(e);
  }
}

// Removes a newly placed image and its generation sidecar; failures are of no further use.
void remove_placed(int dir_fd, const std::string& name, bool with_sidecar) {
  ::unlinkat(dir_fd, name.c_str(), 0);
  if (!with_sidecar) return;
  const int meta = ::openat(dir_fd, metadata::kSidecarFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (meta < 0) return;
  ::unlinkat(meta, (name + ".json").c_str(), 0);
  ::close(meta);
}

// Resolves the directory again and compares it with the folder the part was created in. An equal
// path is not enough: a folder deleted and recreated has the same path but another inode, and the
// part would land in the old one while the catalogue named the new one.
void check_destination(const db::LibraryContext& library, const GenerationImportInput& input, const OutputPart& part) {
  const std::filesystem::path now = resolve_create_destination(library, input.directory_id);
  struct stat st {};
  const bool same = now == input.destination && ::stat(now.c_str(), &st) == 0 &&
                    st.st_dev == part.dir_stat().st_dev && st.st_ino == part.dir_stat().st_ino;
  if (!same) throw core::AppError::bad_request("Destination changed while saving");
}

// Member order follows the columns of kFindImport, since the lookup fills the struct by position.
struct EarlierImport {
  std::int64_t image_id = 0;
  std::string sha256;
  std::string filename;
};

// The earlier import of this output into this directory, when its file is still registered under
// that image with the content it had.
bool earlier_import_still_valid(const db::LibraryContext& library, const GenerationImportInput& input,
                                const OutputPart& part, const EarlierImport& row) {
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, input.directory_id);
  auto conn = pool.get();
  // The query compares paths as text, so this one is built the same way as the path handed to
  // import_file.
  const std::string path = (input.destination / row.filename).string();
  if (conn->query_one<std::int64_t>(kFileOfImage, row.image_id, path) == 0) return false;
  struct stat st {};
  // Tested before hashing so that a deleted file means "not valid" instead of the error
  // regular_file_sha256 would throw.
  if (::fstatat(part.dir_fd(), row.filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  const auto hash = regular_file_sha256(part.dir_fd(), row.filename);
  // Two comparisons: the file must still have the logged content, and the logged content must be
  // what was downloaded this time.
  return hash && *hash == row.sha256 && row.sha256 == input.digest;
}

}  // namespace

core::OrderedJson generation_import_result_json(const GenerationImportResult& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["library_id"] = r.library_id;
  j["directory_id"] = r.directory_id;
  j["image_id"] = r.image_id;
  j["sha256"] = r.sha256;
  j["filename"] = r.filename;
  j["status"] = r.status;
  return j;
}

GenerationImportResult import_generation_output(const core::AppState& state, const db::LibraryContext& library,
                                                const GenerationImportInput& input, OutputPart part,
                                                const GenerationImportHooks& hooks) {
  ImportTrace* trace = hooks.trace;
  mark_step(trace, "job start");
  if (!db::is_known_library(*state.libraries, library.uuid))
    throw core::AppError::bad_request("Selected library was unmounted while saving");
  check_destination(library, input, part);
  mark_step(trace, "library and destination check");
  // Runs before the log is locked, so a long decode does not hold up other imports into the
  // library.
  const std::optional<Picture> thumbnail = check_generated_png(part.fd(), kThumbnailSize);
  mark_step(trace, "PNG check and decode");

  // A plain connection with SQLite's default rollback journal: the log is small and written once
  // per import, and its write lock is what serialises the imports into one library.
  db::Connection log = db::Connection::open(library.root / kCreateImportLogName);
  // Set before the first statement, so that creating the table and taking the lock both wait for
  // another job instead of failing at once.
  sqlite3_busy_timeout(log.handle(), kCreateImportLogBusyMs);
  log.exec(kImportsSchema);
  // Immediate takes the write lock before the lookup. Of two jobs with the same output, the second
  // waits and then sees the first one's row; with a later lock both could find none.
  db::Transaction tx(log, db::Transaction::Mode::Immediate);
  if (hooks.after_log_locked) hooks.after_log_locked();
  mark_step(trace, "log open and lock");

  GenerationImportResult result{library.uuid, input.directory_id, 0, input.digest, {}, "imported"};
  {
    auto st = log.prepare(kFindImport);
    st.bind_all(input.session_id, input.output_id, input.directory_id);
    if (st.step()) {
      const EarlierImport row{st.get<std::int64_t>(0), st.get<std::string>(1), st.get<std::string>(2)};
      if (earlier_import_still_valid(library, input, part, row)) {
        // The sidecar is written again with this request's provenance, while the log row keeps its
        // earlier metadata.
        metadata::write_generation_metadata(input.destination / row.filename, input.digest, input.provenance);
        result.image_id = row.image_id;
        result.filename = row.filename;
        result.status = "existing";
        return result;  // nothing changed: the transaction rolls back, the part goes
      }
    }
  }

  mark_step(trace, "earlier import lookup");

  // The content-derived name, never replacing a file: an identical file already there is re-used.
  bool created = false;
  std::string name;
  // Ends at the first name that is free or already holds these bytes. If brindle-ab12.png has
  // other content, n=1 tries brindle-ab12-1.png; a link or folder under the name is passed over
  // likewise.
  for (std::uint32_t n = 0;; ++n) {
    name = final_name(input.digest, n);
    try {
      created = part.place_no_replace(name);
    } catch (const platform::IoError& e) {
      throw io_error(e);
    }
    if (created) break;
    const auto hash = regular_file_sha256(part.dir_fd(), name);
    if (hash && *hash == input.digest) break;
  }
  const int dir_fd = part.dir_fd();
  mark_step(trace, "final name");
  const std::filesystem::path image = input.destination / name;

  metadata::PngTextMap text;
  try {
    text = metadata::write_generation_metadata(image, input.digest, input.provenance);
  } catch (...) {
    // Only a file placed by this job is removed; with created false it was in the folder before
    // and must stay.
    if (created) remove_placed(dir_fd, name, false);
    throw;
  }
  mark_step(trace, "generation sidecar");

  ImportOutcome outcome;
  try {
    ImportOptions options;
    // The option points into the local thumbnail, which outlives the call. A picture too large for
    // the thumbnailer's bound has none, and the option stays unset.
    if (thumbnail) options.fitted_thumbnail = &*thumbnail;
    outcome = import_file(state, library, image.string(), input.directory_id, /*fast_import=*/false, options);
  } catch (...) {
    if (created) remove_placed(dir_fd, name, true);
    throw;
  }
  // An Error outcome that still carries an image id goes on as registered; only one without an id
  // takes the files back.
  if (outcome.status == ImportStatus::Error && !outcome.image_id) {
    if (created) remove_placed(dir_fd, name, true);
    throw core::AppError::bad_request(outcome.message.value_or("Could not import output"));
  }
  if (!outcome.image_id) throw core::AppError::internal("Import returned no image identity");
  result.image_id = *outcome.image_id;
  mark_step(trace, "import_file");

  {
    std::optional<std::string_view> graph;
    // graph is a view into text, so text must stay unchanged until the walk below is done.
    if (auto it = text.find("prompt"); it != text.end()) graph = it->second;
    const metadata::GenerationMetadata m = metadata::walk_generation_graph(graph, input.provenance);
    db::DbPool pool = db::directory_db_pool(library.directory_dbs, input.directory_id);
    auto conn = pool.get();
    conn->execute(kSetGeneration, m.prompt, m.negative_prompt, m.model_name, m.sampler, m.seed,
                  m.steps ? std::optional<std::int64_t>(*m.steps) : std::nullopt, m.cfg_scale, result.image_id);
  }
  mark_step(trace, "generation columns");

  // The sidecar is already written, so this key is added to the logged metadata alone.
  if (input.provenance) text["brindle_create_execution"] = core::dump_compact(*input.provenance);
  log.execute(kRecordImport, input.session_id, input.output_id, input.directory_id, result.image_id, input.digest, name,
              core::dump_compact(Json(text)));
  tx.commit();
  mark_step(trace, "log row and commit");

  result.filename = name;
  // "existing" here means the folder already held a file with these bytes, even if the log had no
  // row for it.
  result.status = created ? "imported" : "existing";
  return result;
}

}  // namespace tessara::services
