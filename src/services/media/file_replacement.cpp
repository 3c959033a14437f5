/*
 * Swaps a new version of a file into place beside other programs that may write it, and undoes the
 * swap when the displaced content is not what the caller expected. compare_and_swap_file drives
 * it: it hashes the staged file, exchanges it with the live one, then checks what was displaced,
 * handing over to recover_partial_exchange or restore_captured_file when a step fails.
 * TempFileGuard objects carry ownership between these steps, so each disarm has to follow the
 * point where the name stops being ours to delete. A separate folder walk clears staged images
 * left by earlier processes.
 */
#include "services/media/file_replacement.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "services/media/file_identity.h"

namespace tessara::services {
namespace {

constexpr const char* kImageChanged = "Image changed since the adjustment operation started";

// Decimal text of a 128-bit value, for which std::to_string has no overload. Digits come out
// lowest first and are put in front: 305 gives "5", "05", "305". Zero needs its own case, as the
// loop would leave the text empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

// This prefix and suffix must match the Adjust name built in work_file_path; if one changes alone,
// stale staged images are no longer recognised.
constexpr std::string_view kAdjustPrefix = ".tessara-adjust-";
constexpr std::string_view kAdjustSuffix = ".tessara-adjusting";
// Fixed during static initialisation, so it can separate this process's own work names from those
// of an earlier process that had the same id.
const unsigned __int128 kStartedNanos = unix_time_nanos();

// "{pid}-{ns}" of an adjustment work name, when the name is exactly one.
std::optional<std::pair<long long, unsigned __int128>> adjust_work_stamp(std::string_view name) {
  // The two cannot overlap in a name, since the prefix ends in '-' where the suffix goes on with
  // "ing"; cutting both off therefore stays within the name.
  if (!name.starts_with(kAdjustPrefix) || !name.ends_with(kAdjustSuffix)) return std::nullopt;
  name.remove_prefix(kAdjustPrefix.size());
  name.remove_suffix(kAdjustSuffix.size());
  const std::size_t dash = name.find('-');
  // Both numbers must be present, and the first may have at most 18 digits, which fits a signed
  // 64-bit value. "812-1700" has its dash at 3 and passes; "812", "-1700" and "812-" are refused.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size() || dash > 18 || name.size() - dash > 40)
    return std::nullopt;
  long long pid = 0;
  unsigned __int128 ns = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == dash) continue;
    const char c = name[i];
    // Also refuses a second dash, because the loop skips just the first one.
    if (c < '0' || c > '9') return std::nullopt;
    if (i < dash)
      pid = pid * 10 + (c - '0');
    else
      ns = ns * 10 + static_cast<unsigned>(c - '0');
  }
  return std::make_pair(pid, ns);
}

// Looks at the entry itself, not at a link's target. A missing entry gives not_found, while a
// failed lookup gives another type, so callers don't mistake an unreadable name for a free one.
std::filesystem::file_type type_of(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type();
}

}  // namespace

unsigned __int128 unix_time_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 would otherwise wrap to a huge unsigned number.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string work_name_stamp() {
  return fmt::format("{}-{}", static_cast<long long>(::getpid()), u128_text(unix_time_nanos()));
}

// Keeps the work file in the folder of the file it serves, so that moving one over the other stays
// a rename within a folder. For /photos/a.jpg, process 812 and time 1700, Capture gives
// /photos/.tessara-cas-812-1700.
std::filesystem::path work_file_path(const std::filesystem::path& file, WorkFile kind) {
  const std::string stamp = work_name_stamp();
  std::string name;
  switch (kind) {
    case WorkFile::Adjust: name = fmt::format(".tessara-adjust-{}.tessara-adjusting", stamp); break;
    case WorkFile::Backup: name = fmt::format(".tessara-backup-{}.tessara-backup", stamp); break;
    case WorkFile::Capture: name = fmt::format(".tessara-cas-{}", stamp); break;
    case WorkFile::Rollback: name = fmt::format(".tessara-rollback-{}", stamp); break;
  }
  return file.parent_path() / name;
}

std::size_t remove_stale_adjust_work_files(const std::filesystem::path& folder,
                                           const std::function<bool(dev_t, ino_t)>& skip) {
  const long long own_pid = static_cast<long long>(::getpid());
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<std::filesystem::path> pending{folder};
  std::size_t removed = 0;
  while (!pending.empty()) {
    // Moved out before pop_back, and needed as a separate object because the loop below pushes
    // onto the same vector.
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Folders are told apart by device and inode, not by path, so a link back to a parent ends
    // here instead of looping forever.
    if (skip(st.st_dev, st.st_ino) || !entered.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    // An error while listing ends this folder alone; the walk goes on with those still pending.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& p = it->path();
      std::error_code tec;
      if (it->is_directory(tec)) {
        // Follows links to folders too; the checks for skip and for repeats happen when the entry
        // is taken off the list.
        pending.push_back(p);
        continue;
      }
      const auto stamp = adjust_work_stamp(p.filename().native());
      // A name with our own process id and a time at or after the start may belong to a running
      // adjustment, so it stays.
      if (!stamp || (stamp->first == own_pid && stamp->second >= kStartedNanos)) continue;
      // A link or special file that happens to bear such a name is left alone, and a failed unlink
      // is simply not counted.
      if (type_of(p) == std::filesystem::file_type::regular && ::unlink(p.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

TempFileGuard::~TempFileGuard() {
  if (!armed_) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // a work file that cannot go simply stays
}

void flush_file_to_disk(const std::filesystem::path& path, const platform::FileSteps& steps) { steps.flush(path); }

void ensure_file_hash(const std::filesystem::path& path, const std::string& expected) {
  std::string actual;
  try {
    actual = compute_file_hash(path);
  } catch (const platform::IoError& e) {
    throw hash_error(e);
  }
  // A hash that could not be computed has already left as an internal error, so this answer means
  // the content was read and differs.
  if (actual != expected) throw core::AppError::bad_request(kImageChanged);
}

// The guard exists before the first byte is copied, so a failure at any step deletes the partial
// copy. The flush comes after the mode is set, and the hash is taken from the copy rather than the
// live file, which also catches a write that landed during copying.
TempFileGuard back_up_file(const std::filesystem::path& live, mode_t mode, const std::string& expected,
                           const platform::FileSteps& steps) {
  TempFileGuard backup(work_file_path(live, WorkFile::Backup));
  try {
    steps.copy_contents(live, backup.path());
    steps.set_mode(backup.path(), mode);
    flush_file_to_disk(backup.path(), steps);
  } catch (const platform::IoError& e) {
    throw app_error_from_io(e);
  }
  ensure_file_hash(backup.path(), expected);
  return backup;
}

void exchange_files(const std::filesystem::path& replaced, const std::filesystem::path& replacement,
                    const std::filesystem::path& backup, const platform::FileSteps& steps) {
  try {
    platform::exchange_into_place(steps, replaced, replacement, backup);
  } catch (const platform::IoError& e) {
    throw core::AppError::internal(fmt::format("Failed to atomically exchange image: {}", e.what()));
  }
}

void recover_partial_exchange(TempFileGuard& capture, const std::filesystem::path& live,
                              const platform::FileSteps& steps) {
  // Both types are read before anything is decided: the move back needs an empty live name and a
  // regular file at the capture name. With a live file present, moving the capture would overwrite
  // it.
  const auto live_type = type_of(live);
  const auto capture_type = type_of(capture.path());
  // Whatever lies at the capture name stays unless it is moved back below.
  capture.disarm();
  if (live_type != std::filesystem::file_type::not_found) return;
  if (capture_type != std::filesystem::file_type::regular) return;
  try {
    platform::rename_replace_durable(steps, capture.path(), live);
  } catch (const platform::IoError& e) {
    throw core::AppError::internal(fmt::format("Failed to restore image after partial Windows replacement: {} (preserved at {})",
                                               e.what(), capture.path().string()));
  }
}

void compare_and_swap_file(TempFileGuard& staged, const std::filesystem::path& live, const std::string& expected,
                           const platform::FileSteps& steps) {
  std::string staged_hash;
  try {
    // Hashed before the exchange, because restore_captured_file later needs to know which content
    // of ours should be at the live name.
    staged_hash = compute_file_hash(staged.path());
  } catch (const platform::IoError& e) {
    throw app_error_from_io(e);
  }
  // Made before the exchange, since it supplies the name at which the displaced file lands.
  TempFileGuard capture(work_file_path(live, WorkFile::Capture));
  try {
    exchange_files(live, staged.path(), capture.path(), steps);
  } catch (const core::AppError&) {
    recover_partial_exchange(capture, live, steps);  // its own error wins over the exchange's
    throw;
  }
  // The staged name was used up by the exchange; its content is now the live file.
  staged.disarm();
  try {
    ensure_file_hash(capture.path(), expected);
  } catch (const core::AppError& cause) {
    // Someone wrote the live file after the caller last verified it: theirs goes back.
    throw restore_captured_file(capture, live, staged_hash, cause, steps);
  }
  try {
    // The displaced file proved to be the expected one, so it can go. If it can't be deleted, the
    // whole swap is undone rather than leaving it behind.
    steps.remove(capture.path());
    capture.disarm();
  } catch (const platform::IoError& e) {
    throw restore_captured_file(capture, live, staged_hash,
                                core::AppError::internal(fmt::format("Failed to remove replaced image: {}", e.what())),
                                steps);
  }
}

core::AppError restore_captured_file(TempFileGuard& capture, const std::filesystem::path& live,
                                     const std::string& expected_now, const core::AppError& cause,
                                     const platform::FileSteps& steps) {
  // Putting the capture back is itself an exchange, so whatever is live at that moment lands at
  // this third name and can be examined instead of being overwritten.
  TempFileGuard rollback(work_file_path(live, WorkFile::Rollback));
  try {
    exchange_files(live, capture.path(), rollback.path(), steps);
  } catch (const core::AppError& exchange_error) {
    // The exchange failed, so the capture may still hold the other writer's content; without this
    // the guard would delete it.
    capture.disarm();
    try {
      recover_partial_exchange(rollback, live, steps);
    } catch (const core::AppError& recovery_error) {
      return recovery_error;
    }
    return core::AppError::internal(
        fmt::format("Failed to restore captured image after {}: {}", cause.display(), exchange_error.display()));
  }
  // The captured content is live again, and nothing of ours remains at the capture name.
  capture.disarm();
  try {
    ensure_file_hash(rollback.path(), expected_now);
  } catch (const core::AppError&) {
    // A third writer's content: it may be the only copy, so it keeps its work name.
    rollback.disarm();
    return core::AppError::internal(fmt::format("A newer external image was preserved at {} while restoring after {}",
                                                rollback.path().string(), cause.display()));
  }
  return cause;  // the rollback guard deletes our own content, failures ignored
}

}  // namespace tessara::services
