#pragma once
// Which directory databases of a library may hold a file row for a path, so that one file is one
// item however many roads lead to it. A directory's rows normally lie inside its own folder; the
// few that do not (a batch move's files, a path imported into a folder that does not contain it)
// are remembered per library, loaded from the databases at the first look after start. Blocking.
#include <cstdint>
#include <string>
#include <vector>

#include "core/keyed_lock.h"
#include "db/library.h"

namespace tessara::services {

// Holds every other import or move of `path` into the library off until the guard goes: the look
// for a holder and the new row are one step.
core::KeyedLock::Guard claim_library_path(const db::LibraryContext& library, const std::string& path);

// Reads which rows of the library lie outside their directory's folder, once per library and
// process; later calls return at once. Call it before holding a directory database's connection:
// it opens every directory database of the library in turn.
void load_path_holders(const db::LibraryContext& library);

struct PathHolderCandidates {
  std::vector<std::int64_t> others;  // directories other than the asking one, in id order
  bool inside_own = false;           // the asking directory's folder contains the path
};

// The directories whose database may hold `path`: those whose folder contains it, and those known
// to hold it outside their own folder. Read failures give no candidates (nothing known).
PathHolderCandidates path_holder_candidates(const db::LibraryContext& library, std::int64_t directory_id,
                                            const std::string& path);

// Records that directory `directory_id` now holds `path` outside its own folder.
void note_outside_holding(const db::LibraryContext& library, std::int64_t directory_id, const std::string& path);

// Whether `path` lies inside the folder `root` (stored forms; whole components, byte for byte).
bool stored_path_inside(const std::string& path, const std::string& root);

}  // namespace tessara::services
