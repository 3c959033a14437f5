// POST /api/images/{image_id}/adjust against the real server.
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <sys/mount.h>

#include "item_routes_fixture.h"
#include "platform/file_io.h"
#include "services/media/adjusted_image_save.h"
#include "services/media/image_adjustment.h"
#include "services/media/file_identity.h"
#include "services/media/image_decode.h"
#include "services/media/thumbnails.h"
#include "services/metadata/png_fixture.h"
#include "services/metadata/png_text.h"
#include "support/image_fixtures.h"
#include "support/mount_namespace.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

namespace tt = tessara::testing;

// Builds a picture whose bytes follow from position alone, so equal arguments give equal pixels.
// Colour values wrap at 256; pixel (0,0) of an RGB picture is 0, 40, 80. A fourth channel runs
// from 100 to 149 across x, so it is neither fully clear nor fully opaque and a dropped or
// flattened alpha shows.
services::Picture gradient(std::uint32_t w, std::uint32_t h, int channels) {
  services::Picture p;
  p.width = w;
  p.height = h;
  p.channels = channels;
  // Width and channels must be set before this, since row_bytes() takes no arguments. The index
  // below packs rows without padding.
  p.pixels.resize(p.row_bytes() * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        p.pixels[(static_cast<std::size_t>(y) * w + x) * channels + c] =
            static_cast<std::uint8_t>(c == 3 ? 100 + (x % 50) : (x * 7 + y * 3 + c * 40) & 0xff);
  return p;
}

// Lists entries whose name starts with ".tessara-"; rfind with position 0 matches only at the
// start. The order is that of the directory iterator, so callers only ask whether the list is
// empty.
std::vector<std::string> work_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".tessara-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// Each test gets its own server and media folder, so ids, rows and leftover files of one test
// can't reach another.
class AdjustRoute : public ::testing::Test {
 protected:
  ItemServer server;
  // Initialised from server.temp(), so it must stay declared after server.
  fs::path media = server.temp() / "media";

  void SetUp() override { fs::create_directories(media); }

  fs::path picture(const std::string& name, std::uint32_t w = 48, std::uint32_t h = 32, int channels = 3) {
    tt::write_picture(media / name, gradient(w, h, channels));
    return media / name;
  }
  // Sends the adjustment with the library named "primary", while the server's replies name it by
  // its uuid; the tests compare against server.uuid() for that reason.
  Reply adjust(std::int64_t id, const core::Json& body, std::int64_t directory = 1,
               const std::string& library = "primary") {
    return server.send_json("POST",
                            "/api/images/" + std::to_string(id) + "/adjust?directory_id=" + std::to_string(directory) +
                                "&library_id=" + library,
                            body);
  }
  // The default brightness of 20 makes a call that passes only a hash a real adjustment. With all
  // three values at zero the route answers that there is nothing to do.
  static core::Json values(const std::string& hash, int b = 20, int c = 0, int g = 0) {
    return core::Json{{"brightness", b}, {"contrast", c}, {"gamma", g}, {"expected_file_hash", hash}};
  }
  // Counts rows in that directory's own database. The hash is pasted into the SQL text, so pass
  // only plain hash strings.
  std::int64_t rows_with_hash(std::int64_t dir, const std::string& hash) {
    return server.query_dir(dir, "SELECT COUNT(*) FROM images WHERE file_hash = '" + hash + "'");
  }
};

TEST_F(AdjustRoute, EveryFormatIsRewrittenInPlace) {
  // Raised before each use, so a.png is 41 wide and g.tiff 47. Without this b.JPG and f.jpeg, or
  // d.tif and g.tiff, would start from the same pixels, and an adjusted result equal to another
  // image of the directory is refused.
  std::uint32_t width = 40;
  for (const std::string name : {"a.png", "b.JPG", "c.webp", "d.tif", "e.bmp", "f.jpeg", "g.tiff"}) {
    SCOPED_TRACE(name);
    const auto path = picture(name, ++width);
    const auto id = server.add_file(1, path);
    const std::string old_hash = services::compute_file_hash(path);
    fs::create_directories(server.thumbnails());
    // Planted under the old hash so that its removal can be seen after the adjustment.
    tt::write_file(services::thumbnail_path(server.library().root, old_hash), "old thumbnail");

    const auto r = adjust(id, values(old_hash, 30, 10, -20));
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto j = r.json();
    const std::string hash = services::compute_file_hash(path);
    // Drops the dot and lowers the case, as the reply does: b.JPG is reported with "jpg" although
    // the file on disk keeps its name.
    std::string ext = fs::path(name).extension().string().substr(1);
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(ch));
    // Collects the whole key list, so an added field fails the test as surely as a missing one.
    // The expected names stand in alphabetical order, the order in which the object iterates.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"adjusted", "brightness", "contrast", "file_hash", "file_modified_at",
                                               "file_size", "filename", "gamma", "height", "thumbnail_url", "url",
                                               "width"}));
    EXPECT_EQ(j["adjusted"], true);
    EXPECT_EQ(j["brightness"], 30);
    EXPECT_EQ(j["gamma"], -20);
    EXPECT_EQ(j["file_hash"], hash);
    EXPECT_NE(hash, old_hash);
    // The reported filename is made from the first 16 characters of the new hash, not from the
    // name on disk.
    EXPECT_EQ(j["filename"], hash.substr(0, 16) + "." + ext);
    EXPECT_EQ(j["file_size"], static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_EQ(j["width"], width);
    EXPECT_EQ(j["height"], 32);
    EXPECT_TRUE(j["file_modified_at"].is_string());
    // The request said "primary", but the links carry the uuid. With the hash in them, they also
    // differ from links to the content before the adjustment.
    const std::string locator = "?directory_id=1&library_id=" + server.uuid() + "&file_hash=" + hash;
    EXPECT_EQ(j["url"], "/api/images/" + std::to_string(id) + "/file" + locator);
    EXPECT_EQ(j["thumbnail_url"], "/api/images/" + std::to_string(id) + "/thumbnail" + locator);

    EXPECT_EQ(rows_with_hash(1, hash), 1);
    // The recorded path is still the original one: the content changes, the location doesn't.
    EXPECT_EQ(server.query_dir(1, "SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(id) +
                                      " AND original_path = '" + path.string() + "'"),
              1);
    // VP8L is the chunk of a lossless WebP, so a real thumbnail was made under the new hash.
    EXPECT_EQ(tt::webp_kind(services::thumbnail_path(server.library().root, hash)), "VP8L");
    // No other item has the old hash here, so its thumbnail goes.
    // OldThumbnailStaysWhileAnotherImageShowsIt covers the opposite case.
    EXPECT_FALSE(fs::exists(services::thumbnail_path(server.library().root, old_hash)));
    const auto decoded = services::decode_image_file(path);
    EXPECT_EQ(decoded.width, width);
    EXPECT_EQ(decoded.height, 32u);
    EXPECT_TRUE(work_names(media).empty());
    EXPECT_TRUE(work_files(server.thumbnails()).empty());
  }
}

TEST_F(AdjustRoute, APictureTurnedByItsOrientationStaysUpright) {
  // Stored 64 x 48 with its red quarter top left; orientation 6 shows it turned a quarter clockwise:
  // 48 x 64 with the red quarter top right.
  for (const std::string name : {"phone.jpg", "phone.png", "phone.webp", "phone.tif"}) {
    SCOPED_TRACE(name);
    const fs::path path = media / name;
    tt::write_picture(path, tt::red_corner_picture(64, 48), 6);
    // Makes sure the JPEG really carries the orientation; without it the upright checks below
    // would prove nothing about turning.
    if (name == "phone.jpg") {
      ASSERT_EQ(services::ImageRows::open(path).orientation(), 6);
    }
    const services::Picture before = tt::shown_picture(path);
    // Kept as 64-bit values so they compare directly with the query results and serve in the
    // products below.
    const std::int64_t w = before.width, h = before.height;
    // Measured rather than assumed, because the reader may show a format unturned. Shown turned,
    // the red is top right and this is true; shown as stored, it is top left and this is false.
    // Either way the picture must look the same afterwards.
    const bool upright_red = tt::is_red_at(before, w - 1, 0);
    const auto id = server.add_file(1, path);

    const auto r = adjust(id, values(services::compute_file_hash(path), 10));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["width"], w);
    EXPECT_EQ(r.json()["height"], h);
    // Shared tail of the two queries below; the leading space separates it from the column name.
    const std::string where = " FROM images WHERE id = " + std::to_string(id);
    EXPECT_EQ(server.query_dir(1, "SELECT width" + where), w);
    EXPECT_EQ(server.query_dir(1, "SELECT height" + where), h);

    // The file shows as it did, and so does its new thumbnail.
    for (const fs::path& shown_from :
         {path, services::thumbnail_path(server.library().root, r.json()["file_hash"].get<std::string>())}) {
      SCOPED_TRACE(shown_from.filename().string());
      const services::Picture after = tt::shown_picture(shown_from);
      // Compares proportions by cross-multiplying, because a thumbnail may have another size than
      // the file. For a file shown as 48 x 64, both sides are 48 * 64 = 3072.
      EXPECT_EQ(after.width * h, after.height * w);
      EXPECT_EQ(tt::is_red_at(after, after.width - 1, 0), upright_red);
      // The red corner is at exactly one of the two top corners, so this must be the reverse of
      // the check before it.
      EXPECT_EQ(tt::is_red_at(after, 0, 0), !upright_red);
    }
  }
}

// The refusals share one directory and one good PNG; the last three checks show that none of them
// changed its bytes, its row or the folder.
TEST_F(AdjustRoute, NothingToDoAndRefusals) {
  const auto png = picture("a.png");
  const std::string hash = services::compute_file_hash(png);
  const auto id = server.add_file(1, png);

  auto none = adjust(id, values(hash, 0, 0, 0));
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, R"({"adjusted":false,"message":"No adjustments needed"})");
  // All values are zero again but the hash is wrong, and the reply is a refusal: the hash is
  // compared before the route decides that nothing needs doing.
  auto stale = adjust(id, values("0000000000000000", 0, 0, 0));
  EXPECT_EQ(stale.status, 400u);
  EXPECT_EQ(stale.detail(), "Image changed since the adjustment operation started");

  // Brightness and gamma are both out of range; only brightness is reported, so it is checked
  // first.
  auto range = adjust(id, values(hash, 500, 0, 500));
  EXPECT_EQ(range.status, 400u);
  EXPECT_EQ(range.detail(), "Brightness must be between -200 and +200");

  // The bytes are no real GIF, yet the reply names the extension, in lower case, and not a
  // decoding failure.
  const auto gif = media / "b.GIF";
  tt::write_file(gif, "GIF89a not really");
  const auto gif_id = server.add_file(1, gif);
  EXPECT_EQ(adjust(gif_id, values(services::compute_file_hash(gif))).detail(), "Cannot adjust .gif files");
  // Without an extension nothing stands between the dot and "files" in the message.
  const auto bare = media / "noext";
  tt::write_file(bare, "bytes");
  EXPECT_EQ(adjust(server.add_file(1, bare), values(services::compute_file_hash(bare))).detail(),
            "Cannot adjust . files");

  fs::copy_file(png, media / "twin.png");
  // gone.png is never created, yet the reply speaks of several existing paths: what counts is what
  // the file rows record, not what is on disk.
  const auto two = server.add_item(1, "1111111111111111",
                                   {FileRow{(media / "twin.png").string()}, FileRow{(media / "gone.png").string()}});
  auto ambiguous = adjust(two, values(hash));
  EXPECT_EQ(ambiguous.status, 400u);
  EXPECT_EQ(ambiguous.detail(), "Image adjustment is ambiguous because multiple existing file paths share this image");

  // The link leads to a valid PNG and the request carries that PNG's hash, so being a link is the
  // only ground for refusal.
  fs::create_symlink(png, media / "link.png");
  auto link = adjust(server.add_item(1, "2222222222222222", {FileRow{(media / "link.png").string()}}), values(hash));
  EXPECT_EQ(link.status, 400u);
  EXPECT_EQ(link.detail(), "Image adjustments do not follow symbolic links");

  EXPECT_EQ(adjust(id + 100, values(hash)).detail(),
            "Image " + std::to_string(id + 100) + " not found in library '" + server.uuid() + "' directory 1");
  EXPECT_EQ(adjust(id, values(hash), 9).detail(), "Directory 9 not found in library '" + server.uuid() + "'");

  EXPECT_EQ(services::compute_file_hash(png), hash);
  EXPECT_EQ(rows_with_hash(1, hash), 1);
  EXPECT_TRUE(work_names(media).empty());
}

TEST_F(AdjustRoute, ResultEqualToAnotherImageOfTheDirectoryIsRefused) {
  // The same picture adjusted in another directory tells the hash the adjustment will produce.
  const auto a = picture("a.png");
  const auto copy = media / "copy.png";
  fs::copy_file(a, copy);
  const std::string hash = services::compute_file_hash(a);
  // Registered in directory 2, so this first adjustment meets no equal image and can succeed.
  const auto copy_id = server.add_file(2, copy);
  const auto first = adjust(copy_id, values(hash), 2);
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string adjusted_hash = first.json()["file_hash"];

  const auto id = server.add_file(1, a);
  // The row has the future hash, but its file is recorded as absent and was never written. The
  // duplicate check therefore goes by the images rows of the directory.
  server.add_item(1, adjusted_hash, {FileRow{(media / "other.png").string(), false}});
  // Same bytes and same values as the first adjustment, so the encoder must give the same hash
  // again.
  const auto r = adjust(id, values(hash));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.detail(), "Adjusted image duplicates another image in this directory");
  EXPECT_EQ(services::compute_file_hash(a), hash);
  EXPECT_EQ(rows_with_hash(1, hash), 1);
  EXPECT_TRUE(work_names(media).empty());
  EXPECT_TRUE(work_files(server.thumbnails()).empty());
}

TEST_F(AdjustRoute, OldThumbnailStaysWhileAnotherImageShowsIt) {
  const auto a = picture("a.png");
  const std::string hash = services::compute_file_hash(a);
  const auto id = server.add_file(1, a);
  // Another directory holds the same hash. Thumbnails are kept per library and named by hash, so
  // dropping the old one must take other directories into account.
  server.add_item(3, hash, {FileRow{(media / "elsewhere.png").string()}});
  fs::create_directories(server.thumbnails());
  const auto old_thumb = services::thumbnail_path(server.library().root, hash);
  tt::write_file(old_thumb, "old thumbnail");
  ASSERT_EQ(adjust(id, values(hash)).status, 200u);
  // Comparing the content shows the thumbnail was neither deleted nor written anew.
  EXPECT_EQ(tt::read_file(old_thumb), "old thumbnail");
}

TEST_F(AdjustRoute, FailingRowUpdateLeavesTheFile) {
  const auto a = picture("a.png");
  const std::string hash = services::compute_file_hash(a);
  const std::string before = tt::read_file(a);
  const auto id = server.add_file(1, a);
  // Lets the adjustment run until it updates the images row, then aborts it. The trigger's text
  // comes back in the error detail.
  server.exec_dir(1, "CREATE TRIGGER no_update BEFORE UPDATE ON images BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto r = adjust(id, values(hash));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.detail(), "Database error: refused");
  // Byte for byte the old file: a failed row update must not leave new pixels behind a row with
  // the old hash.
  EXPECT_EQ(tt::read_file(a), before);
  EXPECT_EQ(rows_with_hash(1, hash), 1);
  EXPECT_TRUE(work_names(media).empty());
  EXPECT_TRUE(work_files(server.thumbnails()).empty());
}

TEST_F(AdjustRoute, TwoConcurrentAdjustmentsOneWins) {
  // Large, so that preparing the result takes long enough for the two requests to overlap.
  const auto a = picture("a.png", 1600, 1200);
  const std::string hash = services::compute_file_hash(a);
  const auto id = server.add_file(1, a);
  // std::launch::async gives each request its own thread; a deferred call would only run at get(),
  // one after the other.
  auto one = std::async(std::launch::async, [&] { return adjust(id, values(hash, 10)); });
  auto two = std::async(std::launch::async, [&] { return adjust(id, values(hash, -10)); });
  const Reply r1 = one.get();
  const Reply r2 = two.get();
  // If neither request succeeds, won is r2 and its status check fails; if both do, lost is r2 and
  // fails the 400 check. Exactly one success passes.
  const Reply& won = r1.status == 200 ? r1 : r2;
  const Reply& lost = r1.status == 200 ? r2 : r1;
  EXPECT_EQ(won.status, 200u) << r1.body << r2.body;
  EXPECT_EQ(lost.status, 400u);
  // This is the message for a change found late. A request that started after the other had
  // finished would get "since the adjustment operation started" instead, so the test needs both to
  // pass the first hash check.
  EXPECT_EQ(lost.detail(), "Image changed while adjustments were being prepared");
  EXPECT_EQ(services::compute_file_hash(a), won.json()["file_hash"]);
  EXPECT_TRUE(work_names(media).empty());
}

TEST_F(AdjustRoute, KeptMetadataAndChannels) {
  // A grey JPEG comes back as RGB; an RGBA PNG keeps alpha and its text chunks.
  tt::write_picture(media / "grey.jpg", gradient(40, 30, 1));
  const auto grey_id = server.add_file(1, media / "grey.jpg");
  ASSERT_EQ(adjust(grey_id, values(services::compute_file_hash(media / "grey.jpg"))).status, 200u);
  EXPECT_EQ(services::decode_image_file(media / "grey.jpg").channels, 3);

  tt::write_picture(media / "alpha.png", gradient(40, 30, 4));
  std::string bytes = tt::read_file(media / "alpha.png");
  // Offset 33 is the end of the header: 8 bytes of PNG signature and 25 of the IHDR chunk (4
  // length, 4 type, 13 data, 4 checksum). A chunk may start there; any offset inside IHDR would
  // break the file.
  bytes.insert(33, tt::text_chunk("parameters", "a prompt, Steps: 20"));
  tt::write_file(media / "alpha.png", bytes);
  const auto png_id = server.add_file(1, media / "alpha.png");
  // Only gamma is set, so a single non-zero value is enough to cause a rewrite.
  const auto r = adjust(png_id, values(services::compute_file_hash(media / "alpha.png"), 0, 0, 40));
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto decoded = services::decode_image_file(media / "alpha.png");
  EXPECT_EQ(decoded.channels, 4);
  // The fourth byte is the alpha of pixel (0,0), which gradient() set to 100 + 0; the gamma change
  // must touch colour only.
  EXPECT_EQ(decoded.pixels[3], 100);
  const auto text = services::metadata::read_png_text_chunks(media / "alpha.png");
  ASSERT_FALSE(text.error.has_value());
  ASSERT_TRUE(text.map.count("parameters"));
  EXPECT_EQ(text.map.at("parameters"), "a prompt, Steps: 20");

  // A JPEG's EXIF orientation and ICC profile.
  services::ensure_vips_started();
  // libvips uses this buffer without copying it, so pic must outlive img.
  const services::Picture pic = gradient(40, 30, 3);
  VipsImage* img = vips_image_new_from_memory(pic.pixels.data(), pic.pixels.size(), 40, 30, 3, VIPS_FORMAT_UCHAR);
  ASSERT_NE(img, nullptr);
  img->Type = VIPS_INTERPRETATION_sRGB;
  vips_image_set_int(img, "orientation", 6);
  const auto jpg = media / "exif.jpg";
  // "srgb" names a profile built into libvips, which embeds it in the file; the closing nullptr
  // ends the option list.
  ASSERT_EQ(vips_jpegsave(img, jpg.c_str(), "profile", "srgb", nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
  const auto jpg_id = server.add_file(1, jpg);
  ASSERT_EQ(adjust(jpg_id, values(services::compute_file_hash(jpg), -15)).status, 200u);
  VipsImage* back = nullptr;
  // Loaded with libvips directly to read the header fields, which a decoded Picture doesn't offer
  // here.
  ASSERT_EQ(vips_jpegload(jpg.c_str(), &back, nullptr), 0);
  int orientation = 0;
  EXPECT_EQ(vips_image_get_int(back, "orientation", &orientation), 0);
  EXPECT_EQ(orientation, 6);
  // A type of 0 means that the image has no such field.
  EXPECT_TRUE(vips_image_get_typeof(back, "icc-profile-data") != 0);
  g_object_unref(back);
}


// The image on a small tmpfs in a mount namespace of this test's own (the test runs itself again
// under `unshare -rm`): once the staged file cannot be written, once the backup copy cannot.
constexpr const char* kAdjustFullDiskChild = "TESSARA_ADJUST_FULL_DISK_CHILD";

// Noise hardly compresses, so the encoded PNG stays large: 160 x 120 x 3 is 57600 bytes of pixels.
// The fixed seed gives the same file sizes on each run.
services::Picture noisy(std::uint32_t w, std::uint32_t h) {
  services::Picture p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.pixels.resize(p.row_bytes() * h);
  std::uint32_t seed = 7;
  for (auto& b : p.pixels) {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top eight bits of the generator state; the unsigned multiplication above wraps by
    // definition.
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return p;
}

// Rounds up to whole 4096-byte pages, as tmpfs hands out space: 4096 stays 4096, 4097 becomes
// 8192.
std::uintmax_t pages(std::uintmax_t bytes) { return (bytes + 4095) / 4096 * 4096; }

TEST(AdjustFullDisk, NothingIsLostWhenTheFileSystemIsFull) {
  // The first run takes this branch, starts the child and returns; everything after it runs only
  // inside the namespace. The test name passed below must match this test's own name, so rename
  // both together.
  if (!tt::in_namespace_child(kAdjustFullDiskChild)) {
    const auto run = tt::run_in_mount_namespace(kAdjustFullDiskChild, "AdjustFullDisk.NothingIsLostWhenTheFileSystemIsFull",
                                                {"-rm"});
    if (run.refused) TESSARA_NAMESPACE_UNAVAILABLE() << "this machine refuses a mount namespace with a tmpfs: " << run.output.substr(0, 400);
    EXPECT_TRUE(run.passed) << run.output;
    return;
  }
  ItemServer server;
  const fs::path small = server.temp() / "small";
  // Lies outside the small file system, so the reference files don't use up its space.
  const fs::path outside = server.temp() / "outside";
  fs::create_directories(small);
  fs::create_directories(outside);
  // What the adjustment will write: the original and the staged file it encodes.
  const services::ImageAdjustmentRequest values{30, 0, 0};
  tt::write_picture(outside / "a.png", noisy(160, 120));
  const auto original_size = fs::file_size(outside / "a.png");
  {
    auto fd = platform::open_read_only(outside / "a.png");
    // Runs the same decode, adjust and save steps directly, just to learn how large the staged
    // file will be.
    services::save_adjusted_image(services::adjust_image_pixels(services::decode_image_file(outside / "a.png"), values),
                                  services::AdjustableFormat::Png, fd.get(), outside / "staged.png");
  }
  const auto staged_size = fs::file_size(outside / "staged.png");
  // Each case leaves one page to spare; a picture that small would still fit and nothing would
  // fail.
  ASSERT_GT(original_size, 8192u);
  const std::string original = tt::read_file(outside / "a.png");

  struct Case {
    const char* what;
    std::uintmax_t room;
    std::string detail_prefix;
  };
  // If both files took 57800 bytes, each would need 61440. The first case then has 65536: the
  // original fits, the staged file doesn't. The second has 126976: both fit, but not a further
  // copy of the original. The different messages tell which step failed.
  const Case cases[] = {
      {"the staged file does not fit", pages(original_size) + 4096, "Failed to save adjusted image: "},
      {"the backup does not fit", pages(original_size) + pages(staged_size) + 4096,
       "IO error: No space left on device"},
  };
  std::int64_t directory = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string options = "size=" + std::to_string(c.room);
    // Each case mounts a fresh tmpfs of its own size over the same folder, so the original has to
    // be copied in afterwards.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0)
      TESSARA_NAMESPACE_UNAVAILABLE() << "cannot mount a tmpfs here: " << std::strerror(errno);
    fs::copy_file(outside / "a.png", small / "a.png");
    const auto id = server.add_file(directory, small / "a.png");
    const std::string hash = services::compute_file_hash(small / "a.png");
    const auto r = server.send_json("POST",
                                    "/api/images/" + std::to_string(id) + "/adjust?directory_id=" +
                                        std::to_string(directory) + "&library_id=primary",
                                    core::Json{{"brightness", values.brightness}, {"expected_file_hash", hash}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.detail().rfind(c.detail_prefix, 0), 0u) << r.detail();
    EXPECT_EQ(tt::read_file(small / "a.png"), original);
    EXPECT_EQ(server.query_dir(directory, "SELECT COUNT(*) FROM images WHERE file_hash = '" + hash + "'"), 1);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(small)) names.push_back(e.path().filename().string());
    // Stricter than looking for the work prefix: a staged file or partial backup of whatever name
    // would show.
    EXPECT_EQ(names, std::vector<std::string>{"a.png"});
    EXPECT_TRUE(work_files(server.thumbnails()).empty());
    // An unmount fails as busy while a file there is open, so this also shows that the server let
    // go of its descriptors. It must succeed, or the next mount would stack on this one.
    ASSERT_EQ(::umount(small.c_str()), 0) << std::strerror(errno);
    // The row of the finished case stays in its database with the same hash, so the next case uses
    // another directory to find exactly one.
    ++directory;
  }
}

}  // namespace
}  // namespace tessara::routes::images::testing
