#pragma once
// What surrounds a catalogue migration: the check before it, the verification after it, taking a
// copy back out (only what the migration journal says a migration inserted), deleting the source
// databases (only after a completed run that still verifies), and the listing of the watched
// directories with their databases. All blocking; the primary library only.
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/library.h"

namespace tessara::services {

enum class MigrationCheckKind { Full, Selective, Import };

// The check of POST /validate (Full, Selective) and /import/validate (Import).
nlohmann::json validate_migration(const db::LibraryContext& library, MigrationCheckKind kind,
                                  const std::vector<std::int64_t>& requested_ids);

// Counts of library.db and of every directory database, and whether every directory hash, path and
// (hash, tag) link is in library.db.
nlohmann::json verify_migration(const db::LibraryContext& library);

// Removes every journaled image (with its tag and file rows, one transaction each).
// {"message", "removed", "success"}.
nlohmann::json cleanup_migration(const db::LibraryContext& library);

// Deletes every directory database. With databases present it needs a completed run in the journal
// and a passing verification, else AppError::bad_request.
nlohmann::json delete_migration_source(const db::LibraryContext& library);

// {"directories": [...]} of the watched directories in id order; creates no database.
nlohmann::json migration_directory_list(const db::LibraryContext& library);

}  // namespace tessara::services
