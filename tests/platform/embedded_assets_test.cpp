/*
 * Checks how a request path is turned into an embedded front-end file, with its content type and,
 * for pages, a content security policy. The first group runs against the table compiled into the
 * program and needs it to be filled. The FallbackChain tests hand serve_embedded_asset a four-file
 * table of their own, so they can follow each fallback step and break single entries. Small
 * helpers take policies apart and compute script hashes independently of the tested code.
 */
#include "platform/embedded_assets.h"

#include <algorithm>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tessara::platform {
namespace {

// Builds the form a policy uses for a script hash. The 32-byte digest gives 4 * ((32 + 2) / 3) =
// 44 base64 characters; EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the
// resize cuts off again. With the prefix and quotes that makes 8 + 44 + 1 = 53 characters.
std::string sha256_hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
  b64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + b64 + "'";
}

// Keeps empty pieces and returns the whole text if the separator is absent. The separator must not
// be empty, or start would never advance.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size()) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

std::string directive(const std::string& policy, const std::string& name) {
  for (const auto& d : split(policy, "; ")) {
    // The added space makes the whole name match, so "script-src" does not pick up
    // "script-src-elem".
    if (d.rfind(name + " ", 0) == 0) return d;
  }
  return {};
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length is compared first because the subtraction is unsigned and would wrap around for a
  // suffix longer than the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- the table built from the real front end ----

// Every build embeds the front end (CMake builds it first): an empty table is a build fault.
#define REQUIRE_FRONTEND_TABLE() \
  ASSERT_FALSE(embedded_asset_table().assets.empty()) << "the program was built with an empty front-end table"

TEST(EmbeddedAssetTable, EntryPageAnswersTheStartAddressWithThePolicy) {
  // A macro, since the ASSERT inside has to return from the test itself; in a helper function it
  // would leave just the helper.
  REQUIRE_FRONTEND_TABLE();
  const auto& table = embedded_asset_table();
  const auto empty = serve_embedded_asset("");
  const auto root = serve_embedded_asset("/");
  const auto index = serve_embedded_asset("/index.html");
  ASSERT_TRUE(empty && root && index);
  for (const auto* r : {&*empty, &*root, &*index}) {
    EXPECT_EQ(r->key, "/index.html");
    EXPECT_EQ(r->content_type, "text/html");
    EXPECT_EQ(r->body, index->body);
    ASSERT_TRUE(r->content_security_policy.has_value());
  }
  EXPECT_EQ(index->body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(index->body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(index->body.find("crossorigin=\"\""), std::string::npos);
  EXPECT_NE(index->body.find("<title>BrindleHub</title>"), std::string::npos);

  const std::string& policy = *index->content_security_policy;
  // The hashes are expected in the table's own order after 'self'.
  std::string expected_script_src = "script-src 'self'";
  for (auto hash : table.script_hashes) {
    expected_script_src += ' ';
    expected_script_src += hash;
  }
  EXPECT_EQ(directive(policy, "script-src"), expected_script_src);
  EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'");
}

TEST(EmbeddedAssetTable, RouteOfThePageRouterGetsTheEntryPage) {
  REQUIRE_FRONTEND_TABLE();
  // These paths name no file. The page's own router handles them, so they get the entry page,
  // policy included, and not an error; the query string on the last one does not change that.
  for (std::string_view path : {"/settings/servers", "/videos", "/collections/12?media_type=video"}) {
    const auto r = serve_embedded_asset(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, "/index.html") << path;
    EXPECT_EQ(r->content_type, "text/html");
    EXPECT_TRUE(r->content_security_policy.has_value());
  }
}

TEST(EmbeddedAssetTable, ScriptIsServedWithoutPolicyAndItsHashIsListed) {
  REQUIRE_FRONTEND_TABLE();
  const auto& table = embedded_asset_table();
  std::vector<std::string_view> scripts;
  for (const auto& a : table.assets) {
    if (ends_with(a.key, ".js")) scripts.push_back(a.key);
  }
  ASSERT_FALSE(scripts.empty());
  // Equal counts, together with the search for each script's hash below, keep the list in step
  // with the scripts.
  EXPECT_EQ(table.script_hashes.size(), scripts.size());
  for (auto key : scripts) {
    const auto r = serve_embedded_asset(key);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->key, key);
    EXPECT_EQ(r->content_type, "text/javascript");
    EXPECT_FALSE(r->content_security_policy.has_value());
    // Hashed after decompression, because a browser compares the hash with the script text it
    // runs.
    const std::string hash = sha256_hash_source(r->body);
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_NE(std::find(table.script_hashes.begin(), table.script_hashes.end(), hash), table.script_hashes.end())
        << key;
  }

  // Keys are case-sensitive: the same name in upper case is a route of the page, not the script.
  std::string upper(scripts.front());
  // Going through unsigned char matters: toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto r = serve_embedded_asset(upper);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "/index.html");
}

TEST(EmbeddedAssetTable, EveryEntryDecompressesAndHasItsType) {
  REQUIRE_FRONTEND_TABLE();
  const auto& table = embedded_asset_table();
  // Keys must be in ascending byte order.
  EXPECT_TRUE(std::is_sorted(table.assets.begin(), table.assets.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.key < b.key; }));
  for (const auto& a : table.assets) {
    const auto r = serve_embedded_asset(a.key);
    ASSERT_TRUE(r) << a.key;
    EXPECT_EQ(r->key, a.key);
    EXPECT_EQ(r->body.size(), a.size) << a.key;
    // Tiny files can grow when compressed, so 64 bytes of slack are allowed: a 10-byte file may
    // take up to 73.
    EXPECT_LT(a.brotli.size(), a.size + 64) << a.key;
    if (ends_with(a.key, ".css")) {
      EXPECT_EQ(r->content_type, "text/css");
    }
    if (ends_with(a.key, ".png")) {
      EXPECT_EQ(r->content_type, "image/png");
    }
  }
}

TEST(ContentSecurityPolicy, HasTheTenDirectivesInOrder) {
  // Called without hashes, the policy leaves script-src at 'self' alone. The numbered checks below
  // rely on the order tested first.
  const auto parts = split(content_security_policy(), "; ");
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.substr(0, p.find(' ')));
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "frame-src", "img-src", "media-src", "connect-src",
                                             "style-src", "script-src", "object-src", "base-uri",
                                             "frame-ancestors"}));
  EXPECT_EQ(parts[2], "img-src 'self' bhasset: https://bhasset.localhost data: blob: http: https:");
  EXPECT_EQ(parts[3], "media-src 'self' bhasset: https://bhasset.localhost blob: http: https:");
  EXPECT_EQ(parts[6], "script-src 'self'");
  EXPECT_EQ(parts[7], "object-src 'none'");
  EXPECT_EQ(parts[9], "frame-ancestors 'none'");
}

// ---- the fallback chain on a small table made here ----

std::string brotli(const std::string& bytes) {
  // The buffer has room for the worst case; size goes in as that capacity and comes back as the
  // length written.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Holds the strings, the asset list and the table together, so what the table refers to lives as
// long as the table. GoogleTest builds a new fixture for each test, so one that damages an entry
// does not affect the next.
class FallbackChain : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/about.html", "<p>about</p>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/index.html", "<p>entry</p>"},
        {"/x.js", "console.log(1)"},
    };
    // Both string vectors are complete before an asset refers to their elements. Growing a vector
    // can move its strings, and a view taken earlier would then point to the old place.
    for (const auto& [key, body] : files) {
      keys_.push_back(key);
      bodies_.push_back(brotli(body));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      assets_.push_back({keys_[i], bodies_[i], files[i].second.size(),
                         ends_with(keys_[i], ".js") ? "text/javascript" : "text/html"});
    }
    table_.assets = assets_;
    table_.script_hashes = global_;
    table_.page_script_hashes = pages_;
  }

  std::vector<std::string> keys_, bodies_;
  std::vector<EmbeddedAsset> assets_;
  std::vector<std::string_view> global_ = {"'sha256-global'"};
  std::vector<std::string_view> about_inline_ = {"'sha256-inline'"};
  // Members are initialised in declaration order, so about_inline_ has to stay above this one.
  std::vector<PageScriptHashes> pages_ = {{"/about.html", about_inline_}};
  EmbeddedAssetTable table_;
};

TEST_F(FallbackChain, TriesHtmlThenFolderIndexThenTheEntryPage) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // "/docs" traced: there is no "/docs" and no "/docs.html", so "/docs/index.html" answers.
  // "/nothing/here" fails each of these and gets the entry page. A path without a leading slash,
  // like "x.js", is looked up as if it had one.
  for (const auto& c : std::vector<Case>{{"/about", "/about.html"},
                                         {"/docs", "/docs/index.html"},
                                         {"/docs/", "/docs/index.html"},
                                         {"/nothing/here", "/index.html"},
                                         {"x.js", "/x.js"},
                                         {"", "/index.html"}}) {
    const auto r = serve_embedded_asset(table_, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
  }
  EXPECT_EQ(serve_embedded_asset(table_, "/about")->body, "<p>about</p>");
}

// The extra hash is tied to the page's key, so the entry page does not receive it.
TEST_F(FallbackChain, PageHashesFollowTheGlobalOnes) {
  const auto about = serve_embedded_asset(table_, "/about.html");
  ASSERT_TRUE(about && about->content_security_policy);
  EXPECT_EQ(directive(*about->content_security_policy, "script-src"),
            "script-src 'self' 'sha256-global' 'sha256-inline'");
  const auto entry = serve_embedded_asset(table_, "/index.html");
  EXPECT_EQ(directive(*entry->content_security_policy, "script-src"), "script-src 'self' 'sha256-global'");
}

TEST_F(FallbackChain, NothingWithoutAnEntryPageOrWithADamagedBody) {
  assets_.erase(assets_.begin() + 2);  // "/index.html"
  // The table does not follow the vector's size, so it has to be given the list again after the
  // erase.
  table_.assets = assets_;
  EXPECT_FALSE(serve_embedded_asset(table_, "/missing"));
  EXPECT_TRUE(serve_embedded_asset(table_, "/x.js"));

  const std::string damaged = "not brotli at all";
  // Entry 0 is "/about.html". Its key is still found, but the body does not decompress, and the
  // answer is empty instead of holding broken content.
  assets_[0].brotli = damaged;
  table_.assets = assets_;
  EXPECT_FALSE(serve_embedded_asset(table_, "/about.html"));
}

}  // namespace
}  // namespace tessara::platform
