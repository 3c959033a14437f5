/*
 * Runs the counting and lookup queries against real databases in a temporary folder. Image counts
 * and hashes come from a directory's own database, while media flags and music tracks come from
 * the library's database. Each test fills the tables with SQL first and then compares what the
 * queries return, including the error for a row that does not exist.
 */
#include "services/library/directory_stats.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/directory_db.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

using tessara::testing::TempDir;

class DirectoryStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = std::make_unique<db::LibraryContext>(db::open_library(root_.path(), "Test"));
  }
  // Declared before the library, so that the library is closed before its folder is removed.
  TempDir root_;
  std::unique_ptr<db::LibraryContext> library_;
};

// Returns the message of an AppError, or \"no error\" when nothing is thrown, so a missing failure
// shows up as a plain text mismatch. Other exception types pass through and fail the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const core::AppError& e) {
    return e.message();
  }
  return "no error";
}

TEST_F(DirectoryStatsTest, CountsImagesTagsFavouritesAndFiles) {
  // Directory 3 has no row in watch_directories; its database is made with empty tables when the
  // pool is asked for it.
  auto conn = db::directory_db_pool(library_->directory_dbs, 3).get();
  EXPECT_EQ(count_images(*conn), 0);
  EXPECT_EQ(count_tagged_images(*conn), 0);
  EXPECT_EQ(count_favorite_images(*conn), 0);

  conn->exec(
      "INSERT INTO images (id, filename, file_hash, is_favorite) VALUES (1, 'a.png', 'aaaa', 1), (2, 'b.png', 'bbbb', 0),"
      " (3, 'c.png', 'cccc', 1);"
      "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 10), (1, 11), (1, 12), (2, 10);"
      "INSERT INTO image_files (image_id, original_path) VALUES (1, '/p/a.png'), (1, '/p/a2.png'), (2, '/p/b.png');");
  EXPECT_EQ(count_images(*conn), 3);
  EXPECT_EQ(count_tagged_images(*conn), 2);  // three tags on image 1 count once
  EXPECT_EQ(count_favorite_images(*conn), 2);
  EXPECT_EQ(count_image_files(*conn, 1), 2);
  // An image without files counts as 0, whereas asking for the hash of an unknown image is an
  // error.
  EXPECT_EQ(count_image_files(*conn, 3), 0);
  EXPECT_EQ(image_file_hash(*conn, 2), "bbbb");
  EXPECT_EQ(error_of([&] { image_file_hash(*conn, 99); }), "Database error: Query returned no rows");
}

TEST_F(DirectoryStatsTest, MediaFlagsComeFromTheWatchedDirectory) {
  auto conn = library_->pool.get();
  // Only show_videos is given; the other two flags are expected on from the column defaults.
  conn->execute("INSERT INTO watch_directories (path, show_videos) VALUES ('/videos-off', 0)");
  const auto id = conn->last_insert_rowid();
  DirectoryMediaFlags flags = directory_media_flags(*library_, id);
  EXPECT_TRUE(flags.show_images);
  EXPECT_FALSE(flags.show_videos);
  EXPECT_TRUE(flags.show_music);

  conn->execute("DELETE FROM watch_directories WHERE id = ?1", id);
  EXPECT_EQ(error_of([&] { directory_media_flags(*library_, id); }), "Database error: Query returned no rows");
}

TEST_F(DirectoryStatsTest, ListsAvailableTracksWithArtwork) {
  auto conn = library_->pool.get();
  conn->exec(
      "INSERT INTO music_albums (id, album_key, title, artist) VALUES (1, 'k', 'Album', 'Artist');"
      "INSERT INTO music_tracks (path, directory_id, album_id, title, artist, artwork_path, is_available) VALUES"
      " ('/m/1.mp3', 4, 1, 't1', 'a', '/art/1.jpg', 1),"
      " ('/m/2.mp3', 4, 1, 't2', 'a', NULL, 1),"
      " ('/m/3.mp3', 4, 1, 't3', 'a', '/art/3.jpg', 0),"
      " ('/n/4.mp3', 5, 1, 't4', 'a', '/art/4.jpg', 1);");
  // One track of four is left: the second has no artwork, the third is not available and the
  // fourth belongs to directory 5.
  EXPECT_THAT(tracks_with_artwork(*conn, 4),
              ::testing::ElementsAre(std::pair<std::string, std::string>{"/m/1.mp3", "/art/1.jpg"}));
}

}  // namespace
}  // namespace tessara::services
