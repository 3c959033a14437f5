/*
 * Checks the path from a provider's JSON to the common item form and back. Posts of two provider
 * families are mapped to items and pages, written as JSON text with a fixed key order, and read
 * again. The mapper is lenient and turns unusable optional values into null, while the reader
 * refuses missing, duplicate or wrongly typed fields.
 */
#include "online/remote_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace tessara::online {
namespace {

using core::Json;
const std::string kBase = "https://board.example";

TEST(ProviderMapping, PostsOfBothFamilies) {
  const struct {
    std::string family;
    std::string post;
    std::string item;  // the JSON form
  } cases[] = {
      {"danbooru",
       R"({"id":7,"file_url":"/data/a.jpg","tag_string":"cat  dog","rating":"g","image_width":640,"image_height":480})",
       R"({"source_id":"S","remote_post_id":"7","canonical_url":"https://board.example/posts/7","remote_revision":null,)"
       R"("title":null,"tags":["cat","dog"],"rating":"g","source_url":null,"width":640,"height":480,"duration":null,)"
       R"("media":[{"kind":"original","asset_url":"https://board.example/data/a.jpg","mime_type":null,"width":640,"height":480}]})"},
      {"didedurarive", R"({"id":"abc","tags":"a\u3000b\n c","source_url":"https://art.example/1","duration":2.5})",
       R"({"source_id":"S","remote_post_id":"abc","canonical_url":"https://board.example/images/abc","remote_revision":null,)"
       R"("title":null,"tags":["a","b","c"],"rating":null,"source_url":"https://art.example/1","width":null,"height":null,)"
       R"("duration":2.5,"media":[]})"},
      // Only a thumbnail, which carries the post's full size; a negative width is no width.
      {"danbooru", R"({"id":1,"preview_file_url":"http://cdn.example/t.jpg","image_width":-5,"image_height":4294967297})",
       R"({"source_id":"S","remote_post_id":"1","canonical_url":"https://board.example/posts/1","remote_revision":null,)"
       R"("title":null,"tags":[],"rating":null,"source_url":null,"width":null,"height":1,"duration":null,)"
       R"("media":[{"kind":"thumbnail","asset_url":"http://cdn.example/t.jpg","mime_type":null,"width":null,"height":1}]})"},
      // Tags as objects and strings; all three variants in their order; foreign-family keys ignored.
      {"didedurarive",
       R"({"id":2,"tags":[{"name":"x y"},"z w",{"id":3},5],"thumbnail_url":"t","url":"//cdn/o","sample_url":"",)"
       R"("file_url":"/ignored","rating":5,"width":1.5,"height":"7","duration":"3"})",
       R"({"source_id":"S","remote_post_id":"2","canonical_url":"https://board.example/images/2","remote_revision":null,)"
       R"("title":null,"tags":["x y","z w"],"rating":null,"source_url":null,"width":null,"height":null,"duration":null,)"
       R"("media":[{"kind":"original","asset_url":"https://board.example//cdn/o","mime_type":null,"width":null,"height":null},)"
       R"({"kind":"sample","asset_url":"https://board.example/","mime_type":null,"width":null,"height":null},)"
       R"({"kind":"thumbnail","asset_url":"https://board.example/t","mime_type":null,"width":null,"height":null}]})"},
      {"danbooru", R"({"id":null,"file_url":"HTTPS://x.example/a"})",
       R"({"source_id":"S","remote_post_id":"null","canonical_url":"https://board.example/posts/null","remote_revision":null,)"
       R"("title":null,"tags":[],"rating":null,"source_url":null,"width":null,"height":null,"duration":null,)"
       R"("media":[{"kind":"original","asset_url":"https://board.example/HTTPS://x.example/a","mime_type":null,"width":null,"height":null}]})"},
  };
  for (const auto& c : cases) {
    auto item = map_remote_post(c.family, "S", kBase, Json::parse(c.post));
    ASSERT_TRUE(item) << c.post;
    // The comparison is on text, so it fixes key order and the explicit nulls as well as the
    // values.
    EXPECT_EQ(remote_item_text(*item), c.item) << c.post;
    // Reading the expected text must give back an equal item, so writer and reader are held to the
    // same form.
    EXPECT_EQ(read_remote_item(c.item), *item) << c.post;
  }
}

TEST(ProviderMapping, PageShapesAndSkippedElements) {
  // Of the seven elements, only the two objects with an id survive; the others are skipped without
  // failing the page. A missing id skips the element, whereas the null id in the mapping test
  // became the text "null".
  const std::string danbooru = R"([{"id":1},7,"x",null,{"no_id":1},[],{"id":"2"}])";
  RemotePage page = parse_provider_page("danbooru", "S", kBase, Json::parse(danbooru), 3, 20);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].remote_post_id, "1");
  EXPECT_EQ(page.items[1].remote_post_id, "2");
  EXPECT_EQ(page.page, 3u);
  EXPECT_EQ(page.per_page, 20u);
  EXPECT_FALSE(page.total);
  EXPECT_FALSE(page.stale);

  // A total counts only if it is a non-negative integer. Negative, fractional, quoted or absent
  // totals leave it unset, and the page is still accepted.
  const struct {
    std::string doc;
    std::optional<std::uint64_t> total;
  } totals[] = {{R"({"images":[{"id":1}],"total":12})", 12}, {R"({"images":[],"total":-1})", std::nullopt},
                {R"({"images":[],"total":1.5})", std::nullopt}, {R"({"images":[],"total":"3"})", std::nullopt},
                {R"({"images":[]})", std::nullopt}};
  for (const auto& t : totals)
    EXPECT_EQ(parse_provider_page("didedurarive", "S", kBase, Json::parse(t.doc), 1, 1).total, t.total) << t.doc;

  // A document of the wrong shape is the provider's failure and gives 503. An unknown family gives
  // 400, and the name is matched with case, so "Danbooru" is unknown.
  const struct {
    std::string family, doc;
    int status;
    std::string message;
  } refusals[] = {
      {"didedurarive", R"([{"id":1}])", 503, "Invalid DidedurArive response"},
      {"didedurarive", R"({"images":{}})", 503, "Invalid DidedurArive response"},
      {"danbooru", R"({"images":[]})", 503, "Invalid Danbooru response"},
      {"Danbooru", R"([])", 400, "Unsupported provider family"},
  };
  for (const auto& r : refusals) {
    try {
      parse_provider_page(r.family, "S", kBase, Json::parse(r.doc), 1, 1);
      // Reached only when the call did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << r.doc;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.status(), r.status);
      EXPECT_EQ(e.message(), r.message);
    }
  }
}

TEST(RemoteItemJson, NonFiniteDurationAndPageRoundTrip) {
  // The values are positional and follow the order of the JSON keys, from source_id to media.
  // Reordering the fields of RemoteItem would shift them.
  RemoteItem item{"S", "1", "u", std::nullopt, std::string("T"), {"a"}, std::nullopt, std::nullopt, 1, 2,
                  std::numeric_limits<double>::infinity(), {}};
  // JSON has no infinity, so a non-finite duration is written as null.
  EXPECT_NE(remote_item_text(item).find(R"("duration":null)"), std::string::npos);
  // A finite value is needed before the round trip below, since infinity written as null would not
  // read back equal. It also shows that a whole number keeps its ".0".
  item.duration = 12.0;
  EXPECT_NE(remote_item_text(item).find(R"("duration":12.0)"), std::string::npos);

  RemotePage page{{item}, 2, 60, 99, true, std::nullopt};
  const std::string text = remote_page_text(page);
  EXPECT_EQ(text.rfind(R"({"items":[{"source_id":"S")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(],"page":2,"per_page":60,"total":99,"stale":true,"next_cursor":null})"), std::string::npos);
  EXPECT_EQ(read_remote_page(text), page);
}

TEST(RemoteItemJson, ReaderRefusals) {
  // Left without its outer braces so that each case can append one more key before closing the
  // object.
  const std::string ok = R"("source_id":"S","remote_post_id":"1","canonical_url":"u","tags":[],"media":[)"
                         R"({"kind":"original","asset_url":"a"}])";
  // The minimal form reads; optional fields may be absent or null, unknown keys pass.
  RemoteItem minimal = read_remote_item("{" + ok + R"(,"extra":{"x":1},"width":null})");
  EXPECT_FALSE(minimal.width);
  ASSERT_EQ(minimal.media.size(), 1u);
  EXPECT_FALSE(minimal.media[0].width);

  // Covers absent required fields, a repeated key, values out of range or of the wrong type, and
  // text that is no object at all. The width 4294967296 is one above the largest 32-bit value. A
  // numeric remote_post_id is refused here, although the mapper turns a provider's numeric id into
  // text.
  const std::string refused[] = {
      R"({"remote_post_id":"1","canonical_url":"u","tags":[],"media":[]})",
      R"({"source_id":"S","remote_post_id":"1","canonical_url":"u","tags":[]})",
      R"({"source_id":"S","remote_post_id":"1","canonical_url":"u","media":[]})",
      R"({"source_id":"S","remote_post_id":"1","canonical_url":"u","tags":[],"media":[{"kind":"original"}]})",
      R"({"source_id":"S","remote_post_id":"1","canonical_url":"u","tags":[],"media":[{"asset_url":"a"}]})",
      "{" + ok + R"(,"source_id":"T"})",
      "{" + ok + R"(,"width":-1})",
      "{" + ok + R"(,"width":4294967296})",
      "{" + ok + R"(,"rating":5})",
      R"({"source_id":"S","remote_post_id":7,"canonical_url":"u","tags":[],"media":[]})",
      "[]",
      "not json",
  };
  // Malformed JSON must surface as the same exception type as a bad field, so callers can handle
  // both in one place.
  for (const auto& text : refused) EXPECT_THROW(read_remote_item(text), std::invalid_argument) << text;
}

}  // namespace
}  // namespace tessara::online
