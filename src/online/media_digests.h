#pragma once
// SHA-256 of publication media files, remembered per file identity (device, inode, size,
// modification and change times) for files that had settled before they were hashed. A delivery
// uses a remembered digest to skip its up-front pass over a file nobody touched since; the upload
// still hashes every byte it sends, so a memory never decides what reaches a board.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tessara::online {

// File times come from a coarse kernel clock: a write in the same tick as a hash could leave every
// time unchanged. Only files whose last change is at least this old when hashed are remembered.
inline constexpr std::chrono::nanoseconds kSettledAge = std::chrono::seconds(1);

// Hashes the file in chunks (lower-case hex) and remembers the digest when the file did not change
// while it was read and its last change is at least `settled` old. Throws on read failures.
std::string hash_media_file(const std::filesystem::path& path, std::chrono::nanoseconds settled = kSettledAge);

// The digest remembered for the file as it is now, if any. Never throws.
std::optional<std::string> remembered_media_digest(const std::filesystem::path& path);

}  // namespace tessara::online
