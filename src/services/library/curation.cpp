#include "services/library/curation.h"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "platform/no_replace_move.h"
#include "core/app_state.h"
#include "services/library/dumpster_path.h"
#include "services/library/item_locator.h"
#include "services/library/watch_directories.h"
#include "services/media/file_identity.h"

namespace tessara::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCurationTarget = "tessara_lib::services::library::curation";

struct PlannedMove {
  std::int64_t row_id = 0;
  fs::path from;
  fs::path to;
  std::string discarded_at;  // a restore's row only: written back when the restore fails
  bool in_place = false;     // a restore's row whose file already lies at its original place
  std::optional<std::int64_t> size;  // a restore's row only: the item's catalogued size and hash
  std::string hash;
};

std::function<void(std::string_view)>& rows_written_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

bool curation_name_taken(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::symlink_status(p, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

bool curation_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Whether the file at `path` is the item's own: its size and content hash are the catalogue's.
// Another file may have taken the name since (a new download, a copy): the row is never bound to it.
bool is_catalogued_file(const fs::path& path, const std::optional<std::int64_t>& size, const std::string& hash) {
  if (!curation_regular_file(path)) return false;
  std::error_code ec;
  const auto actual = fs::file_size(path, ec);
  if (ec || (size && static_cast<std::uintmax_t>(*size) != actual)) return false;
  return file_hash_matches(path, hash);
}

// Undo of the moves already made, last first; a file whose way back fails stays where it is.
void move_back(const std::vector<PlannedMove>& moves, std::size_t done) {
  while (done > 0) {
    --done;
    try {
      move_media_file(moves[done].to, moves[done].from);
    } catch (const std::exception&) {
    }
  }
}

// Moves every planned file; on a failure the earlier ones go back and the failure is thrown.
void move_all(const std::vector<PlannedMove>& moves) {
  for (std::size_t i = 0; i < moves.size(); ++i) {
    try {
      move_media_file(moves[i].from, moves[i].to);
    } catch (...) {
      move_back(moves, i);
      throw;
    }
  }
}

// The names that discards and restores of this process are moving files from or to right now.
struct MovingNames {
  std::mutex mu;
  std::multiset<std::string, std::less<>> names;
};

MovingNames& moving_names() {
  static MovingNames m;
  return m;
}

// Lists both names of every planned move for as long as it lives.
class MovingHold {
 public:
  explicit MovingHold(const std::vector<PlannedMove>& moves) {
    for (const auto& m : moves) {
      held_.push_back(m.from.string());
      held_.push_back(m.to.string());
    }
    auto& all = moving_names();
    std::lock_guard lock(all.mu);
    for (const auto& name : held_) all.names.insert(name);
  }
  ~MovingHold() {
    auto& all = moving_names();
    std::lock_guard lock(all.mu);
    for (const auto& name : held_) all.names.erase(all.names.find(name));
  }
  MovingHold(const MovingHold&) = delete;
  MovingHold& operator=(const MovingHold&) = delete;

 private:
  std::vector<std::string> held_;
};

// The rows name the files' new places before the files move: the watcher, seeing a file leave its
// old name, then finds no row under that name and leaves the item alone (written after the move, a
// quick watcher removed the item). Both names are listed as moving from before the rows are written
// until the files have moved, for the watcher's events that arrive late (curation_moving). A failed
// move writes the rows back; a process that dies between the two is settled at the next start
// (settle_interrupted_curation).
template <class WriteRows>
void rows_then_moves(std::string_view operation, const std::vector<PlannedMove>& moves, WriteRows write_rows) {
  const MovingHold hold(moves);
  write_rows(true);
  if (const auto& hook = rows_written_hook()) hook(operation);
  try {
    move_all(moves);
  } catch (...) {
    try {
      write_rows(false);
    } catch (const std::exception&) {
    }
    throw;
  }
}

// `path` below `folder`, compared by whole components: the rest, or nothing.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (*p == "..") return std::nullopt;  // would leave the dumpster
    rest /= *p;
  }
  if (rest.empty() || !rest.has_filename()) return std::nullopt;
  return rest;
}

// The part of a file's path that the dumpster mirrors: below the watched folder, else its name.
fs::path dumpster_relative_part(const fs::path& original, const fs::path& watched) {
  if (auto rest = relative_below(original, watched)) return *rest;
  if (!original.has_filename()) throw core::AppError::bad_request("Invalid source path");
  return original.filename();
}

}  // namespace

bool curation_moving(std::string_view path) {
  auto& all = moving_names();
  std::lock_guard lock(all.mu);
  return all.names.find(path) != all.names.end();
}

void move_media_file(const fs::path& source, const fs::path& destination) {
  if (curation_name_taken(destination))
    throw core::AppError::bad_request("Refusing to overwrite existing file: " + destination.string());
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throw core::AppError::internal("Failed to create dumpster directory: " + core::os_error_text(ec.value()));
  }
  try {
    platform::move_exact_no_replace(source, destination);
  } catch (const platform::MoveError& e) {
    switch (e.step()) {
      case platform::MoveError::Step::DestinationTaken:
        throw core::AppError::bad_request("Refusing to overwrite existing file: " + destination.string());
      case platform::MoveError::Step::Copy:
        throw core::AppError::internal(std::string("Failed to copy media to dumpster: ") + e.what());
      case platform::MoveError::Step::RemoveSource: {
        std::error_code ec;
        fs::remove(destination, ec);
        throw core::AppError::internal(std::string("Failed to remove original media: ") + e.what());
      }
    }
    throw;
  }
}

std::int64_t run_curation_discard(const core::AppState& state, std::int64_t image_id, std::int64_t directory_id,
                                  const std::optional<std::string>& library_id,
                                  const std::optional<std::string>& dumpster_path, bool loopback_caller,
                                  const DirectoryVisible& visible, const VisibleDirectoryFilter& dumpster_visible) {
  const auto given_root = resolve_dumpster_root(state, dumpster_path, loopback_caller, dumpster_visible);
  const db::LibraryHandle library = select_library(*state.libraries, library_id);
  if (!admits(visible, *library, directory_id)) throw core::AppError::not_found("Watch directory not found");

  std::optional<std::string> watched;
  {
    auto lib_conn = library->pool.get();
    try {
      watched = lib_conn->query_optional<std::string>("SELECT path FROM watch_directories WHERE id = ?1",
                                                      directory_id);
    } catch (const core::AppError&) {
    }
  }
  if (!watched) throw core::AppError::not_found("Watch directory not found");

  db::DbPool pool = existing_directory_pool(*library, directory_id);
  auto conn = pool.get();
  std::vector<PlannedMove> moves;
  {
    auto st = conn->prepare(
        "SELECT id, original_path FROM image_files WHERE image_id = ?1 AND curation_discarded_at IS NULL");
    st.bind(1, image_id);
    while (st.step()) moves.push_back({st.get<std::int64_t>(0), fs::path(st.get<std::string>(1)), {}, {}});
  }
  if (moves.empty()) throw core::AppError::not_found("Image file not found or already discarded");

  const fs::path base = given_root ? *given_root / library->uuid / std::to_string(directory_id)
                                   : fs::path(*watched) / kDefaultDumpsterFolder;
  for (auto& m : moves) {
    m.to = base / dumpster_relative_part(m.from, fs::path(*watched));
    if (curation_name_taken(m.to)) throw core::AppError::bad_request("Refusing to overwrite existing file: " + m.to.string());
  }

  auto write_rows = [&](bool discarded) {
    db::Transaction tx(*conn, db::Transaction::Mode::Deferred);
    for (const auto& m : moves) {
      if (discarded)
        conn->execute(
            "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, "
            "curation_discarded_at = datetime('now') WHERE id = ?3",
            m.to.string(), m.from.string(), m.row_id);
      else
        conn->execute(
            "UPDATE image_files SET original_path = ?1, curation_original_path = NULL, "
            "curation_discarded_at = NULL WHERE id = ?2",
            m.from.string(), m.row_id);
    }
    tx.commit();
  };
  rows_then_moves("discard", moves, write_rows);
  return static_cast<std::int64_t>(moves.size());
}

std::int64_t run_curation_restore(const core::AppState& state, std::int64_t image_id, std::int64_t directory_id,
                                  const std::optional<std::string>& library_id) {
  const db::LibraryHandle library = select_library(*state.libraries, library_id);
  db::DbPool pool = existing_directory_pool(*library, directory_id);
  auto conn = pool.get();
  // Planned as moves from the dumpster (`from`) back to the original place (`to`).
  std::vector<PlannedMove> moves;
  {
    auto st = conn->prepare(
        "SELECT f.id, f.original_path, f.curation_original_path, f.curation_discarded_at, i.file_size, i.file_hash "
        "FROM image_files f JOIN images i ON i.id = f.image_id "
        "WHERE f.image_id = ?1 AND f.curation_discarded_at IS NOT NULL");
    st.bind(1, image_id);
    while (st.step())
      moves.push_back({st.get<std::int64_t>(0), fs::path(st.get<std::string>(1)), fs::path(st.get<std::string>(2)),
                       st.get<std::string>(3), false, st.get<std::optional<std::int64_t>>(4),
                       st.get<std::string>(5)});
  }
  if (moves.empty()) throw core::AppError::not_found("Discarded image file not found");
  std::vector<PlannedMove> file_moves;
  for (auto& m : moves) {
    // A discard that stopped after writing its rows left the file where it was: only the row goes back.
    if (!curation_name_taken(m.from) && is_catalogued_file(m.to, m.size, m.hash)) {
      m.in_place = true;
      continue;
    }
    if (curation_name_taken(m.to))
      throw core::AppError::bad_request("Cannot restore because the original path already exists: " + m.to.string());
    file_moves.push_back(m);
  }

  // While its file moves, a restored row keeps the dumpster path in curation_original_path: a
  // process that dies before the move is done leaves the start-up pass the way back.
  auto write_rows = [&](bool restored) {
    db::Transaction tx(*conn, db::Transaction::Mode::Deferred);
    for (const auto& m : moves) {
      if (restored)
        conn->execute(
            "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, curation_discarded_at = NULL "
            "WHERE id = ?3",
            m.to.string(), m.in_place ? std::nullopt : std::optional<std::string>(m.from.string()), m.row_id);
      else
        conn->execute(
            "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, curation_discarded_at = ?3 "
            "WHERE id = ?4",
            m.from.string(), m.to.string(), m.discarded_at, m.row_id);
    }
    tx.commit();
  };
  rows_then_moves("restore", file_moves, write_rows);
  if (!file_moves.empty()) {
    try {
      db::Transaction tx(*conn, db::Transaction::Mode::Deferred);
      for (const auto& m : file_moves)
        conn->execute("UPDATE image_files SET curation_original_path = NULL WHERE id = ?1", m.row_id);
      tx.commit();
    } catch (const std::exception& e) {
      // The files and rows agree already; the next start clears what is left.
      core::log::warn(kCurationTarget, "[Curation] Restored rows of image {} keep their dumpster paths: {}", image_id,
                      e.what());
    }
  }
  return static_cast<std::int64_t>(moves.size());
}

namespace {

// One directory's rows of discards and restores that stopped between their rows and their files.
std::size_t settle_directory_curation(const db::LibraryContext& library, std::int64_t directory_id) {
  struct Row {
    std::int64_t id = 0;
    fs::path path;                  // original_path
    std::optional<std::string> other;  // curation_original_path
    bool discarded = false;
    std::optional<std::int64_t> size;  // the item's catalogued size and hash
    std::string hash;
  };
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  auto conn = pool.get();
  std::vector<Row> rows;
  {
    auto st = conn->prepare(
        "SELECT f.id, f.original_path, f.curation_original_path, f.curation_discarded_at IS NOT NULL, i.file_size, "
        "i.file_hash FROM image_files f JOIN images i ON i.id = f.image_id "
        "WHERE f.curation_discarded_at IS NOT NULL OR f.curation_original_path IS NOT NULL");
    while (st.step())
      rows.push_back({st.get<std::int64_t>(0), fs::path(st.get<std::string>(1)),
                      st.get<std::optional<std::string>>(2), st.get<std::int64_t>(3) != 0,
                      st.get<std::optional<std::int64_t>>(4), st.get<std::string>(5)});
  }
  std::size_t settled = 0;
  for (const Row& row : rows) {
    if (!row.other) continue;
    const fs::path other(*row.other);
    if (row.discarded) {
      // Discarded: the file belongs in the dumpster (original_path); still at its old place, the
      // discard never moved it. Any other file there leaves the row discarded as it is.
      if (curation_name_taken(row.path) || !is_catalogued_file(other, row.size, row.hash)) continue;
      const auto changed = conn->execute(
          "UPDATE image_files SET original_path = ?1, curation_original_path = NULL, curation_discarded_at = NULL "
          "WHERE id = ?2 AND NOT EXISTS (SELECT 1 FROM image_files WHERE original_path = ?1)",
          other.string(), row.id);
      if (changed == 0) continue;
      core::log::info(kCurationTarget, "[Curation] {} was not moved to the dumpster before the program stopped; it stays in place",
                      other.string());
    } else if (is_catalogued_file(row.path, row.size, row.hash)) {
      // A restore that moved its file and stopped before its last write.
      conn->execute("UPDATE image_files SET curation_original_path = NULL WHERE id = ?1", row.id);
    } else if (curation_name_taken(other)) {
      // A restore that stopped before moving its file: the item stays discarded.
      conn->execute(
          "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, "
          "curation_discarded_at = datetime('now') WHERE id = ?3",
          other.string(), row.path.string(), row.id);
      core::log::info(kCurationTarget, "[Curation] {} was not restored before the program stopped; it stays discarded",
                      other.string());
    } else {
      continue;  // neither place holds the file (its drive may be away): left as it is
    }
    ++settled;
  }
  return settled;
}

}  // namespace

std::size_t settle_interrupted_curation(const db::LibraryContext& library) {
  std::vector<std::int64_t> ids;
  {
    auto conn = library.pool.get();
    auto st = conn->prepare("SELECT id FROM watch_directories");
    while (st.step()) ids.push_back(st.get<std::int64_t>(0));
  }
  std::size_t settled = 0;
  for (const std::int64_t id : ids) {
    if (!db::directory_db_exists(library.directory_dbs.directories(), id)) continue;
    try {
      settled += settle_directory_curation(library, id);
    } catch (const std::exception& e) {
      core::log::warn(kCurationTarget, "[Curation] Discards of directory #{} were not checked: {}", id, e.what());
    }
  }
  return settled;
}

namespace testing {
void set_curation_rows_written_hook(std::function<void(std::string_view operation)> hook) {
  rows_written_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace tessara::services
