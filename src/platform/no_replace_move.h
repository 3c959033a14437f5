#pragma once
// Moving a file to a new name without ever replacing what is already there, across file systems
// too. Blocking.
#include <filesystem>

#include "platform/file_exchange.h"
#include "platform/file_io.h"

namespace tessara::platform {

// Which step of a no-replace move failed; the text is the system's.
class MoveError : public IoError {
 public:
  enum class Step {
    DestinationTaken,  // something already has the destination name; nothing was touched
    Copy,              // the rename was impossible and the copy failed; no partial file is left
    RemoveSource,      // the copy is complete at the destination, but the source could not go
  };
  MoveError(Step step, int os_error) : IoError(os_error), step_(step) {}
  Step step() const { return step_; }

 private:
  Step step_;
};

// `from` takes the name `to` exactly, as move_no_replace moves (file_exchange.h) but refusing a
// taken name instead of numbering it: renameat2(RENAME_NOREPLACE), or link + unlink where the file
// system lacks that flag; when a rename is impossible (another device above all), the content is
// copied into an O_EXCL work file in the destination folder (a dot name ending in ".part", which no
// scan takes for media), flushed, given the name without replacing and only then the source is
// removed. The destination's folder must exist. Throws MoveError.
void move_exact_no_replace(const FileSteps& steps, const std::filesystem::path& from, const std::filesystem::path& to);
inline void move_exact_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  move_exact_no_replace(real_file_steps(), from, to);
}

}  // namespace tessara::platform
