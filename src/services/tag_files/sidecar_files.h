#pragma once
// The three ways the tag-file runs touch a tag file: a read that refuses links and notices a file
// changing under it, an atomic write through a flushed temporary sibling, and the restoration of
// a file that absorption had moved aside. Each opens the tag file's folder beneath the registered
// directory without passing a link and works only through that folder's descriptor. Blocking.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "platform/dir_steps.h"
#include "services/tag_files/sidecar_plan.h"

namespace tessara::services::tag_files {

// The identity of a file or folder at one moment.
struct FileStamp {
  unsigned __int128 modified = 0;  // last-write time in ns since 1970; 0 before 1970
  std::uint64_t length = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct timespec& modified, std::uint64_t length);
FileStamp file_stamp(const struct stat& st);
// The stamp of a path, links followed; how a caller notes a folder it validated. Throws
// platform::IoError.
FileStamp path_stamp(const std::filesystem::path& path);

inline constexpr std::size_t kMaxSidecarReadBytes = 1048576;

struct SidecarSnapshot {
  FileStamp stamp;  // of the open file
  std::string bytes;
};

struct SidecarRead {
  enum class Kind { Missing, Read, Failed };
  Kind kind = Kind::Missing;
  SidecarSnapshot snapshot;  // with Read
  std::string message;       // with Failed
};

// Reads the group's tag file, which must lie beneath the directory_root of every target.
SidecarRead read_sidecar_safely(const StemGroup& group, const platform::DirSteps& steps = platform::real_dir_steps());

// Writes `bytes` as the file `target` beneath `directory_root`, replacing an existing file only
// with `overwrite`. `directory_stamp` is the stamp of the target's folder when the caller
// validated it. true ("existed") when nothing was written because the name was taken and
// overwrite was false. Throws platform::IoError.
bool write_sidecar_atomic(const std::filesystem::path& directory_root, const std::filesystem::path& target,
                          std::string_view bytes, bool overwrite, const FileStamp& directory_stamp,
                          const platform::DirSteps& steps = platform::real_dir_steps());

// Gives the file at `claim_path` its name `same_stem_path` back without ever replacing a file
// that holds that name: a hard link, or where links fail a fresh write of `bytes`; then the claim
// name goes. Throws platform::IoError.
void restore_claimed_sidecar(const std::filesystem::path& directory_root, const std::filesystem::path& claim_path,
                             const std::filesystem::path& same_stem_path, const std::optional<std::string>& bytes,
                             const platform::DirSteps& steps = platform::real_dir_steps());

// Moves the tag file `sidecar` to the name `claim_name` in its folder, never replacing a file
// there: renameat2 without replacing, or link and unlink where the file system lacks it.
// Throws platform::IoError.
void claim_sidecar(const std::filesystem::path& directory_root, const std::filesystem::path& sidecar,
                   const std::string& claim_name, const platform::DirSteps& steps = platform::real_dir_steps());

// Removes the claimed file. Throws platform::IoError.
void remove_claimed_sidecar(const std::filesystem::path& directory_root, const std::filesystem::path& claim_path,
                            const platform::DirSteps& steps = platform::real_dir_steps());

// The folder of `file`, opened beneath `directory_root` without passing a link: the descriptor
// or -errno; -EXDEV when the file does not lie beneath the root.
int open_sidecar_folder(const std::filesystem::path& directory_root, const std::filesystem::path& file,
                        const platform::DirSteps& steps = platform::real_dir_steps());

// Why a tag file whose folder lies behind a symbolic link below the registered directory is
// refused: "{path} is reached through a symbolic link; tag files are read and written only in
// real folders".
std::string linked_folder_refusal(const std::filesystem::path& sidecar);

// "; restoring its same-stem name failed: {}".
std::string restore_failure_suffix(const std::exception& error);

}  // namespace tessara::services::tag_files
