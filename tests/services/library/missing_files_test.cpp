/*
 * Runs the clean-up of vanished files against a real library in a temporary folder and checks what
 * is left in the database and on disk. Rows are inserted with plain SQL, then the functions under
 * test get the same library and directory id, so both sides work on the same data. An image and
 * its thumbnail must stay while a file row is left and go with the last one. A music track keeps
 * its row, and its availability and the album's artwork change instead.
 */
#include "services/library/missing_files.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "db/directory_db.h"
#include "services/media/thumbnails.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Declaration order is a rule here: the library is opened inside the temporary folder, and the
// connection comes from the library's pool. Members are destroyed in reverse, so the connection is
// given back before the library closes, and the folder goes last.
class MissingFiles : public ::testing::Test {
 protected:
  static constexpr std::int64_t kDir = 3;
  TempDir t;
  db::LibraryContext library = [this] {
    fs::create_directories(t / "lib");
    // photos exists, so a file absent from it counts as missing. mnt exists but has no disk folder
    // below it, which is how an unplugged drive looks.
    fs::create_directories(t / "photos");
    fs::create_directories(t / "mnt");
    return db::open_library(t / "lib", "Test");
  }();
  db::PooledConnection conn = db::directory_db_pool(library.directory_dbs, kDir).get();

  std::int64_t add_image(const std::string& hash) {
    conn->execute("INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", hash + ".jpg", hash);
    write_file(thumbnail_path(library.root, hash), "thumb");
    // SQLite keeps the last row id per connection, so the insert and this read must both go
    // through conn.
    return conn->last_insert_rowid();
  }
  // Adds the row only and leaves the disk alone, so p counts as missing unless the test also
  // writes it.
  void add_file(std::int64_t image, const fs::path& p, const char* status = "available") {
    conn->execute("INSERT INTO image_files (image_id, original_path, file_status) VALUES (?1, ?2, ?3)", image,
                  p.string(), status);
  }
  std::int64_t files_of(std::int64_t image) {
    return conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE image_id = ?1", image);
  }
  bool image_exists(std::int64_t image) {
    return conn->query_one<std::int64_t>("SELECT COUNT(*) FROM images WHERE id = ?1", image) == 1;
  }
};

TEST_F(MissingFiles, CleanRemovesMissingFilesAndKeepsOfflineDrives) {
  const auto gone = add_image("aaaaaaaaaaaaaaaa");
  add_file(gone, t / "photos" / "a1.jpg");
  add_file(gone, t / "photos" / "a2.jpg");
  const auto present = add_image("bbbbbbbbbbbbbbbb");
  write_file(t / "photos" / "b.jpg", "b");
  add_file(present, t / "photos" / "b.jpg");
  // The disk mounted under mnt/ is unplugged: its rows stay.
  const auto offline = add_image("cccccccccccccccc");
  add_file(offline, t / "mnt" / "disk" / "c.jpg");
  // Marked offline by an earlier verification: not swept even though its folder is readable.
  const auto marked = add_image("dddddddddddddddd");
  add_file(marked, t / "photos" / "d.jpg", "drive_offline");

  MountRoots mounts{{t / "mnt"}};
  // The result counts file rows, not images: one image goes, but a1.jpg and a2.jpg make 2.
  EXPECT_EQ(clean_missing_files(library, kDir, mounts), 2);
  EXPECT_FALSE(image_exists(gone));
  EXPECT_EQ(files_of(gone), 0);
  EXPECT_FALSE(fs::exists(thumbnail_path(library.root, "aaaaaaaaaaaaaaaa")));
  for (auto [image, hash] : {std::pair{present, "bbbbbbbbbbbbbbbb"}, std::pair{offline, "cccccccccccccccc"},
                             std::pair{marked, "dddddddddddddddd"}}) {
    EXPECT_TRUE(image_exists(image)) << hash;
    EXPECT_EQ(files_of(image), 1) << hash;
    EXPECT_TRUE(fs::exists(thumbnail_path(library.root, hash))) << hash;
  }
  EXPECT_EQ(clean_missing_files(library, kDir, mounts), 0);
}

TEST_F(MissingFiles, RemovedPathTakesTheImageOnlyWithItsLastFile) {
  const auto image = add_image("eeeeeeeeeeeeeeee");
  add_file(image, t / "photos" / "e1.jpg");
  add_file(image, t / "photos" / "e2.jpg");

  handle_file_removed(library, (t / "photos" / "never-imported.jpg").string(), kDir);
  EXPECT_EQ(files_of(image), 2);

  handle_file_removed(library, (t / "photos" / "e1.jpg").string(), kDir);
  EXPECT_EQ(files_of(image), 1);
  EXPECT_TRUE(image_exists(image));
  EXPECT_TRUE(fs::exists(thumbnail_path(library.root, "eeeeeeeeeeeeeeee")));

  handle_file_removed(library, (t / "photos" / "e2.jpg").string(), kDir);
  EXPECT_FALSE(image_exists(image));
  EXPECT_FALSE(fs::exists(thumbnail_path(library.root, "eeeeeeeeeeeeeeee")));
}

TEST_F(MissingFiles, MusicTracksAreMarkedUnavailableAndAlbumArtworkMovesOn) {
  const fs::path music = t / "music";
  for (const char* name : {"1.mp3", "2.mp3", "3.mp3", "a.jpg", "b.jpg"}) write_file(music / name, "x");
  // Albums and tracks are kept in the library's own database, not in the directory database behind
  // conn.
  auto lib = library.pool.get();
  lib->execute("INSERT INTO music_albums (album_key, title, artist, artwork_path) VALUES ('k', 'Album', 'A', ?1)",
               (music / "a.jpg").string());
  const auto album = lib->last_insert_rowid();
  auto add_track = [&](const fs::path& p, int track, const fs::path& art) {
    lib->execute(
        "INSERT INTO music_tracks (path, directory_id, album_id, title, artist, track_number, artwork_path) "
        "VALUES (?1, ?2, ?3, 't', 'A', ?4, ?5)",
        p.string(), kDir, album, track, art.string());
  };
  add_track(music / "1.mp3", 1, music / "a.jpg");
  add_track(music / "2.mp3", 2, music / "b.jpg");
  add_track(music / "3.mp3", 3, music / "b.jpg");
  add_track(music / "cover.jpg", 4, music / "b.jpg");  // not music: never marked
  auto available = [&](const fs::path& p) {
    return lib->query_one<std::int64_t>("SELECT is_available FROM music_tracks WHERE path = ?1", p.string());
  };

  fs::remove(music / "1.mp3");
  fs::remove(music / "3.mp3");
  fs::create_directory(music / "3.mp3");  // a folder now stands where the track was
  mark_missing_music_tracks(library, kDir);
  EXPECT_EQ(available(music / "1.mp3"), 0);
  EXPECT_EQ(available(music / "2.mp3"), 1);
  // The path still exists, so a bare existence test would keep track 3; a folder must not pass for
  // the track.
  EXPECT_EQ(available(music / "3.mp3"), 0);
  EXPECT_EQ(available(music / "cover.jpg"), 1);
  // a.jpg is still on disk: the album moves to b.jpg because track 1, the one that used a.jpg, is
  // no longer available.
  EXPECT_EQ(lib->query_one<std::string>("SELECT artwork_path FROM music_albums WHERE id = ?1", album),
            (music / "b.jpg").string());

  // The last track goes too and its artwork file is gone: the album is left without artwork.
  fs::remove(music / "b.jpg");
  // 2.mp3 itself is still on disk: this call marks the path it is given and does not depend on the
  // file being gone.
  mark_music_track_unavailable(library, music / "2.mp3");
  EXPECT_EQ(available(music / "2.mp3"), 0);
  EXPECT_EQ(lib->query_one<std::optional<std::string>>("SELECT artwork_path FROM music_albums WHERE id = ?1", album),
            std::nullopt);
  // A path without a row changes nothing.
  mark_music_track_unavailable(library, music / "never.mp3");
}

}  // namespace
}  // namespace tessara::services
