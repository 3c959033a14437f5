#include "services/library/import_failure.h"

#include <cerrno>

#include <sqlite3.h>

#include "db/pool.h"
#include "db/sqlite.h"

namespace tessara::services {
namespace {

// The process ran out of descriptors (its own or the system's) or of memory.
bool passing_os_error(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

FailureKind passing_if(bool passing) { return passing ? FailureKind::Passing : FailureKind::Lasting; }

// Another holder's lock; or a file SQLite could not open or read for want of a descriptor or
// memory. A CANTOPEN or IOERR for any other errno (missing folder, permissions, a disk fault) stays.
FailureKind sqlite_failure_kind(int code, int os_error) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FailureKind::Busy;
    case SQLITE_NOMEM:
      return FailureKind::Passing;
    case SQLITE_IOERR:
      return passing_if(code == SQLITE_IOERR_NOMEM || passing_os_error(os_error));
    case SQLITE_CANTOPEN:
      return passing_if(passing_os_error(os_error));
    default:
      return FailureKind::Lasting;
  }
}

}  // namespace

FailureKind failure_kind(const core::AppError& error) {
  if (const auto* db = dynamic_cast<const db::DbError*>(&error)) return sqlite_failure_kind(db->code(), db->os_error());
  if (const auto* pool = dynamic_cast<const db::PoolError*>(&error))
    return pool->timed_out() ? FailureKind::Passing : sqlite_failure_kind(pool->open_code(), pool->open_os_error());
  if (const auto* read = dynamic_cast<const FileReadError*>(&error))
    return passing_if(passing_os_error(read->os_error()));
  return FailureKind::Lasting;
}

}  // namespace tessara::services
