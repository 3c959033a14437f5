#pragma once
// A studio output on its way into a destination folder: the folder opened once without passing any
// link, and a ".brindle-create-XXXXXX.part" file created exclusively in it. Every later step names
// files relative to that descriptor, so a folder swapped for a link is never written through. The
// part file is removed when the object goes, unless it was given its final name. Blocking.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "platform/file_io.h"
#include "platform/temp_file.h"

namespace tessara::services {

class OutputPart {
 public:
  // Opens `folder` (no link in any component) and creates the part file in it. Throws
  // platform::IoError with the system's text.
  static OutputPart create(const std::filesystem::path& folder);

  OutputPart(OutputPart&&) noexcept;
  OutputPart& operator=(OutputPart&&) noexcept;
  ~OutputPart();

  const std::filesystem::path& folder() const { return folder_; }
  int dir_fd() const { return dir_.get(); }
  // The folder's identity when it was opened.
  const struct stat& dir_stat() const { return dir_st_; }
  const std::string& name() const { return file_->name(); }
  // The part file's descriptor (read-write) until it is placed.
  int fd() const { return file_->fd(); }

  // Appends all bytes. Throws platform::IoError with the system's text.
  void write_all(std::string_view bytes);
  // Flushes the content to stable storage. Throws platform::IoError.
  void sync();
  // Gives the file the name `target` in the folder unless that name is taken (then false, and the
  // part stays for another name). Throws platform::IoError.
  bool place_no_replace(const std::string& target);

 private:
  OutputPart() = default;
  std::filesystem::path folder_;
  platform::UniqueFd dir_;  // declared before file_: the part is removed while the folder is open
  struct stat dir_st_ {};
  std::unique_ptr<platform::TempFile> file_;
};

}  // namespace tessara::services
