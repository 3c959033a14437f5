#pragma once
// Private, revisioned copies of the frame-interpolation manager's filter script. The manager may
// change or delete its own script at any time, so the interpolation sessions run a copy:
// "<root>/graph-<revision>-<sha256>.vpy", written once and never deleted while the process runs.
// The frame-interpolation sidecar accepts only files directly in the root whose digest matches.
//
// The root is created 0700 on first use; an existing root that is not a directory owned by this
// user with mode 0700 (a file, a link, a folder others can read) refuses every preparation.
//
// Thread-safe: one mutex guards the current snapshot and the revision counter; file work runs
// under it. Readers outside the bridge (the interpolation sessions route) need only
// current_snapshot(), which copies the record under the lock.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tessara::services {

struct ManagerSnapshot {
  std::string path;    // the root joined with the file name, as UTF-8 (invalid bytes replaced)
  std::string sha256;  // 64 lower-case hexadecimal digits of the file's bytes
  std::string kind = "manager_snapshot";
  std::uint64_t revision = 0;  // 1 or more
  bool operator==(const ManagerSnapshot&) const = default;
};

struct PreparedSnapshot {
  ManagerSnapshot snapshot;
  bool is_new = false;  // false: the content equals the current snapshot's, nothing was written
};

inline constexpr const char* kSnapshotRootNotPrivate = "snapshot root is not a private directory";
inline constexpr const char* kSnapshotRevisionExhausted = "snapshot revision exhausted";
inline constexpr const char* kSnapshotRevisionNotPrepared = "snapshot revision was not prepared";

class SvpSnapshotStore {
 public:
  // `last_revision` is the counter's start (0 in the program: the first snapshot gets 1).
  explicit SvpSnapshotStore(std::filesystem::path root, std::uint64_t last_revision = 0);

  const std::filesystem::path& root() const { return root_; }

  // Copies the script into the root under the next revision unless its content equals the current
  // snapshot's (the script's path is not compared). Does not change the current snapshot.
  // Throws std::runtime_error (platform::IoError for system failures) with the failure text; a
  // failure after the revision was issued does not give that revision back.
  PreparedSnapshot prepare_snapshot(const std::filesystem::path& script);
  // Makes a newly prepared snapshot current. Throws with kSnapshotRevisionNotPrepared when another
  // revision was prepared since; its file stays.
  void commit_snapshot(const ManagerSnapshot& snapshot);
  // Removes the current snapshot and returns it; its file stays.
  std::optional<ManagerSnapshot> take_current_snapshot();
  // A copy of the current snapshot.
  std::optional<ManagerSnapshot> current_snapshot() const;

 private:
  const std::filesystem::path root_;
  mutable std::mutex mu_;
  std::optional<ManagerSnapshot> current_;
  std::uint64_t revision_;
};

}  // namespace tessara::services
