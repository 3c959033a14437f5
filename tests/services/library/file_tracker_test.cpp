/*
 * Tests how a file that cannot be found is judged, and what a verification pass then does to the
 * catalogue. The first test checks the judgement by path alone, with temporary folders as mount
 * roots. The second builds a directory database with four images, runs the pass twice and compares
 * its counts with the rows and thumbnails left behind. The distinction matters because missing
 * files lose their rows, while files on an absent drive keep them.
 */
#include "services/library/file_tracker.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "db/directory_db.h"
#include "services/media/thumbnails.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

using tessara::testing::TempDir;
using tessara::testing::write_file;

TEST(FileAvailability, TellsMissingFilesFromOfflineDrives) {
  TempDir t;
  const auto& root = t.path();
  // Mount roots stand in for /media and /mnt: media/alice stays when alice's disk is unplugged.
  MountRoots mounts{{root / "media", root / "mnt"}};
  // The folders decide the cases below: alice's DISK is present, and usb exists but is empty, like
  // a mount folder with nothing mounted on it.
  std::filesystem::create_directories(root / "media" / "alice" / "DISK");
  std::filesystem::create_directories(root / "mnt" / "usb");
  std::filesystem::create_directories(root / "home" / "photos");
  write_file(root / "home" / "photos" / "here.jpg", "x");

  struct Case {
    std::filesystem::path path;
    FileAvailability want;
  };
  // Below a mount root, a file is missing only if its drive folder is there and not empty or lies
  // deeper as alice's DISK does; otherwise the drive is offline. Elsewhere a deleted parent folder
  // still means missing, unless even the first component of the path does not exist, as in the
  // last two cases.
  const Case cases[] = {
      {root / "home" / "photos" / "here.jpg", FileAvailability::Available},
      {root / "home" / "photos" / "gone.jpg", FileAvailability::Missing},
      {root / "home" / "deleted" / "folder" / "c.jpg", FileAvailability::Missing},
      {root / "media" / "alice" / "DISK" / "photos" / "a.jpg", FileAvailability::Missing},  // disk present
      {root / "media" / "alice" / "OTHER" / "photos" / "a.jpg", FileAvailability::DriveOffline},
      {root / "mnt" / "usb" / "photos" / "a.jpg", FileAvailability::DriveOffline},  // empty mount folder
      {root / "mnt" / "gone" / "a.jpg", FileAvailability::DriveOffline},
      {"/no-such-top-level-folder-xyz/a/b.jpg", FileAvailability::DriveOffline},
      {"no-such-relative-folder-xyz/b.jpg", FileAvailability::DriveOffline},
  };
  // Compared as texts, so that a failure prints the names of both states.
  for (const auto& c : cases)
    EXPECT_EQ(file_availability_text(check_file_availability(c.path, mounts)), file_availability_text(c.want))
        << c.path;
  // The real mount roots by default.
  EXPECT_EQ(check_file_availability("/media/no-such-user-xyz/disk/a.jpg"), FileAvailability::DriveOffline);
}

TEST(VerifyDirectoryFiles, KeepsPresentFilesDropsMissingOnesAndMarksOfflineDrives) {
  TempDir t;
  std::filesystem::create_directories(t / "lib");
  std::filesystem::create_directories(t / "photos");
  std::filesystem::create_directories(t / "mnt");
  db::LibraryContext library = db::open_library(t / "lib", "Test");
  const std::int64_t dir = 7;
  auto conn = db::directory_db_pool(library.directory_dbs, dir).get();

  // Each image gets a thumbnail file as well, so the test can tell whether the pass removes it
  // together with the row.
  auto add_image = [&](const std::string& hash) {
    conn->execute("INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", hash + ".jpg", hash);
    write_file(thumbnail_path(library.root, hash), "thumb");
    return conn->last_insert_rowid();
  };
  // `exists` is the flag stored before the pass, which need not match the disk.
  auto add_file = [&](std::int64_t image, const std::filesystem::path& p, int exists) {
    conn->execute("INSERT INTO image_files (image_id, original_path, file_exists) VALUES (?1, ?2, ?3)", image,
                  p.string(), exists);
  };
  const auto present = add_image("aaaaaaaaaaaaaaaa");
  const auto lone_missing = add_image("bbbbbbbbbbbbbbbb");
  const auto two_paths = add_image("cccccccccccccccc");
  const auto offline = add_image("dddddddddddddddd");
  write_file(t / "photos" / "a.jpg", "a");
  write_file(t / "photos" / "c1.jpg", "c");
  add_file(present, t / "photos" / "a.jpg", 0);  // stale flag, set right by the pass
  add_file(lone_missing, t / "photos" / "b.jpg", 1);
  add_file(two_paths, t / "photos" / "c1.jpg", 1);
  add_file(two_paths, t / "photos" / "c2.jpg", 1);
  // mnt/disk is not created, so this file counts as on an unplugged drive and not as deleted.
  add_file(offline, t / "mnt" / "disk" / "d.jpg", 1);

  VerifyOptions options;
  options.mounts.roots = {t / "mnt"};
  // A fixed clock makes the stored time exact: 1,700,000,000 seconds and 250 ms become
  // 2023-11-14T22:13:20.250 below.
  options.now = [] { return core::SystemTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250)); };
  VerifySummary s = verify_directory_files(library, dir, options);
  // Verified are a.jpg and c1.jpg, deleted are the rows of b.jpg and c2.jpg, and d.jpg is the
  // offline one.
  EXPECT_EQ(s.verified, 2);
  EXPECT_EQ(s.deleted, 2);
  EXPECT_EQ(s.drive_offline, 1);

  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE file_exists = 1 AND "
                                          "file_status = 'available'"),
            2);
  // b.jpg was the only path of its image, so the image and its thumbnail go with it.
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM images WHERE id = ?1", lone_missing), 0);
  EXPECT_FALSE(std::filesystem::exists(thumbnail_path(library.root, "bbbbbbbbbbbbbbbb")));
  // This image loses c2.jpg but still has c1.jpg, so the image and its thumbnail stay.
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE image_id = ?1", two_paths), 1);
  EXPECT_TRUE(std::filesystem::exists(thumbnail_path(library.root, "cccccccccccccccc")));
  auto st = conn->prepare("SELECT file_status, last_verified_at FROM image_files WHERE image_id = ?1");
  st.bind(1, offline);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::string>(0), "drive_offline");
  EXPECT_EQ(st.get<std::string>(1), "2023-11-14T22:13:20.250+00:00");
  EXPECT_TRUE(std::filesystem::exists(thumbnail_path(library.root, "dddddddddddddddd")));

  // Offline rows are not visited again; the rest is already in line.
  s = verify_directory_files(library, dir, options);
  // The same two files are verified again; the deleted rows are gone and d.jpg is passed over.
  EXPECT_EQ(s.verified, 2);
  EXPECT_EQ(s.deleted, 0);
  EXPECT_EQ(s.drive_offline, 0);
}

}  // namespace
}  // namespace tessara::services
