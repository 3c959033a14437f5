#pragma once
// Why an import failed, as far as trying it again could change the answer: a failure that passes
// by itself (no free descriptor or memory, a busy or locked database, a connection pool that timed
// out) against one that stays (the file unreadable or gone, a damaged database, a removed folder).
#include <utility>

#include "core/app_error.h"

namespace tessara::services {

// A failed read of the file being imported ("Hash error: {}", "Stat error: {}"), with the errno
// behind it (0 when none).
class FileReadError : public core::AppError {
 public:
  FileReadError(core::AppError error, int os_error) : core::AppError(std::move(error)), os_error_(os_error) {}
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

// What trying an import again could change, judged by the error's type, SQLite code and errno
// (DbError, db::PoolError, FileReadError), never by its text: anything else stays.
enum class FailureKind {
  Lasting,  // trying again changes nothing
  Passing,  // may pass by itself: no free descriptor or memory, a pool that timed out
  Busy,     // another holder's lock on a database (SQLite's BUSY or LOCKED): passes, usually soon
};
FailureKind failure_kind(const core::AppError& error);

// True for a failure that may pass by itself (Passing or Busy).
inline bool is_passing_failure(const core::AppError& error) { return failure_kind(error) != FailureKind::Lasting; }

}  // namespace tessara::services
