#pragma once
// The /api/music routes beside /api/directories on the real listener, with helpers that write
// catalogue rows straight into a library's library.db and a raw client for file answers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/library.h"
#include "routes/directories/directory_server.h"

namespace tessara::routes::music::testing {

using directories::testing::DirectoryServer;
using directories::testing::Reply;

std::unique_ptr<DirectoryServer> music_server();

struct AlbumRow {
  std::string title = "Album";
  std::string artist = "Artist";
  std::optional<std::string> genre = std::nullopt;
  std::optional<std::int64_t> year = std::nullopt;
  std::optional<std::string> artwork_path = std::nullopt;
  std::optional<std::string> album_key = std::nullopt;  // default: "key:" + title
};
std::int64_t add_album(const db::LibraryContext& library, const AlbumRow& album);

struct TrackRow {
  std::int64_t album_id = 0;
  std::string title = "Track";
  std::string artist = "Artist";
  std::optional<std::string> genre = std::nullopt;
  std::optional<std::int64_t> year = std::nullopt;
  std::int64_t directory_id = 1;
  std::int64_t disc_number = 1;
  std::int64_t track_number = 0;
  std::optional<double> duration = std::nullopt;
  std::optional<std::string> artwork_path = std::nullopt;
  bool favorite = false;
  bool available = true;
  std::optional<std::string> path = std::nullopt;  // default: a unique made-up path
};
std::int64_t add_track(const db::LibraryContext& library, const TrackRow& track);

// A request with extra header lines; the answer's head is kept.
struct RawReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};
RawReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace tessara::routes::music::testing
