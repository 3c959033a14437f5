/*
 * Runs the music indexer on small generated mp3 files and pictures and checks the rows it leaves
 * in a real library database. The helpers make the media with ffmpeg; the fixture gives each test
 * its own temporary folder and library, indexes a file on request and reads back its track joined
 * to its album. The tests cover tag defaults, album keys, embedded and folder artwork, skipping of
 * unchanged files and moves between albums. Since folder artwork depends on which tracks are
 * already in the database, the order of the index calls matters. Field parsing and artwork paths
 * are tested without a library.
 */
#include "services/music/music_index.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "services/media/image_decode.h"
#include "services/music/music_artwork.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services::music {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::cached_ffmpeg;
using tessara::testing::run_ffmpeg;
using tessara::testing::TempDir;
using Meta = std::vector<std::pair<std::string, std::string>>;

// A short mp3 with ID3v2 tags from `-metadata`, optionally with an attached picture.
void make_mp3(const fs::path& out, const Meta& meta, const std::optional<fs::path>& picture = std::nullopt) {
  // The ASSERT checks below end only this helper when they fail; the calling test is marked as
  // failed but runs on.
  fs::create_directories(out.parent_path());
  // Half a second of silence, mono at 8 kHz, keeps the encoding quick.
  std::vector<std::string> args = {"-f", "lavfi", "-t", "0.5", "-i", "anullsrc=r=8000:cl=mono"};
  // With two inputs the streams are mapped by hand: sound from the first, picture from the second.
  // Copying the video stream avoids re-encoding, so the embedded picture keeps the bytes of its
  // source file, which the shared cover test relies on when it hashes that file.
  if (picture) args.insert(args.end(), {"-i", picture->string(), "-map", "0:a", "-map", "1:v", "-c:v", "copy",
                                        "-disposition:v", "attached_pic"});
  args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "32k"});
  for (const auto& [k, v] : meta) args.insert(args.end(), {"-metadata", k + "=" + v});
  // With a picture the arguments name a file whose bytes the clip cache cannot key on.
  if (picture) {
    // run_ffmpeg gets the output path as its last argument, whereas cached_ffmpeg takes it
    // separately.
    args.push_back(out.string());
    ASSERT_TRUE(run_ffmpeg(args)) << out;
  } else {
    ASSERT_TRUE(cached_ffmpeg(args, out)) << out;
  }
}

// Makes one frame of a single colour; ffmpeg picks the image format from the extension of the
// output. Size matters to the tests that compare square and oblong scans, and colour to those that
// need pictures with different bytes.
void make_picture(const fs::path& out, int w, int h, const std::string& colour = "red") {
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(cached_ffmpeg(
      {"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1"},
      out));
}

// Works out the digest independently of the indexer, so that a test can predict the name of a
// stored cover.
std::string music_index_sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  // Stops at the length reported by EVP_Digest, 32 for SHA-256, because the buffer is sized for
  // the largest digest. The high half of a byte comes first: 0xAF gives "af".
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

// A track joined to its album, as read by the fixture's row(). It is filled by position, so the
// fields must stay in the order of the columns in that SELECT. The optional fields are those where
// NULL is a result of its own, such as no year or no artwork.
struct TrackRow {
  std::string title, artist, album_artist, album, album_key;
  std::optional<std::int64_t> year;
  std::int64_t disc = 0, track = 0;
  std::optional<std::string> artwork, album_artwork;
  std::optional<double> duration;
  std::int64_t is_favorite = 0, is_available = 0;
};

// Gives each test a fresh folder tree and library. The members are initialised in the order of
// declaration, and both later ones use the temporary folder, so it has to stay first; it is also
// destroyed last, after the library.
class MusicIndex : public ::testing::Test {
 protected:
  TempDir t;
  fs::path music = t / "music";
  // The lambda lets the folder be created before the library is opened in it, within a member
  // initialiser.
  db::LibraryContext library = [this] {
    fs::create_directories(t / "lib");
    return db::open_library(t / "lib", "Test");
  }();

  void index(const fs::path& p, bool force = false) { index_music_track(library, 1, p, force); }

  // Finds a track by its exact path text, so a test must pass the path it indexed. No value means
  // the track is not in the database or has no album to join.
  std::optional<TrackRow> row(const fs::path& p) {
    auto conn = library.pool.get();
    auto st = conn->prepare(
        "SELECT t.title, t.artist, t.album_artist, a.title, a.album_key, t.year, t.disc_number, t.track_number, "
        "t.artwork_path, a.artwork_path, t.duration, t.is_favorite, t.is_available "
        "FROM music_tracks t JOIN music_albums a ON a.id = t.album_id WHERE t.path = ?1");
    st.bind(1, p.string());
    if (!st.step()) return std::nullopt;
    return TrackRow{st.get<std::string>(0),
                    st.get<std::string>(1),
                    st.get<std::string>(2),
                    st.get<std::string>(3),
                    st.get<std::string>(4),
                    st.get<std::optional<std::int64_t>>(5),
                    st.get<std::int64_t>(6),
                    st.get<std::int64_t>(7),
                    st.get<std::optional<std::string>>(8),
                    st.get<std::optional<std::string>>(9),
                    st.get<std::optional<double>>(10),
                    st.get<std::int64_t>(11),
                    st.get<std::int64_t>(12)};
  }

  std::int64_t count(const std::string& sql) { return library.pool.get()->query_one<std::int64_t>(sql); }
};

TEST(MusicFields, YearAndNumberTexts) {
  using O = std::optional<std::string>;
  struct YearCase {
    O year, date;
    std::optional<std::int64_t> want;
  };
  // The year text is tried first and the date can stand in for it: "x" with "2004x" gives 2004. An
  // absent year and an unreadable one differ, though. The same over-long date gives 9999 when
  // there is no year text, but nothing when the year text is "ab". A year of zero counts as none.
  const YearCase years[] = {
      {O(" 1999-05-01"), {}, 1999},  {{}, O(" 1999-05-01"), 1999}, {O("0000"), {}, std::nullopt},
      {O("99"), O("99"), 99},        {O("x"), O("2004x"), 2004},   {{}, O("abc"), std::nullopt},
      {{}, O("99999999999999999999999"), 9999}, {O("ab"), O("99999999999999999999999"), std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : years) EXPECT_EQ(parse_year(c.year, c.date), c.want) << c.year.value_or("-") << "/" << c.date.value_or("-");

  struct NumberCase {
    O text;
    std::int64_t fallback, want;
  };
  // Leading digits are taken and the rest ignored, so "3/12" gives 3 and "12 of 14" gives 12. Text
  // without leading digits gives the fallback, and so does 4294967296, which is 2^32 and one too
  // many for 32 bits.
  const NumberCase numbers[] = {
      {O("3/12"), 0, 3}, {O("A3"), 0, 0},  {O(""), 1, 1},          {O("+7"), 0, 7},
      {O("07"), 0, 7},   {{}, 1, 1},       {O("4294967296"), 0, 0}, {O("12 of 14"), 1, 12},
  };
  for (const auto& c : numbers) EXPECT_EQ(parse_number(c.text, c.fallback), c.want) << c.text.value_or("-");

  // Case, spaces and punctuation are dropped while letters and digits stay. The last check shows
  // that this goes beyond ASCII: the Roman numeral is lower-cased and the fraction is kept.
  EXPECT_EQ(normalize_match_text("Blue Hour (Remastered 2009)"), "bluehourremastered2009");
  EXPECT_EQ(normalize_match_text("Unknown Album"), "unknownalbum");
  EXPECT_EQ(normalize_match_text("ÉTÉ — Ⅻ ½!"), "étéⅻ½");
}

TEST_F(MusicIndex, TagsGiveTracksAndAlbumsWithDefaults) {
  make_mp3(music / "plain" / "song.mp3", {});
  make_mp3(music / "plain" / "other.mp3", {});
  make_mp3(music / "tagged" / "01.mp3",
           {{"title", "Opening"}, {"artist", "The Lanterns"}, {"album", "Live!"}, {"date", " 1999-05-01"},
            {"track", "3/12"}, {"disc", "2"}, {"genre", "Jazz"}});
  make_mp3(music / "tagged" / "02.mp3",
           {{"title", "Second"}, {"artist", "Solo"}, {"album_artist", "The Lanterns"}, {"album", "Live!"},
            {"date", "0000"}, {"track", "A3"}});
  for (const auto& p : {music / "plain" / "song.mp3", music / "plain" / "other.mp3", music / "tagged" / "01.mp3",
                        music / "tagged" / "02.mp3"})
    index(p);

  auto song = row(music / "plain" / "song.mp3");
  ASSERT_TRUE(song);
  // Without a title tag the name of the file stands in, less its extension.
  EXPECT_EQ(song->title, "song");
  EXPECT_EQ(song->artist, "Unknown Artist");
  EXPECT_EQ(song->album_artist, "Unknown Artist");
  EXPECT_EQ(song->album, "Unknown Album");
  // The path in the key keeps untagged files from merging into one big "Unknown Album".
  EXPECT_EQ(song->album_key, "untagged:" + (music / "plain" / "song.mp3").string());
  EXPECT_EQ(song->disc, 1);
  EXPECT_EQ(song->track, 0);
  EXPECT_FALSE(song->year);
  ASSERT_TRUE(song->duration);
  // The tolerance is wide because mp3 sound is stored in whole frames with padding, so the clip is
  // not exactly half a second long.
  EXPECT_NEAR(*song->duration, 0.5, 0.2);
  // Every untagged file is an album of its own.
  EXPECT_EQ(row(music / "plain" / "other.mp3")->album_key, "untagged:" + (music / "plain" / "other.mp3").string());

  auto first = row(music / "tagged" / "01.mp3");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Opening");
  EXPECT_EQ(first->album_artist, "The Lanterns");  // from the artist
  EXPECT_EQ(first->year, 1999);
  EXPECT_EQ(first->track, 3);
  EXPECT_EQ(first->disc, 2);
  // The key joins album artist, album and year, lower-cased but with punctuation kept. The literal
  // is split because a hex escape takes in every hex digit that follows, so the year would
  // otherwise become part of the escape.
  EXPECT_EQ(first->album_key, "the lanterns\x1flive!\x1f" "1999");

  auto second = row(music / "tagged" / "02.mp3");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->artist, "Solo");
  EXPECT_EQ(second->album_artist, "The Lanterns");
  EXPECT_FALSE(second->year);
  EXPECT_EQ(second->track, 0);
  // A missing year enters the key as 0, so this track does not share an album with the 1999 one
  // despite the same artist and title.
  EXPECT_EQ(second->album_key, "the lanterns\x1flive!\x1f" "0");
  // Two untagged files and two years of "Live!" make four albums.
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_albums"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_albums WHERE genre = 'Jazz'"), 1);

  // Not music, or gone: nothing happens.
  index(music / "plain" / "cover.jpg");
  index(music / "plain" / "gone.mp3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_tracks"), 4);
}

TEST_F(MusicIndex, SameEmbeddedCoverIsStoredOnce) {
  make_picture(t / "pic" / "cover.png", 48, 40, "blue");
  make_mp3(music / "a" / "1.mp3", {{"title", "One"}, {"album", "Shared Cover"}, {"artist", "X"}}, t / "pic" / "cover.png");
  make_mp3(music / "b" / "2.mp3", {{"title", "Two"}, {"album", "Another One"}, {"artist", "Y"}}, t / "pic" / "cover.png");
  index(music / "a" / "1.mp3");
  index(music / "b" / "2.mp3");

  // The stored file is named after the SHA-256 of the picture's bytes. Two tracks with the same
  // picture therefore arrive at the same name, whatever their albums are.
  const fs::path want = artwork_dir(library.root) / (music_index_sha256_hex(read_file(t / "pic" / "cover.png")) + ".png");
  EXPECT_EQ(row(music / "a" / "1.mp3")->artwork, want.string());
  EXPECT_EQ(row(music / "b" / "2.mp3")->artwork, want.string());
  EXPECT_EQ(row(music / "a" / "1.mp3")->album_artwork, want.string());
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(artwork_dir(library.root))) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);  // no temporary file left either
  // Decoding the file shows that the whole picture was stored, not just something under the right
  // name.
  const Picture stored = decode_image_file(files.front());
  EXPECT_EQ(stored.width, 48u);
  EXPECT_EQ(stored.height, 40u);
  EXPECT_EQ(read_file(want).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(MusicIndex, FolderPictures) {
  // Cover.JPG is found although no fixed name matches on a case-sensitive file system.
  make_picture(music / "upper" / "Cover.JPG", 30, 30);
  make_mp3(music / "upper" / "t.mp3", {{"title", "T"}, {"album", "Upper Case"}, {"artist", "A"}});
  index(music / "upper" / "t.mp3");
  // A folder picture is referred to where it lies, unlike an embedded one, which is written to the
  // library's artwork folder.
  EXPECT_EQ(row(music / "upper" / "t.mp3")->artwork, (music / "upper" / "Cover.JPG").string());

  // Back-side art alone is no cover.
  make_picture(music / "back" / "back.jpg", 30, 30);
  make_mp3(music / "back" / "t.mp3", {{"title", "T"}, {"album", "Back Side"}, {"artist", "A"}});
  index(music / "back" / "t.mp3");
  EXPECT_FALSE(row(music / "back" / "t.mp3")->artwork);

  // Two nearly square scans are ambiguous; one square and one oblong picks the square one.
  make_picture(music / "scans" / "scan1.jpg", 100, 100);
  // At 100 by 98 this still counts as square, so neither scan stands out and no artwork is chosen.
  // In the other folder 100 by 80 does not, which leaves one candidate.
  make_picture(music / "scans" / "scan2.jpg", 100, 98);
  make_picture(music / "scan" / "scan1.jpg", 100, 100);
  make_picture(music / "scan" / "scan2.jpg", 100, 80);
  make_mp3(music / "scans" / "t.mp3", {{"title", "T"}, {"album", "Scans"}, {"artist", "A"}});
  make_mp3(music / "scan" / "t.mp3", {{"title", "T"}, {"album", "Scan"}, {"artist", "A"}});
  index(music / "scans" / "t.mp3");
  index(music / "scan" / "t.mp3");
  EXPECT_FALSE(row(music / "scans" / "t.mp3")->artwork);
  EXPECT_EQ(row(music / "scan" / "t.mp3")->artwork, (music / "scan" / "scan1.jpg").string());

  // A picture named after the album wins over cover.jpg.
  make_picture(music / "named" / "cover.jpg", 30, 30);
  make_picture(music / "named" / "Blue Hour.png", 30, 30);
  // The match need not be exact: the album normalises to "bluehourremastered2009" and the
  // picture's name to "bluehour", which is just its beginning.
  make_mp3(music / "named" / "t.mp3", {{"title", "T"}, {"album", "Blue Hour (Remastered 2009)"}, {"artist", "A"}});
  index(music / "named" / "t.mp3");
  EXPECT_EQ(row(music / "named" / "t.mp3")->artwork, (music / "named" / "Blue Hour.png").string());
}

TEST_F(MusicIndex, FolderOfSeveralAlbumsGetsNoFolderArtworkUnlessNamedAfterOne) {
  make_picture(music / "mixed" / "cover.jpg", 30, 30);
  make_mp3(music / "mixed" / "1.mp3", {{"title", "1"}, {"album", "First Album"}, {"artist", "A"}});
  make_mp3(music / "mixed" / "2.mp3", {{"title", "2"}, {"album", "Second Album"}, {"artist", "A"}});
  index(music / "mixed" / "1.mp3");
  index(music / "mixed" / "2.mp3");
  // By now the database holds two albums for this folder, so cover.jpg could belong to either and
  // is given to neither.
  EXPECT_FALSE(row(music / "mixed" / "2.mp3")->artwork);
  // The first track took the cover before the second album was known; forced, it drops it.
  index(music / "mixed" / "1.mp3", true);
  EXPECT_FALSE(row(music / "mixed" / "1.mp3")->artwork);
  // The album must lose the picture as well, or it would go on showing a cover that its track no
  // longer has.
  EXPECT_FALSE(row(music / "mixed" / "1.mp3")->album_artwork);

  // Here the folder's own name settles the matter: it equals the first album's title, so the cover
  // belongs to that album even with a second one present.
  make_picture(music / "First Album" / "cover.jpg", 30, 30);
  make_mp3(music / "First Album" / "1.mp3", {{"title", "1"}, {"album", "First Album"}, {"artist", "B"}});
  make_mp3(music / "First Album" / "2.mp3", {{"title", "2"}, {"album", "Second Album"}, {"artist", "B"}});
  index(music / "First Album" / "1.mp3");
  index(music / "First Album" / "2.mp3");
  EXPECT_EQ(row(music / "First Album" / "1.mp3")->artwork, (music / "First Album" / "cover.jpg").string());
  EXPECT_FALSE(row(music / "First Album" / "2.mp3")->artwork);
}

TEST_F(MusicIndex, FolderWithWildcardCharactersSeesOnlyItsOwnTracks) {
  // In a SQL LIKE pattern "_" stands for one character and "%" for a run of them, so "a_b" would
  // also match "axb", and "50%" would match "50x". The neighbours hold other albums; if they were
  // counted, the folder would seem mixed and lose its cover.
  make_mp3(music / "axb" / "y.mp3", {{"title", "Y"}, {"album", "Beta Sessions"}, {"artist", "B"}});
  make_picture(music / "a_b" / "cover.jpg", 30, 30);
  make_mp3(music / "a_b" / "x.mp3", {{"title", "X"}, {"album", "Alpha Sessions"}, {"artist", "A"}});
  make_picture(music / "50%" / "cover.jpg", 30, 30);
  make_mp3(music / "50%" / "x.mp3", {{"title", "X"}, {"album", "Gamma Sessions"}, {"artist", "A"}});
  make_mp3(music / "50x" / "y.mp3", {{"title", "Y"}, {"album", "Delta Sessions"}, {"artist", "B"}});
  // The neighbours go first so that their rows exist when the folders under test are examined.
  index(music / "axb" / "y.mp3");
  index(music / "50x" / "y.mp3");
  index(music / "a_b" / "x.mp3");
  index(music / "50%" / "x.mp3");
  EXPECT_EQ(row(music / "a_b" / "x.mp3")->artwork, (music / "a_b" / "cover.jpg").string());
  EXPECT_EQ(row(music / "50%" / "x.mp3")->artwork, (music / "50%" / "cover.jpg").string());
}

TEST_F(MusicIndex, UnchangedFilesAreSkippedUnlessForcedOrUnavailable) {
  const fs::path p = music / "edit" / "t.mp3";
  make_mp3(p, {{"title", "TitleAAA"}, {"album", "Edits"}, {"artist", "A"}});
  index(p);
  // Sets a value that comes from the user and not from the file, to see whether indexing again
  // keeps it.
  library.pool.get()->execute("UPDATE music_tracks SET is_favorite = 1");

  // Edit the title in place: same size, and the modification time put back.
  const auto mtime = fs::last_write_time(p);
  std::string bytes = read_file(p);
  const auto at = bytes.find("TitleAAA");
  ASSERT_NE(at, std::string::npos);
  // The new title has the same 8 characters, which keeps the file size and the lengths inside the
  // ID3 tag right.
  bytes.replace(at, 8, "TitleBBB");
  tessara::testing::write_file(p, bytes);
  // Must follow the write, which sets a new modification time.
  fs::last_write_time(p, mtime);

  index(p);
  // The old title proves that the file was not read again: size and time match, so nothing shows
  // the change. The forced call then picks it up.
  EXPECT_EQ(row(p)->title, "TitleAAA");
  index(p, true);
  EXPECT_EQ(row(p)->title, "TitleBBB");
  EXPECT_EQ(row(p)->is_favorite, 1);  // survives the rewrite

  // An unavailable track is never skipped: it is re-read and becomes available again.
  bytes.replace(at, 8, "TitleCCC");
  tessara::testing::write_file(p, bytes);
  // With size and time unchanged once more, the cleared is_available flag is what causes the file
  // to be read.
  fs::last_write_time(p, mtime);
  library.pool.get()->execute("UPDATE music_tracks SET is_available = 0");
  index(p);
  EXPECT_EQ(row(p)->title, "TitleCCC");
  EXPECT_EQ(row(p)->is_available, 1);
  EXPECT_EQ(row(p)->is_favorite, 1);
}

TEST_F(MusicIndex, MovingToAnotherAlbumRecomputesBothAlbumsArtwork) {
  make_picture(t / "pic" / "a.png", 20, 20, "red");
  make_picture(t / "pic" / "b.png", 20, 20, "green");
  const fs::path one = music / "x" / "1.mp3";
  const fs::path two = music / "y" / "2.mp3";
  // Both files share artist and album and have no year, so they get the same album key. Their
  // pictures differ, which shows whose artwork the album takes.
  make_mp3(one, {{"title", "1"}, {"album", "Album A"}, {"artist", "A"}, {"track", "1"}}, t / "pic" / "a.png");
  make_mp3(two, {{"title", "2"}, {"album", "Album A"}, {"artist", "A"}, {"track", "2"}}, t / "pic" / "b.png");
  index(one);
  index(two);
  EXPECT_EQ(row(two)->album_artwork, row(one)->artwork);  // track 1 leads

  make_mp3(one, {{"title", "1"}, {"album", "Album B"}, {"artist", "A"}}, t / "pic" / "a.png");
  // Forced, so that the test does not depend on the rewritten file differing in size or time.
  index(one, true);
  EXPECT_EQ(row(one)->album, "Album B");
  EXPECT_EQ(row(one)->album_artwork, row(one)->artwork);
  // The second track was not indexed again; its album changed because the first one left. Without
  // that update the album would still show the red picture of a track it no longer has.
  EXPECT_EQ(row(two)->album_artwork, row(two)->artwork);  // album A now shows its remaining track
}

TEST(MusicArtworkPaths, ManagedPathsAndMarker) {
  EXPECT_TRUE(is_managed_artwork_path("/lib", "/lib/music-artwork/ab.png"));
  // A root given with a trailing slash is accepted together with the doubled slash that results
  // from it.
  EXPECT_TRUE(is_managed_artwork_path("/lib/", "/lib//music-artwork/ab.png"));
  // The folder name must match as a whole; a neighbour that merely starts with the same text does
  // not count.
  EXPECT_FALSE(is_managed_artwork_path("/lib", "/lib/music-artwork-old/ab.png"));
  EXPECT_FALSE(is_managed_artwork_path("/lib", "/music/cover.jpg"));

  TempDir t;
  const fs::path marker = artwork_version_marker_path(t.path(), 12);
  EXPECT_EQ(marker.filename(), "music-artwork-v2-12");
  // Starts from an existing file with other content, made readable to others below, so the write
  // has to replace the text and tighten the permissions too.
  tessara::testing::write_file(marker, "old content");
  ::chmod(marker.c_str(), 0644);
  write_artwork_version_marker(marker);
  EXPECT_EQ(read_file(marker), "2");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it sits in the private data folder
  // A regular file in place of the parent folder makes the write fail for root as well, which a
  // permission test would not.
  tessara::testing::write_file(t / "plain-file", "x");
  EXPECT_THROW(write_artwork_version_marker(t / "plain-file" / "m"), core::AppError);
}

}  // namespace
}  // namespace tessara::services::music
