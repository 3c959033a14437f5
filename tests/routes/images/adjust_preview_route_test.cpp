// POST /api/images/{image_id}/preview-adjust, GET and DELETE /api/images/{image_id}/preview against
// the real server.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "item_routes_fixture.h"
#include "services/media/file_identity.h"
#include "services/media/image_adjustment.h"
#include "services/media/image_decode.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

namespace tt = tessara::testing;

// Makes a repeatable test picture: the same size and channels always give the same bytes. Byte 1
// is 37, and byte 7 is 259 & 255 = 3. The i / 97 term keeps the values from simply repeating every
// 256 bytes.
services::Picture pattern(std::uint32_t w, std::uint32_t h, int channels) {
  services::Picture p;
  p.width = w;
  p.height = h;
  p.channels = channels;
  // width and channels must be set before this, as row_bytes depends on them.
  p.pixels.resize(p.row_bytes() * h);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 97) & 0xff);
  // Visible alpha: the lossless encoder may drop the colour of fully transparent pixels.
  if (channels == 4)
    for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = static_cast<std::uint8_t>(100 + i % 150);
  return p;
}

// The order of a directory iterator is unspecified, so the names are sorted to be comparable. A
// folder that does not exist gives an empty list, which matters for a cache nothing has been
// rendered into.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Holds a server with a media folder for source pictures and the path of the preview cache. The
// server must stay the first member, because the initialisers of both paths read from it.
class PreviewRoute : public ::testing::Test {
 protected:
  ItemServer server;
  fs::path media = server.temp() / "media";
  fs::path cache = server.library().root / "preview_cache";

  void SetUp() override { fs::create_directories(media); }

  // Writes the picture first and registers it second, so the catalogued hash is that of the file
  // on disk.
  std::int64_t item(const std::string& name, const services::Picture& picture) {
    tt::write_picture(media / name, picture);
    return server.add_file(1, media / name);
  }
  Reply post(std::int64_t id, const core::Json& body, const std::string& library = "primary") {
    return server.send_json("POST",
                            "/api/images/" + std::to_string(id) + "/preview-adjust?directory_id=1&library_id=" + library,
                            body);
  }
  // The preview URL with its library_id swapped for `library`.
  static std::string with_library(std::string url, const std::string& uuid, const std::string& library) {
    const auto at = url.find("library_id=" + uuid);
    // 11 is the length of "library_id=". If the uuid is not in the URL, find gives npos and
    // replace throws, so a wrong URL cannot pass unnoticed.
    url.replace(at, 11 + uuid.size(), "library_id=" + library);
    return url;
  }
};

TEST_F(PreviewRoute, RendersTheExactAdjustmentAndServesIt) {
  const services::Picture source = pattern(37, 23, 3);
  const auto id = item("a.png", source);
  const std::string hash = services::compute_file_hash(media / "a.png");

  // The missing gamma counts as 0 and the unknown member is dropped, as the adjustments in the
  // reply show.
  const auto first = post(id, core::Json{{"brightness", 10}, {"contrast", -5}, {"unknown", "ignored"}});
  ASSERT_EQ(first.status, 200u) << first.body;
  // Same values in another order and with the zero written out. The adjustment hash must be equal,
  // while the preview key is new for every render.
  const auto second = post(id, core::Json{{"contrast", -5}, {"brightness", 10}, {"gamma", 0}});
  ASSERT_EQ(second.status, 200u) << second.body;
  const auto j = first.json();
  const std::string key = j["preview_key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
  EXPECT_EQ(first.body, R"({"adjustment_hash":"c603a9274152ab6d","adjustments":{"brightness":10,"contrast":-5,"gamma":0},)"
                        R"("preview_key":")" + key + R"(","preview_url":"/api/images/)" + std::to_string(id) +
                            "/preview?library_id=" + server.uuid() + "&directory_id=1&source_file_hash=" + hash +
                            "&adjustment_hash=c603a9274152ab6d&preview_key=" + key +
                            R"(","source_file_hash":")" + hash + R"("})");
  EXPECT_EQ(second.json()["adjustment_hash"], "c603a9274152ab6d");
  EXPECT_NE(second.json()["preview_key"], key);
  // A cache file is named after the library, the directory, the image, the source hash, the
  // adjustment hash and the key, in that order. Two renders of one adjustment thus lie side by
  // side and do not overwrite each other.
  const std::string prefix = server.uuid() + "_1_" + std::to_string(id) + "_" + hash + "_c603a9274152ab6d_";
  EXPECT_EQ(names_in(cache), (std::vector<std::string>{prefix + key + ".webp",
                                                         prefix + second.json()["preview_key"].get<std::string>() +
                                                             ".webp"}));

  const std::string url = j["preview_url"];
  // The Range header is ignored: the answer is a 200 with the whole file, and no Accept-Ranges
  // header is sent.
  const auto got = server.get(url, {{"Range", "bytes=0-9"}});
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(got.header("Content-Type"), "image/webp");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_FALSE(got.header("Accept-Ranges"));
  EXPECT_EQ(got.body, tt::read_file(cache / (prefix + key + ".webp")));
  // "primary" and the uuid name the same library, so both URLs lead to the same file although the
  // file name holds the uuid.
  EXPECT_EQ(server.get(with_library(url, server.uuid(), "primary")).body, got.body);

  // Lossless: the served pixels are the transform's bytes.
  tt::write_file(server.temp() / "served.webp", got.body);
  // VP8L is the chunk tag of losslessly coded WebP data. Without lossless coding the pixel
  // comparison below could not be exact.
  EXPECT_NE(got.body.find("VP8L"), std::string::npos);
  const auto served = services::decode_image_file(server.temp() / "served.webp");
  // The values are brightness, contrast and gamma. Using the service's own transform as the
  // yardstick leaves only the route's decoding, encoding and serving under test.
  const auto expected = services::adjust_image_pixels(source, {10, -5, 0});
  EXPECT_EQ(served.channels, expected.channels);
  EXPECT_EQ(served.pixels, expected.pixels);
}

TEST_F(PreviewRoute, APictureTurnedByItsOrientationIsPreviewedUpright) {
  // Stored 64 x 48 with its red quarter top left; shown 48 x 64 with it top right.
  tt::write_picture(media / "phone.jpg", tt::red_corner_picture(64, 48), 6);
  const auto id = server.add_file(1, media / "phone.jpg");
  const auto r = post(id, core::Json{{"brightness", 10}});
  ASSERT_EQ(r.status, 200u) << r.body;
  tt::write_file(server.temp() / "preview.webp", server.get(r.json()["preview_url"].get<std::string>()).body);
  const services::Picture preview = tt::shown_picture(server.temp() / "preview.webp");
  EXPECT_EQ(preview.width, 48u);
  EXPECT_EQ(preview.height, 64u);
  // The quarter turn clockwise swaps the sides and takes the top left corner to the top right,
  // which in a picture 48 wide is x = 47.
  EXPECT_TRUE(tt::is_red_at(preview, 47, 0));
  EXPECT_FALSE(tt::is_red_at(preview, 0, 0));
}

TEST_F(PreviewRoute, ZeroValuesGifAndAlpha) {
  const auto gif = item("anim.gif", pattern(20, 10, 4));
  // An empty object means all three values are zero. That is still a valid adjustment and gets a
  // preview.
  const auto r = post(gif, core::Json::object());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["adjustment_hash"], "9c4fed80cbf2d467");
  const auto served = server.get(r.json()["preview_url"].get<std::string>());
  ASSERT_EQ(served.status, 200u);

  const services::Picture rgba = pattern(16, 16, 4);
  // The extension in capitals has to be recognised as well. The pixels compared below include the
  // alpha channel.
  const auto png = item("alpha.PNG", rgba);
  const auto p = post(png, core::Json{{"gamma", -40}});
  ASSERT_EQ(p.status, 200u) << p.body;
  tt::write_file(server.temp() / "alpha.webp", server.get(p.json()["preview_url"].get<std::string>()).body);
  const auto decoded = services::decode_image_file(server.temp() / "alpha.webp");
  EXPECT_EQ(decoded.pixels, services::adjust_image_pixels(rgba, {0, 0, -40}).pixels);
}

TEST_F(PreviewRoute, FailedRendersLeaveNoWorkFile) {
  const services::Picture source = pattern(8, 8, 3);
  tt::write_picture(media / "a.png", source);
  tt::write_picture(media / "b.png", pattern(8, 9, 3));
  // Written as a PNG and then renamed, so the content is valid and only the extension is missing.
  // That makes the render fail after the request has been accepted.
  fs::rename(media / "b.png", media / "noext");
  const auto bare = server.add_file(1, media / "noext");
  const auto r = post(bare, core::Json{{"brightness", 5}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.detail().rfind("Failed to open image: ", 0), 0u) << r.detail();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(names_in(cache).empty()) << names_in(cache).front();

  const auto id = server.add_file(1, media / "a.png");
  // The catalogue still has the hash of the 8 x 8 picture while the file is now 9 x 8, so the
  // source no longer matches and the render is refused.
  tt::write_picture(media / "a.png", pattern(9, 8, 3));  // another program rewrote it
  const auto stale = post(id, core::Json{{"brightness", 5}});
  EXPECT_EQ(stale.status, 400u);
  EXPECT_EQ(stale.detail(), "Image changed since the adjustment operation started");
  EXPECT_TRUE(names_in(cache).empty());

  // Both values are out of range, brightness by one, and the reply names brightness because it is
  // checked first.
  const auto range = post(id, core::Json{{"brightness", 201}, {"gamma", 500}});
  EXPECT_EQ(range.status, 400u);
  EXPECT_EQ(range.detail(), "Brightness must be between -200 and +200");
  // A fraction is not an integer and fails while the body is parsed, hence 422 and not the 400 of
  // a range error.
  EXPECT_EQ(post(id, core::Json{{"brightness", 1.5}}).status, 422u);
}

// A preview is served only while its source hash is the catalogued one, but it can be deleted
// after that, so outdated files can still be cleared away.
TEST_F(PreviewRoute, StalePreviewsAreRefusedButDeletable) {
  const auto id = item("a.png", pattern(12, 12, 3));
  const auto r = post(id, core::Json{{"brightness", -20}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string url = r.json()["preview_url"];

  // A well-formed pair that was never rendered.
  std::string unrendered = url;
  // 12 is the length of "preview_key=" and 32 that of a key, so the key alone is replaced and the
  // rest of the URL stays valid.
  unrendered.replace(unrendered.find("preview_key=") + 12, 32, std::string(32, '0'));
  const auto none = server.get(unrendered);
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.detail(), "No matching preview found");

  // Only the catalogue changes; the picture and the cached file are untouched. The refusal that
  // follows therefore comes from comparing the hash in the URL with the stored one.
  server.exec_dir(1, "UPDATE images SET file_hash = 'feedfacefeedface' WHERE id = " + std::to_string(id));
  const auto stale = server.get(url);
  EXPECT_EQ(stale.status, 404u);
  EXPECT_EQ(stale.detail(), "Preview source is no longer current");
  // Refusing to serve a stale preview does not remove it.
  EXPECT_EQ(names_in(cache).size(), 1u);
  const auto del = server.send("DELETE", url);
  EXPECT_EQ(del.status, 200u);
  EXPECT_EQ(del.body, R"({"deleted":true})");
  EXPECT_TRUE(names_in(cache).empty());
  // Deleting a preview that is already gone is answered with false instead of an error.
  EXPECT_EQ(server.send("DELETE", url).body, R"({"deleted":false})");
}

TEST_F(PreviewRoute, QueryChecksInOrder) {
  const auto id = item("a.png", pattern(4, 4, 3));
  const std::string base = "/api/images/" + std::to_string(id) + "/preview?library_id=primary&directory_id=1";
  const std::string good = std::string(16, 'a');
  struct Case {
    std::string adjustment_hash, preview_key, source_file_hash, detail;
  };
  // Escapes are decoded before the check, so %2F is refused as a slash and %20 as a space. A key
  // of 129 characters is one too long. The fifth case has two bad values, and the adjustment hash
  // is named because it is checked before the key.
  const std::vector<Case> cases = {
      {good, "a.b", good, "Invalid preview key"},
      {good, "a%2Fb", good, "Invalid preview key"},
      {good, "a%20b", good, "Invalid preview key"},
      {good, std::string(129, 'k'), good, "Invalid preview key"},
      {"", "a.b", good, "Invalid adjustment hash"},
      {good, good, "x~y", "Invalid source file hash"},
  };
  for (const auto& c : cases) {
    // Both methods must apply the same checks, with the same messages, before they touch the
    // cache.
    for (const std::string method : {"GET", "DELETE"}) {
      const auto r = server.send(method, base + "&adjustment_hash=" + c.adjustment_hash +
                                             "&preview_key=" + c.preview_key + "&source_file_hash=" + c.source_file_hash);
      EXPECT_EQ(r.status, 400u) << c.preview_key;
      EXPECT_EQ(r.detail(), c.detail) << method << " " << c.preview_key;
    }
  }
  // A key of exactly 128 characters is still well formed. The request gets past the format checks
  // and fails only because the source hash is not the current one.
  EXPECT_EQ(server.get(base + "&adjustment_hash=a&preview_key=" + std::string(128, 'k') + "&source_file_hash=a").detail(),
            "Preview source is no longer current");
  EXPECT_EQ(server.get(base + "&adjustment_hash=a&preview_key=b").status, 400u);  // missing parameter

  // One image with two file rows. The source hash in the request matches, so the refusal is about
  // the choice between the paths and not about a stale preview.
  const auto two = server.add_item(1, "1111111111111111",
                                   {FileRow{(media / "twin.png").string()}, FileRow{(media / "twin2.png").string()}});
  const auto ambiguous = server.get("/api/images/" + std::to_string(two) +
                                    "/preview?library_id=primary&directory_id=1&adjustment_hash=a&preview_key=b&"
                                    "source_file_hash=1111111111111111");
  EXPECT_EQ(ambiguous.status, 400u);
  EXPECT_EQ(ambiguous.detail(), "Image adjustment is ambiguous because multiple existing file paths share this image");
}

}  // namespace
}  // namespace tessara::routes::images::testing
