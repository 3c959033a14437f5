/*
 * Pins how an imported file gets its extension and name, and checks that a SHA-256 fed in pieces
 * equals the digest of the whole text. Extensions come from the URL path or the MIME type, and
 * names are then cleaned and completed with them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "online/remote_import.h"

namespace tessara::online {
namespace {

// An unparsable URL is passed on as no URL instead of failing here.
std::optional<std::string> extension_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return url_path_extension(parsed ? std::optional<boost::urls::url_view>(*parsed) : std::nullopt);
}

TEST(RemoteImportNames, ExtensionsFromUrlsAndContentTypes) {
  // Query and fragment are ignored and case is folded, so ABC.JPG?x=1.png gives jpg. A trailing
  // dot gives an empty extension, which differs from none.
  const struct {
    std::string url;
    std::optional<std::string> extension;
  } urls[] = {
      {"https://b/f/ABC.JPG?x=1.png#y.gif", "jpg"}, {"https://b/f/1", std::nullopt},   {"https://b/f/.png", std::nullopt},
      {"https://b/f/..", std::nullopt},             {"https://b/f/a.b.WebM", "webm"},  {"https://b/f/a.", ""},
      {"https://b/", std::nullopt},
  };
  for (const auto& c : urls) EXPECT_EQ(extension_of(c.url), c.extension) << c.url;
  EXPECT_EQ(supported_url_extension("jpeg"), "jpeg");
  EXPECT_EQ(supported_url_extension("bmp"), std::nullopt);
  EXPECT_EQ(supported_url_extension(std::nullopt), std::nullopt);

  // Parameters and surrounding blanks are cut off, but case is not folded: Image/PNG yields
  // nothing.
  const struct {
    std::string type;
    std::optional<std::string> extension;
  } types[] = {
      {"image/webp; q=1", "webp"}, {" \tvideo/quicktime ;x", "mov"}, {"Image/PNG", std::nullopt},
      {"image/png\x01", std::nullopt}, {"image/jpeg\xC3\xA9", std::nullopt}, {"image/svg+xml", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : types) EXPECT_EQ(mime_to_extension(c.type), c.extension) << c.type;
}

TEST(RemoteImportNames, FileNamesAreSanitisedAndNeverLeaveTheFolder) {
  EXPECT_EQ(sanitize_import_file_name("my photo"), "my_photo");
  EXPECT_EQ(sanitize_import_file_name("a/b\\c.png"), "a_b_c.png");
  // Each character becomes one underscore, however many bytes it has: é, the space and the emoji
  // give three.
  EXPECT_EQ(sanitize_import_file_name("caf\xC3\xA9 \xF0\x9F\x98\x80.jpg"), "caf___.jpg");
  EXPECT_EQ(first_import_file_name(std::nullopt, "s1", "7", "gif"), "remote-s1-7.gif");
  EXPECT_EQ(first_import_file_name("my photo", "s1", "7", "jpg"), "my_photo.jpg");
  EXPECT_EQ(first_import_file_name("a/b.png", "s1", "7", "jpg"), "a_b.png");
  // A leading dot does not start an extension, so one is appended.
  EXPECT_EQ(first_import_file_name(".hidden", "s1", "7", "jpg"), ".hidden.jpg");
  // Dots in the id are replaced as well, so ../x.y becomes ___x_y.
  EXPECT_EQ(alternative_import_file_name("../x.y", 3, "png"), "remote-___x_y-3.png");
}

TEST(Sha256, PiecesGiveTheWholeDigest) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  core::Sha256 sha;
  sha.update(text.substr(0, 5));
  // An empty piece must leave the digest unchanged.
  sha.update("");
  sha.update(text.substr(5));
  EXPECT_EQ(core::lower_hex(sha.finish()), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
}

}  // namespace
}  // namespace tessara::online
