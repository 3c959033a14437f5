#include "services/library/import_failure.h"

#include <cerrno>

#include <sqlite3.h>

#include "db/pool.h"
#include "db/sqlite.h"

namespace tessara::services {
namespace {

// The process ran out of descriptors (its own or the system's) or of memory.
bool passing_os_error(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Another holder's lock, or a file SQLite could not open or read for want of a descriptor or
// memory. A CANTOPEN or IOERR for any other errno (missing folder, permissions, a disk fault) stays.
bool passing_sqlite_failure(int code, int os_error) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
      return true;
    case SQLITE_IOERR:
      return code == SQLITE_IOERR_NOMEM || passing_os_error(os_error);
    case SQLITE_CANTOPEN:
      return passing_os_error(os_error);
    default:
      return false;
  }
}

}  // namespace

bool is_passing_failure(const core::AppError& error) {
  if (const auto* db = dynamic_cast<const db::DbError*>(&error))
    return passing_sqlite_failure(db->code(), db->os_error());
  if (const auto* pool = dynamic_cast<const db::PoolError*>(&error))
    return pool->timed_out() || passing_sqlite_failure(pool->open_code(), pool->open_os_error());
  if (const auto* read = dynamic_cast<const FileReadError*>(&error)) return passing_os_error(read->os_error());
  return false;
}

}  // namespace tessara::services
