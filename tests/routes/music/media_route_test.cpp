/*
 * Covers the routes that send a track's audio and cover, and the one that sets its favourite flag.
 * The fixture writes real files into a folder of the server and stores their paths in the rows,
 * with one track for each way a file can be present, missing or unusable. Tests that look at
 * headers, ranges or HEAD use raw_request; the others use the server's own calls and compare
 * status and detail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "music_server.h"
#include "support/test_env.h"

namespace tessara::routes::music::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::write_file;

class MusicMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    s = music_server();
    const auto& lib = s->primary();
    const fs::path dir = s->make_folder("songs");
    // The first two bytes differ from the rest, so a range that starts at the wrong place cannot
    // pass.
    audio = std::string(1000, 'a');
    audio[0] = 'X';
    audio[1] = 'Y';
    write_file(dir / "one.mp3", audio);
    // An extension without a known media type, served as application/octet-stream.
    write_file(dir / "odd.xyzzy", "odd");
    write_file(dir / "album.png", "album-cover");
    write_file(dir / "own.jpg", "own-cover");
    write_file(dir / "gone.png", "soon gone");
    // A directory with an image's name: the path exists but is not a file that can be sent.
    fs::create_directories(dir / "folder.png");
    album = add_album(lib, {.title = "A", .artwork_path = (dir / "album.png").string()});
    const auto bare = add_album(lib, {.title = "B"});
    song = add_track(lib, {.album_id = album, .path = (dir / "one.mp3").string()});
    // Has a cover of its own on an album that has one too, which shows which of the two wins.
    own = add_track(lib, {.album_id = album, .artwork_path = (dir / "own.jpg").string(), .path = (dir / "odd.xyzzy").string()});
    // h.mp3 is not written, yet the expected answer is "Track not found": availability is checked
    // before the file.
    hidden = add_track(lib, {.album_id = album, .available = false, .path = (dir / "h.mp3").string()});
    // Gets a made-up path from add_track, so it has neither a cover nor an audio file.
    coverless = add_track(lib, {.album_id = bare});
    deleted_cover = add_track(lib, {.album_id = bare, .artwork_path = (dir / "gone.png").string()});
    folder = add_track(lib, {.album_id = bare, .artwork_path = (dir / "folder.png").string(), .path = dir.string()});
    // The row keeps the path of a file that is no longer there.
    fs::remove(dir / "gone.png");
  }
  std::string url(std::int64_t id, const std::string& what) {
    return "/api/music/tracks/" + std::to_string(id) + "/" + what;
  }

  std::unique_ptr<DirectoryServer> s;
  std::string audio;
  std::int64_t album = 0, song = 0, own = 0, hidden = 0, coverless = 0, deleted_cover = 0, folder = 0;
};

TEST_F(MusicMedia, FilesGoThroughTheFileResponder) {
  RawReply whole = raw_request(s->port(), "GET", url(song, "file"));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, audio);
  EXPECT_EQ(whole.header("Content-Type"), "audio/mpeg");
  // Must stop the test when absent, because the value is dereferenced further down.
  ASSERT_TRUE(whole.header("Last-Modified"));

  // Both ends of a byte range are included, so 0-1 is two bytes.
  RawReply part = raw_request(s->port(), "GET", url(song, "file?library_id=primary"), {{"Range", "bytes=0-1"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "XY");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-1/1000");

  RawReply head = raw_request(s->port(), "HEAD", url(song, "file"));
  EXPECT_EQ(head.status, 200u);
  // HEAD reports the length a GET would send, without the body.
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_TRUE(head.body.empty());

  // Sends back the file's own time: it has not changed since, so the answer is 304.
  EXPECT_EQ(raw_request(s->port(), "GET", url(song, "file"), {{"If-Modified-Since", *whole.header("Last-Modified")}}).status,
            304u);

  RawReply odd = raw_request(s->port(), "GET", url(own, "file"));
  EXPECT_EQ(odd.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(odd.body, "odd");

  // The track's own cover first, else its album's.
  EXPECT_EQ(raw_request(s->port(), "GET", url(own, "artwork")).body, "own-cover");
  RawReply album_cover = raw_request(s->port(), "GET", url(song, "artwork?library_id=" + s->primary_uuid()));
  EXPECT_EQ(album_cover.body, "album-cover");
  EXPECT_EQ(album_cover.header("Content-Type"), "image/png");
}

TEST_F(MusicMedia, MissingFilesAndCovers) {
  // Two kinds of 404 for covers: "Artwork unavailable" when the lookup gives no path, which
  // includes hidden and unknown tracks, and "File unavailable" when there is a path but no regular
  // file behind it. An unknown library is reported ahead of both.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {url(hidden, "file"), "Track not found"},
      {url(hidden, "artwork"), "Artwork unavailable"},
      {url(999, "file"), "Track not found"},
      {url(999, "artwork"), "Artwork unavailable"},
      {url(coverless, "artwork"), "Artwork unavailable"},
      {url(coverless, "file"), "File unavailable"},
      {url(deleted_cover, "artwork"), "File unavailable"},
      {url(folder, "artwork"), "File unavailable"},
      {url(folder, "file"), "File unavailable"},
      {url(song, "file?library_id=elsewhere"), "Library 'elsewhere' not found or not mounted"},
  };
  for (const auto& [target, detail] : cases) {
    Reply r = s->get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.detail(), detail) << target;
  }
}

TEST_F(MusicMedia, FavouriteFlagChangesAlsoForUnavailableTracks) {
  const std::string fav = url(hidden, "favorite");
  Reply r = s->patch(fav, R"({"is_favorite":true})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"id":)" + std::to_string(hidden) + R"(,"is_favorite":true})");
  // Read from the table, because the track lists leave out unavailable tracks.
  EXPECT_EQ(s->query_int(s->primary(), "SELECT is_favorite FROM music_tracks WHERE id=" + std::to_string(hidden)), 1);
  // The same value again still counts as a change.
  EXPECT_EQ(s->patch(fav, R"({"is_favorite":true})").status, 200u);
  EXPECT_EQ(s->patch(url(song, "favorite"), R"({"is_favorite":true})").status, 200u);
  // Two tracks carry the flag by now, but the hidden one is not listed.
  EXPECT_EQ(s->get("/api/music/tracks?favorites_only=true").json()["total"], 1);
  EXPECT_EQ(s->patch(url(song, "favorite"), R"({"is_favorite":false})").body,
            R"({"id":)" + std::to_string(song) + R"(,"is_favorite":false})");

  Reply missing = s->patch(url(999, "favorite"), R"({"is_favorite":true})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.detail(), "Track not found");
  // Valid JSON with a wrong or missing field gives 422, broken JSON gives 400, and a body not
  // declared as JSON gives 415.
  EXPECT_EQ(s->patch(fav, R"({"is_favorite":1})").status, 422u);
  EXPECT_EQ(s->patch(fav, R"({})").status, 422u);
  EXPECT_EQ(s->patch(fav, R"({"is_favorite":tru)").status, 400u);
  EXPECT_EQ(s->request("PATCH", fav, R"({"is_favorite":false})", "text/plain").status, 415u);
  // Still 1: the text/plain request asked for false and must have changed nothing.
  EXPECT_EQ(s->query_int(s->primary(), "SELECT is_favorite FROM music_tracks WHERE id=" + std::to_string(hidden)), 1);
  // Another library's track of the same id is another track.
  const std::string other = s->mount_library();
  Reply elsewhere = s->patch(url(hidden, "favorite?library_id=" + other), R"({"is_favorite":false})");
  EXPECT_EQ(elsewhere.detail(), "Track not found");
}

}  // namespace
}  // namespace tessara::routes::music::testing
