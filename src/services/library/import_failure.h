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

// True for a failure that may pass by itself. Judged by the error's type, SQLite code and errno
// (DbError, db::PoolError, FileReadError), never by its text: anything else stays.
bool is_passing_failure(const core::AppError& error);

}  // namespace tessara::services
