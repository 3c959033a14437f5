/*
 * Adds folders to a library's watched set and queues scans of them. An add resolves the folder to
 * its canonical path, then holds one process-wide lock while it checks for duplicates and overlaps
 * and writes the row, the directory's own database and the first scan; the running watcher is told
 * only after that. A later scan on demand starts from the stored row instead and shares the
 * payload builder with the first scan, so both describe a directory in the same way.
 */
#include "services/library/watch_directories.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/runtime.h"
#include "core/time.h"
#include "db/schema.h"
#include "core/app_state.h"
#include "services/desktop/asset_scope.h"
#include "services/library/watched_paths.h"
#include "services/media/media_kinds.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"
#include "services/metadata/text_decode.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDirectoryOverlapText = "Directory overlaps a watched directory";

// Values are bound by position and `enabled` is the literal 1, so ?3 is already `recursive`. In
// the child form below, parent_path takes ?9 and moves created_at to ?10; the argument lists in
// create_directory_database must follow the same order.
constexpr std::string_view kInsertDirectory =
    "INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, auto_age_detect, show_images, "
    "show_videos, show_music, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertChildDirectory =
    "INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, auto_age_detect, show_images, "
    "show_videos, show_music, parent_path, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Metadata of the path, links followed.
bool stat_path(const std::string& path, struct stat& out) { return ::stat(path.c_str(), &out) == 0; }

// The given name, else the canonical path's last component when it is valid UTF-8, else "Unknown".
std::string display_name(const std::optional<std::string>& given, const fs::path& canonical) {
  // Taken as sent, even when empty; only an absent name falls through to the path.
  if (given) return *given;
  auto last = path_file_name(canonical.native());
  if (last && is_valid_utf8(*last)) return std::string(*last);
  return "Unknown";
}

// Whether any open library already watches the folder; a library that cannot be asked is passed over.
bool watched_by_any_library(const db::LibraryRegistry& registry, const std::string& path_text) {
  // The comparison is exact text, so the argument must be in stored form. A folder inside a
  // watched one does not match here; that case belongs to the overlap check.
  for (const auto& library : db::all_libraries(registry)) {
    try {
      auto conn = library->pool.get();
      auto count = conn->query_optional<std::int64_t>("SELECT COUNT(*) FROM watch_directories WHERE path = ?1",
                                                      path_text);
      if (count && *count > 0) return true;
    } catch (const core::AppError&) {
      continue;
    }
  }
  return false;
}

}  // namespace

// Collects the overlaps first and asks about visibility afterwards. With /data/media watched
// recursively, the candidate /data/media/cats overlaps; with it watched flat, it does not. The
// candidate /data overlaps /data/media only if the candidate itself is recursive, whatever the
// flag of the watched one.
std::optional<DirectoryOverlap> overlapping_watched_directory(const db::LibraryContext& library,
                                                              const std::string& path_text, bool recursive,
                                                              std::optional<std::int64_t> except,
                                                              const DirectoryVisible& visible) {
  const fs::path candidate(path_text);
  std::vector<std::pair<std::int64_t, std::string>> overlapping;
  {
    auto conn = library.pool.get();
    auto st = conn->prepare("SELECT path, recursive, id FROM watch_directories ORDER BY id");
    while (st.step()) {
      // A path that is not text cannot be compared, so the row is skipped.
      if (st.column_type(0) != db::ColumnType::Text) continue;
      const std::int64_t id = st.get<std::int64_t>(2);
      if (except && id == *except) continue;
      const std::string watched = st.get<std::string>(0);
      const bool watched_recursive = st.column_type(1) == db::ColumnType::Integer && st.get<std::int64_t>(1) != 0;
      // The outer folder of the two takes the inner one's files only when it is watched recursively.
      if ((watched_recursive && path_within(candidate, fs::path(watched))) ||
          (recursive && path_within(fs::path(watched), candidate)))
        overlapping.emplace_back(id, watched);
    }
  }
  // Asked once the connection is back: the check may read library.db itself.
  if (overlapping.empty()) return std::nullopt;
  // A hidden directory does not end the search: if ids 3 and 7 overlap and only 7 is visible, 7 is
  // the one named.
  for (auto& [id, watched] : overlapping)
    if (admits(visible, library, id)) return DirectoryOverlap{std::move(watched)};
  // Overlaps exist but all are hidden. The result is present with no path inside, which differs
  // from nullopt: the caller must still refuse the folder.
  return DirectoryOverlap{};
}

core::AppError directory_overlap_error(const DirectoryOverlap& overlap) {
  if (!overlap.path) return core::AppError::bad_request(std::string(kDirectoryOverlapText));
  return core::AppError::bad_request(fmt::format("{}: {}", kDirectoryOverlapText, *overlap.path));
}

// The function-local static gives the whole process one mutex. The caller has to keep the returned
// lock in a variable, since a discarded one unlocks at once, and must not call this again on the
// same thread while holding it.
std::unique_lock<std::mutex> lock_watched_folder_changes() {
  static std::mutex changes;
  return std::unique_lock(changes);
}

namespace {

// Checks and creation, in their order; the answer object.
core::Json add_watch_directory_blocking(core::AppState& state, const WatchDirectoryFields& fields,
                                        const DirectoryVisible& visible) {
  if (!fields.show_images && !fields.show_videos && !fields.show_music)
    throw core::AppError::bad_request("Select at least one media type for this directory");

  std::error_code ec;
  // Resolves links and ".." so that different spellings of one folder end up as the same text, and
  // fails when nothing is there. The error_code form lets the failure be answered with the message
  // below instead of a filesystem exception.
  const fs::path canonical = fs::canonical(fields.path, ec);
  // A NUL byte would cut the path short at the system call.
  if (ec || fields.path.empty() || fields.path.find('\0') != std::string::npos)
    throw core::AppError::bad_request("Path does not exist: " + fields.path);
  // canonical also succeeds for a plain file, so the type needs its own check.
  struct stat st {};
  if (!stat_path(canonical.native(), st) || !S_ISDIR(st.st_mode))
    throw core::AppError::bad_request("Path is not a directory: " + fields.path);
  // The duplicate check, the overlap check, the row and the watcher all get this one text, so they
  // agree on what the folder is called.
  const std::string path_text = stored_path_text(canonical);

  const db::LibraryHandle library = select_library(*state.libraries, fields.library_id);
  const std::string name = display_name(fields.name, canonical);

  // Taken before the first check and kept until the row is written. Otherwise two requests, for
  // /data/a and /data/a/b, could both find nothing and both be inserted.
  std::unique_lock changing = lock_watched_folder_changes();
  if (watched_by_any_library(*state.libraries, path_text)) throw core::AppError::bad_request("Directory already added");
  // Unlike the exact match above, which covers all open libraries, this looks only at the chosen
  // one.
  if (auto overlap = overlapping_watched_directory(*library, path_text, fields.recursive, std::nullopt, visible))
    throw directory_overlap_error(*overlap);

  const std::int64_t id = create_directory_database(library, state, path_text, name, fields);
  // The row is in place, so the next add will see it; the steps below do not need the lock. A
  // throw before this point releases it through the destructor.
  changing.unlock();

  // Before the start-up worker has published the watcher, its start routine watches every
  // enabled directory, this one included.
  if (auto* watcher = state.directory_watcher.get())
    watch_directory(**watcher, id, path_text, fields.recursive, library);
  allow_asset_directory(state, path_text);

  core::Json answer = core::Json::object();
  answer["id"] = id;
  answer["message"] = kDirectoryAddedMessage;
  answer["name"] = name;
  answer["path"] = path_text;
  return answer;
}

}  // namespace

db::LibraryHandle select_library(const db::LibraryRegistry& registry, const std::optional<std::string>& library_id) {
  if (!library_id || *library_id == db::kPrimaryLibraryId) return registry.primary();
  return db::require_library(registry, *library_id);
}

std::string stored_path_text(const fs::path& canonical) { return from_utf8_lossy(canonical.native()); }

// Every scan built here asks for fast import, unlike an upload's import. queue_directory_scan adds
// `clean_deleted` on top; the first scan leaves that key out.
core::Json directory_scan_payload(std::int64_t directory_id, std::string_view directory_path,
                                  std::string_view library_uuid, bool recursive) {
  core::Json payload = core::Json::object();
  payload["directory_id"] = directory_id;
  payload["directory_path"] = directory_path;
  payload["fast_import"] = true;
  payload["library_id"] = library_uuid;
  payload["recursive"] = recursive;
  return payload;
}

boost::asio::awaitable<core::Json> add_watch_directory(std::shared_ptr<core::AppState> state,
                                                       WatchDirectoryFields fields, DirectoryVisible visible) {
  // The job owns all it uses: the shared pointer keeps the state alive while it runs, and the
  // fields and the filter are moved in rather than referenced.
  auto job = [state, fields = std::move(fields), visible = std::move(visible)] {
    return add_watch_directory_blocking(*state, fields, visible);
  };
  co_return co_await core::run_blocking(std::move(job));
}

std::int64_t create_directory_database(const db::LibraryHandle& library, const core::AppState& state,
                                       const std::string& path_text, const std::string& name,
                                       const WatchDirectoryFields& flags,
                                       const std::optional<std::string>& parent_path) {
  std::int64_t id = 0;
  {
    // The inner block gives the library connection back before the directory's database is opened,
    // so it is not held through schema and migrations.
    auto conn = library->pool.get();
    if (parent_path)
      conn->execute(kInsertChildDirectory, path_text, name, flags.recursive, flags.auto_tag, flags.auto_age_detect,
                    flags.show_images, flags.show_videos, flags.show_music, *parent_path, core::rfc3339_now());
    else
      conn->execute(kInsertDirectory, path_text, name, flags.recursive, flags.auto_tag, flags.auto_age_detect,
                    flags.show_images, flags.show_videos, flags.show_music, core::rfc3339_now());
    // The last row id belongs to the connection, so it must be read from the one that inserted,
    // before it returns to the pool.
    id = conn->last_insert_rowid();
  }

  {
    // The database is found by the new row's id, which is why the row has to come first.
    db::DbPool pool = db::directory_db_pool(library->directory_dbs, id);
    auto conn = pool.get();
    conn->exec(db::directory_schema_sql());
    db::run_migrations(*conn, db::directory_migrations());
  }

  // Queued last, so that a worker picking the task up at once finds the row and the migrated
  // database already there.
  enqueue_task(state, kTaskScanDirectory, directory_scan_payload(id, path_text, library->uuid, flags.recursive),
               kDirectoryScanPriority, std::nullopt);
  return id;
}

std::optional<std::int64_t> queue_directory_scan(const core::AppState& state, const db::LibraryContext& library,
                                                 std::int64_t directory_id, bool clean_deleted) {
  std::string path;
  bool recursive = true;
  {
    // The connection is taken outside the try, so a pool failure keeps its own error. An AppError
    // raised inside, whether from a missing row or from reading it, comes out as "Directory not
    // found".
    auto conn = library.pool.get();
    try {
      auto st = conn->prepare_cached("SELECT path, recursive FROM watch_directories WHERE id = ?1");
      st.bind(1, directory_id);
      if (!st.step()) throw core::AppError::not_found("Directory not found");
      path = st.get<std::string>(0);
      recursive = st.get<bool>(1);
    } catch (const core::AppError&) {
      throw core::AppError::not_found("Directory not found");
    }
  }

  // Only existence matters: a stored path that now names a file still passes.
  struct stat st {};
  if (!stat_path(path, st)) throw core::AppError::bad_request("Directory path does not exist on disk: " + path);

  core::Json payload = directory_scan_payload(directory_id, path, library.uuid, recursive);
  // Set by the caller for each request.
  payload["clean_deleted"] = clean_deleted;
  return enqueue_task(state, kTaskScanDirectory, payload, kDirectoryScanPriority, std::nullopt);
}

}  // namespace tessara::services
