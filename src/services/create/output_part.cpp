#include "services/create/output_part.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#include <linux/openat2.h>

#include "platform/dir_steps.h"

namespace tessara::services {
namespace {

// The system's own text, without the path the temporary-file helper adds to it.
platform::IoError plain(const platform::IoError& e) {
  return e.os_error() ? platform::IoError(e.os_error()) : e;
}

}  // namespace

OutputPart::OutputPart(OutputPart&&) noexcept = default;
OutputPart& OutputPart::operator=(OutputPart&&) noexcept = default;

OutputPart::~OutputPart() {
  file_.reset();  // removes the part unless it was placed, while the folder is still open
}

OutputPart OutputPart::create(const std::filesystem::path& folder) {
  const platform::DirSteps& steps = platform::real_dir_steps();
  OutputPart part;
  part.folder_ = folder;
  const int fd = steps.open_resolved(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
  if (fd < 0) throw platform::IoError(-fd);
  part.dir_.reset(fd);
  part.dir_st_ = platform::stat_fd(fd);
  try {
    part.file_ = std::make_unique<platform::TempFile>(steps, fd, folder, platform::TempName{".brindle-create-", ".part"});
  } catch (const platform::IoError& e) {
    throw plain(e);
  }
  return part;
}

void OutputPart::write_all(std::string_view bytes) {
  try {
    file_->write_all(bytes);
  } catch (const platform::IoError& e) {
    throw plain(e);
  }
}

void OutputPart::sync() { file_->sync(); }

bool OutputPart::place_no_replace(const std::string& target) {
  if (!file_->persist_no_replace(target, /*keep_when_taken=*/true)) return false;
  // The new name survives a crash only once the folder itself is on disk.
  if (::fsync(dir_.get()) != 0) throw platform::IoError(errno);
  return true;
}

}  // namespace tessara::services
