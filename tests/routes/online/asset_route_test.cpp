#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/online/remote_media_fixture.h"

namespace tessara::routes::online {
namespace {

using namespace testing;

// Letters repeat every 26 bytes, so index 25 is z and 26 is a again. A slice taken from a slightly
// wrong offset therefore differs from the expected one, which a constant fill would hide.
std::string bytes_of(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

class AssetRoute : public ::testing::Test, public RemoteMediaServer {
 protected:
  Reply asset(const std::string& post, const std::string& kind) { return srv_.get(item_path(post) + "/asset/" + kind); }
};

TEST_F(AssetRoute, ServesOnlyVariantsOfListedPostsTheCallerMaySee) {
  board_.route("/f/1.png", media("original", "image/png"));
  board_.route("/f/1-sample.png", media("sample", "image/png"));
  board_.route("/f/3", media("three", "image/png"));

  // The board could already serve this file, so the 404 comes from the cache lookup. The same
  // request succeeds once a browse has listed the post.
  Reply before = asset("1", "original");
  EXPECT_EQ(before.status, 404u);
  EXPECT_EQ(before.detail(), "Remote item is not in the browse cache");
  ASSERT_EQ(browse(), 200u);
  Reply after = asset("1", "original");
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(after.body, "original");

  // Kinds are matched by case: "Sample" finds nothing, while "sample" does.
  Reply wrong_case = asset("1", "Sample");
  EXPECT_EQ(wrong_case.status, 404u);
  EXPECT_EQ(wrong_case.detail(), "Requested media variant is unavailable");
  EXPECT_EQ(asset("1", "sample").body, "sample");

  // Of two variants of one kind the first listed is fetched.
  cache_item("9", R"({"source_id":")" + source_ + R"(","remote_post_id":"9","canonical_url":"x","tags":[],"media":[)" +
                      R"({"kind":"original","asset_url":")" + board_.url("/f/3") + R"("},)" +
                      R"({"kind":"original","asset_url":")" + board_.url("/f/1.png") + R"("}]})");
  EXPECT_EQ(asset("9", "original").body, "three");
  // A row that exists but cannot be parsed is the server's own fault, so it answers 500 and not
  // the 404 of an absent row.
  cache_item("10", "{not json");
  Reply corrupt = asset("10", "original");
  EXPECT_EQ(corrupt.status, 500u);
  EXPECT_EQ(corrupt.detail(), "Remote item cache is corrupt");

  // The post stays cached while its file is gone. The remote's 404 is reported as 503 with the
  // status in the text, which keeps it apart from the route's own 404s.
  board_.route("/f/3", BoardReply::json("{}", 404));
  Reply gone = asset("3", "original");
  EXPECT_EQ(gone.status, 503u);
  EXPECT_EQ(gone.detail(), "Remote media returned 404 Not Found");

  // The explicit post is cached (the source is unrestricted) but hidden while the lock is on.
  ASSERT_EQ(asset("2", "original").status, 503u);  // no such file on the board: it was asked
  srv_.state().family_locked = true;
  // Counted after the unlocked fetch of post 2, so that the check at the end covers just the
  // locked and disabled requests.
  const std::size_t asked = board_.requests().size();
  // The hidden post gets the same answer as an uncached one, so the reply does not reveal that it
  // exists.
  Reply locked = asset("2", "original");
  EXPECT_EQ(locked.status, 404u);
  EXPECT_EQ(locked.detail(), "Remote item is not in the browse cache");
  EXPECT_EQ(asset("1", "original").status, 200u);
  srv_.state().family_locked = false;

  // Post 1 is still cached and was served a moment ago; the 403 shows that the source's switch is
  // checked on each request.
  ASSERT_EQ(srv_.patch("/api/online/sources/" + source_, R"({"enabled":false})").status, 200u);
  Reply off = asset("1", "original");
  EXPECT_EQ(off.status, 403u);
  EXPECT_EQ(off.detail(), "Remote source is disabled");
  EXPECT_EQ(board_.requests().size(), asked + 1);  // only the one locked-mode success reached the board
  EXPECT_EQ(srv_.get("/api/online/sources/nope/items/1/asset/original").detail(), "Remote source not found");
}

TEST_F(AssetRoute, RelaysRangesAndOnlyTheSafeHeaders) {
  ASSERT_EQ(browse(), 200u);
  const std::string file = bytes_of(1000);
  BoardReply ranged = media(file, "image/png");
  // Makes the board honour a Range header. Without it the board sends the whole file, as the later
  // case relies on.
  ranged.ranges = true;
  ranged.headers.insert(ranged.headers.end(), {{"Set-Cookie", "s=1"}, {"ETag", "\"e\""}, {"Cache-Control", "max-age=9"},
                                               {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}});
  board_.route("/f/1.png", ranged);

  srv_.set_header("Range", "bytes=0-99");
  Reply part = asset("1", "original");
  ASSERT_EQ(part.status, 206u) << part.body;
  EXPECT_EQ(part.body, file.substr(0, 100));
  EXPECT_EQ(part.header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(part.header("content-length"), "100");
  EXPECT_EQ(board_.requests().back().header("Range"), "bytes=0-99");
  // Of the remote's headers only the four copied ones pass; the server's own layers add theirs.
  for (const char* name : {"set-cookie", "etag", "last-modified"}) EXPECT_FALSE(part.header(name)) << name;
  EXPECT_EQ(part.header("cache-control"), "no-store");
  EXPECT_EQ(part.header("accept-ranges"), "bytes");

  // A range the client does not forward, and a remote that ignores ranges: the whole file.
  srv_.set_header("Range", "items=1-2");
  Reply items = asset("1", "original");
  EXPECT_EQ(items.status, 200u);
  EXPECT_EQ(items.body, file);
  EXPECT_FALSE(board_.requests().back().header("Range"));
  // A remote may ignore a range and answer 200. The route passes on that status and the full
  // length of 1000 instead of claiming a partial answer.
  board_.route("/f/1.png", media(file, "image/png"));
  srv_.set_header("Range", "bytes=0-99");
  Reply whole = asset("1", "original");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, file);
  EXPECT_EQ(whole.header("content-length"), "1000");
  // Headers set on the client stay for later requests, and the table below expects whole files.
  srv_.set_header("Range", "");

  // What may be shown in the page keeps its type; the rest only downloads.
  const struct {
    std::string type;
    bool chunked;
    std::string sent_type, disposition;
  } cases[] = {
      {"image/png", false, "image/png", "inline"},
      {"video/webm; codecs=vp9", true, "video/webm; codecs=vp9", "inline"},
      {"image/svg+xml", false, "application/octet-stream", "attachment"},
      {"text/html; charset=utf-8", false, "application/octet-stream", "attachment"},
      {"", true, "application/octet-stream", "attachment"},
  };
  for (const auto& c : cases) {
    // The body is the same markup in each case, so the outcome depends on the declared type alone.
    // SVG and HTML can run script when opened from the server's own origin, which is why they
    // become a plain download. The nosniff header stops a browser from guessing the type back.
    BoardReply reply = media("<svg onload=alert(1)>", c.type);
    reply.chunked = c.chunked;
    board_.route("/f/1.png", reply);
    Reply r = asset("1", "original");
    ASSERT_EQ(r.status, 200u) << c.type;
    EXPECT_EQ(r.body, "<svg onload=alert(1)>") << c.type;
    EXPECT_EQ(r.header("content-type"), c.sent_type) << c.type;
    EXPECT_EQ(r.header("content-disposition"), c.disposition) << c.type;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.type;
    // An unknown length goes out chunked; a declared one is kept.
    EXPECT_EQ(r.header("transfer-encoding").has_value(), c.chunked) << c.type;
    EXPECT_EQ(r.header("content-length").has_value(), !c.chunked) << c.type;
  }
}

}  // namespace
}  // namespace tessara::routes::online
