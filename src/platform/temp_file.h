#pragma once
// A named temporary file inside an open folder: created exclusively under a random name, written
// and flushed, then moved to its final name with or without replacing; deleted when dropped
// before that. Blocking.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dir_steps.h"
#include "platform/file_io.h"

namespace tessara::platform {

// The name of a temporary file: prefix, 6 characters from A-Z, a-z, 0-9, suffix.
struct TempName {
  std::string_view prefix = ".tmp";
  std::string_view suffix = "";
};

inline constexpr std::size_t kTempNameAttempts = 65536;
inline constexpr const char* kTooManyTempFilesText = "too many temporary files exist";
inline constexpr const char* kShortWriteText = "failed to write whole buffer";

class TempFile {
 public:
  // Creates the file (O_EXCL, read-write) in the folder `dir_fd`, whose path `folder` is used
  // for names in messages. A taken name draws another, up to 65536 attempts; the name generator
  // is re-seeded from the system's random source before the fourth. Throws IoError: "{error} at
  // path \"{temp file}\"", or "too many temporary files exist at path \"{folder}\"".
  TempFile(const DirSteps& steps, int dir_fd, const std::filesystem::path& folder, TempName pattern = {});
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return folder_ / name_; }
  // The open descriptor (read-write), until the file is placed.
  int fd() const { return fd_.get(); }

  // Writes all bytes (interrupted writes repeated). Throws IoError with " at path \"...\"".
  void write_all(std::string_view bytes);
  // Flushes the content to stable storage. Throws IoError (without a path).
  void sync();
  // Closes the file and gives it the name `target` in the same folder, replacing what is there,
  // then flushes the folder so the move survives a crash. Throws IoError.
  void persist_replacing(const std::string& target);
  // Gives the file the name `target` unless that name is taken: renameat2(RENAME_NOREPLACE), or
  // link + unlink where the file system lacks it. false when the name was taken: the temporary
  // file is then gone, or kept for another try with `keep_when_taken`. Throws IoError.
  bool persist_no_replace(const std::string& target, bool keep_when_taken = false);

 private:
  void drop();

  const DirSteps& steps_;
  int dir_fd_;
  std::filesystem::path folder_;
  std::string name_;
  UniqueFd fd_;
  bool placed_ = false;
};

// " at path \"...\"" appended to an error's text, the path quoted as in messages.
IoError with_path(const IoError& error, const std::filesystem::path& path);

}  // namespace tessara::platform
