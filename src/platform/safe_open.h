#pragma once
// Opening files where a symbolic link must be refused: `lstat` the given path, open with
// O_NOFOLLOW (and O_NONBLOCK, so a FIFO put in place of a file cannot hang the reader), then
// `fstat` the descriptor and check it is the very object `lstat` saw.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "platform/file_io.h"

namespace tessara::platform {

// lstat of a path; nullopt with `err` set when it fails.
std::optional<struct stat> lstat_path(const std::filesystem::path& path, int& err);

enum class NoFollowResult {
  Opened,
  SymbolicLink,  // the last component is (or became) a symbolic link
  Replaced,      // the object changed between lstat and open (a race; treat like a refusal)
};

struct NoFollowOpen {
  NoFollowResult result = NoFollowResult::Opened;
  UniqueFd fd;        // open only with Opened
  struct stat st {};  // fstat of the open descriptor
};

// Opens `path` read-only without following a link at its last component, checking that the
// opened object has the device and inode of `expected` (an earlier lstat of the same path).
// `directory` asks for O_DIRECTORY. Other failures throw IoError.
NoFollowOpen open_no_follow(const std::filesystem::path& path, const struct stat& expected, bool directory = false);

// The same for `name` (one path component) inside an open directory.
NoFollowOpen open_at_no_follow(int dir_fd, const std::string& name, const struct stat& expected);

// lstat of `name` inside an open directory; nullopt with `err` set when it fails.
std::optional<struct stat> lstat_at(int dir_fd, const std::string& name, int& err);

}  // namespace tessara::platform
