#pragma once
// Replacing a user's file in place while other programs may write it: work files next to the
// file under names that carry the process id and a nanosecond time, a guard that deletes a work
// file unless it was handed over, verified backups, and a compare-and-swap exchange that proves
// the displaced file was the expected one and puts it back when it was not. A displaced file is
// deleted only after its content hash proves what it is; anything that may be the only copy of
// an image stays under its work name.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/app_error.h"
#include "platform/file_exchange.h"

namespace tessara::services {

// Nanoseconds since 1970-01-01T00:00:00Z, 0 before it.
unsigned __int128 unix_time_nanos();

// "{process id}-{unix_time_nanos}" in decimal: what tells apart the work names of every operation,
// in this process and others.
std::string work_name_stamp();

enum class WorkFile {
  Adjust,    // ".tessara-adjust-{pid}-{ns}.tessara-adjusting": a staged adjusted image
  Backup,    // ".tessara-backup-{pid}-{ns}.tessara-backup": verified copy of the live file
  Capture,   // ".tessara-cas-{pid}-{ns}": the live file displaced by an exchange
  Rollback,  // ".tessara-rollback-{pid}-{ns}": the file displaced while a capture goes back
};

// A fresh work name of that kind in the folder of `file`.
std::filesystem::path work_file_path(const std::filesystem::path& file, WorkFile kind);

// Removes the staged adjusted images (WorkFile::Adjust names, nothing else) that a killed process
// left in `folder` and the folders below it (links followed, each folder once): those named with
// another process id, or with this one's but dated before this process started. A folder for which
// `skip` answers true is not entered. Staged images hold no original, so nothing is lost. Returns
// how many were removed.
std::size_t remove_stale_adjust_work_files(const std::filesystem::path& folder,
                                           const std::function<bool(dev_t, ino_t)>& skip);

// Owns a work file while armed: the file is deleted when the guard goes, failures ignored.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& o) noexcept : path_(std::move(o.path_)), armed_(o.armed_) { o.armed_ = false; }
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  TempFileGuard(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }
  // Hands the file over: it was moved into place, or it must stay.
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// fsync of an existing file. Throws platform::IoError.
void flush_file_to_disk(const std::filesystem::path& path,
                        const platform::FileSteps& steps = platform::real_file_steps());

// Throws 500 "Hash error: {}" when hashing fails, 400 "Image changed since the adjustment
// operation started" when the hash differs.
void ensure_file_hash(const std::filesystem::path& path, const std::string& expected);

// A flushed copy of the live file with its permission bits whose hash is `expected`; the
// guard owns it. Throws AppError ("IO error: {}" or ensure_file_hash's); nothing is left then.
TempFileGuard back_up_file(const std::filesystem::path& live, mode_t mode, const std::string& expected,
                           const platform::FileSteps& steps = platform::real_file_steps());

// The replacement takes the replaced file's name and the former file ends at `backup`.
// Throws 500 "Failed to atomically exchange image: {}".
void exchange_files(const std::filesystem::path& replaced, const std::filesystem::path& replacement,
                    const std::filesystem::path& backup,
                    const platform::FileSteps& steps = platform::real_file_steps());

// After a failed exchange: puts a displaced live file back when the live name is empty.
// Throws 500 "Failed to restore image after partial Windows replacement: {} (preserved at {})".
void recover_partial_exchange(TempFileGuard& capture, const std::filesystem::path& live,
                              const platform::FileSteps& steps = platform::real_file_steps());

// Puts the staged file in place of `live` when the displaced file's hash is `expected`, else
// puts the displaced file back. Throws AppError; on return the staged content is live.
void compare_and_swap_file(TempFileGuard& staged, const std::filesystem::path& live, const std::string& expected,
                           const platform::FileSteps& steps = platform::real_file_steps());

// Exchanges the captured file back to `live`, where content of hash `expected_now` should be,
// and returns the error to report: `cause`, or a more specific one when the restore did not
// complete cleanly.
core::AppError restore_captured_file(TempFileGuard& capture, const std::filesystem::path& live,
                                     const std::string& expected_now, const core::AppError& cause,
                                     const platform::FileSteps& steps = platform::real_file_steps());

}  // namespace tessara::services
