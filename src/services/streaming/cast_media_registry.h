#pragma once
// Short-lived media ids for casting: a cast device fetches a library file over HTTP without
// credentials, by an unguessable id that names exactly one file. Entries live in memory until the
// cast that made them is released; nothing is persisted.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessara::services {

inline constexpr std::string_view kCastMediaMarker = "/api/cast-media/";

class CastMediaRegistry {
 public:
  // A fresh version-4 UUID (lower-case, hyphenated) naming `path`.
  std::string register_cast_media(std::filesystem::path path);
  std::optional<std::filesystem::path> lookup_cast_media(const std::string& media_id) const;
  // Removes the id between "/api/cast-media/" and the next "/" of `media_url`. A URL without the
  // marker or without a "/" after the id (stream playlists, for instance) removes nothing.
  void unregister_cast_media_url(std::string_view media_url);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::filesystem::path> entries_;
};

}  // namespace tessara::services
