/*
 * Exercises browsing and probing of remote sources of two families against local boards. A test
 * creates a source through the API, the server under test then asks that family's board, and the
 * test looks at three places: the answer, the target the board received and the rows in the online
 * database. The boards answer from two replies kept in the fixture, which a test swaps to make a
 * working source fail. Browsing stores pages and items for later fallback; probing records
 * capabilities and marks connections verified.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "online/online_db.h"
#include "routes/directories/directory_server.h"
#include "routes/online/routes.h"
#include "server/jwt.h"
#include "support/board_server.h"

namespace tessara::routes::online {
namespace {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using testing::BoardReply;
using testing::BoardRequest;
using testing::BoardServer;

// Five posts of each family, rated g, s, q and e and one unrated.
const std::string kDanbooruPage =
    R"([{"id":1,"rating":"g","file_url":"/f/1.jpg"},{"id":2,"rating":"s"},{"id":3,"rating":"q"},)"
    R"({"id":4,"rating":"e"},{"id":5}])";
// Unlike the bare array above, this family wraps its posts in an object with a total and sends the
// ids as text. Both pages must still come out as the same list of ids.
const std::string kBoardPage =
    R"({"images":[{"id":"1","rating":"g"},{"id":"2","rating":"s"},{"id":"3","rating":"q"},{"id":"4","rating":"e"},)"
    R"({"id":"5"}],"total":77})";

// The board answers what `reply` holds when asked, so a test can turn it bad between browses.
class BrowseRoutes : public ::testing::Test {
 protected:
  BrowseRoutes()
      : srv_(ExtraRoutes{"/api/online", [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           register_online_routes(g, std::move(s));
                         },
                         true}) {
    // Both boards get both paths, and the reply is chosen from the path asked for, not from the
    // board. It is read under the lock on each request, because the board answers on its own
    // threads while the test may be changing it.
    for (BoardServer* board : {&danbooru_board_, &board_})
      for (const char* path : {"/posts.json", "/images"})
        board->route(path, [this](const BoardRequest& r) {
          std::lock_guard lock(mutex_);
          last_target_ = r.target;
          return r.target.starts_with("/posts.json") ? danbooru_ : didedurarive_;
        });
  }

  std::string create(const std::string& family, const std::string& profile = "unrestricted") {
    // Each source needs its own origin: one board per family.
    const std::string base = family == "danbooru" ? danbooru_board_.url("") : board_.url("");
    // The boards run on this machine, so a source has to allow local addresses before it can reach
    // them.
    const core::Json body = {{"provider_family", family}, {"display_name", family}, {"base_url", base},
                             {"policy_profile", profile}, {"allow_local_network", true}};
    Reply r = srv_.post("/api/online/sources", body.dump());
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one. A failed creation yields an empty id.
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.json().value("source_id", "");
  }
  Reply browse(const std::string& id, const std::string& query = "") {
    return srv_.get("/api/online/sources/" + id + "/browse" + query);
  }
  // An absent argument leaves that family's reply as it was, so a test can break one board and
  // keep the other working.
  void answer(std::optional<BoardReply> danbooru, std::optional<BoardReply> didedurarive) {
    std::lock_guard lock(mutex_);
    if (danbooru) danbooru_ = *danbooru;
    if (didedurarive) didedurarive_ = *didedurarive;
  }
  // The target of the latest request to either board.
  std::string last_target() {
    std::lock_guard lock(mutex_);
    return last_target_;
  }
  // Counts requests to both boards, so an unchanged number means that nothing was sent to either.
  std::size_t sent() const { return danbooru_board_.requests().size() + board_.requests().size(); }
  static std::vector<std::string> ids(const Reply& r) {
    std::vector<std::string> out;
    // The page is kept in a local so that it lives through the loop. Before C++23, a range-for
    // over part of a temporary reads it after it is gone.
    const core::Json page = r.json();
    for (const auto& item : page["items"]) out.push_back(item["remote_post_id"]);
    return out;
  }
  std::vector<std::string> cache_keys() const {
    // The tables are read through a separate connection to the primary library's online database,
    // so the tests see what was really stored and not what the route reports.
    auto conn = tessara::online::open_online_db(srv_.primary().root);
    auto st = conn.prepare("SELECT cache_key FROM remote_cache ORDER BY cache_key");
    std::vector<std::string> keys;
    while (st.step()) keys.push_back(st.get<std::string>(0));
    return keys;
  }
  std::int64_t cached_items(const std::string& id) const {
    auto conn = tessara::online::open_online_db(srv_.primary().root);
    auto st = conn.prepare("SELECT count(*) FROM remote_item_cache WHERE source_id=?1");
    st.bind(1, id);
    // A count without grouping yields exactly one row, so the single step needs no check.
    st.step();
    return st.get<std::int64_t>(0);
  }

  DirectoryServer srv_;
  BoardServer danbooru_board_;
  BoardServer board_;
  std::mutex mutex_;
  std::string last_target_;
  BoardReply danbooru_ = BoardReply::json(kDanbooruPage);
  BoardReply didedurarive_ = BoardReply::json(kBoardPage);
};

TEST_F(BrowseRoutes, RequestsPagesSearchesAndCachesUnderTheKey) {
  const std::string dan = create("danbooru");
  const std::string did = create("didedurarive");

  Reply first = browse(dan);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(last_target(), "/posts.json?page=1&limit=40&tags=");
  EXPECT_EQ(ids(first), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  const core::Json page = first.json();
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["per_page"], 40);
  // This family's page carries no total, so the answer says null and does not guess one from the
  // five items.
  EXPECT_TRUE(page["total"].is_null());
  EXPECT_EQ(page["stale"], false);
  EXPECT_TRUE(page["next_cursor"].is_null());
  // The board sent the relative path /f/1.jpg; the answer holds it joined to the source's base
  // address.
  EXPECT_EQ(page["items"][0]["media"][0]["asset_url"], danbooru_board_.url("/f/1.jpg"));
  EXPECT_EQ(cache_keys(), std::vector<std::string>{dan + ":1:40:"});
  EXPECT_EQ(cached_items(dan), 5);

  // Page and size are clamped, not refused: size 0 becomes 1, 500 becomes 100, and page 0 becomes
  // 1. %2B3 decodes to +3 and reads as 3. The two families take a search differently: for "cat
  // dog" one gets its tags joined by a plus sign, the other by an encoded comma.
  const struct {
    std::string id, query, target;
    unsigned page, per_page;
  } cases[] = {
      {dan, "?per_page=0", "/posts.json?page=1&limit=1&tags=", 1, 1},
      {dan, "?per_page=500&page=0", "/posts.json?page=1&limit=100&tags=", 1, 100},
      {dan, "?page=%2B3&per_page=100", "/posts.json?page=3&limit=100&tags=", 3, 100},
      {dan, "?q=cat%20dog", "/posts.json?page=1&limit=40&tags=cat+dog", 1, 40},
      {did, "?q=cat+dog&page=2", "/images?page=2&per_page=40&sort_by=date&sort_order=desc&tags=cat%2Cdog", 2, 40},
  };
  for (const auto& c : cases) {
    Reply r = browse(c.id, c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    EXPECT_EQ(last_target(), c.target) << c.query;
    EXPECT_EQ(r.json()["page"], c.page) << c.query;
    EXPECT_EQ(r.json()["per_page"], c.per_page) << c.query;
  }
  // Repeats the last query of the table, so it writes to the same key and the list below grows by
  // one entry for the two requests.
  EXPECT_EQ(browse(did, "?q=cat+dog&page=2").json()["total"], 77);
  // The search text enters the key exactly as received.
  std::vector<std::string> keys = {dan + ":1:1:",          dan + ":1:100:", dan + ":1:40:",
                                   dan + ":1:40:cat dog", dan + ":3:100:", did + ":2:40:cat dog"};
  // The source ids are made at run time, so their order is not known here. The rest is not in
  // order either: ":1:100:" sorts before ":1:1:" because the character 0 comes before the colon.
  // The keys hold the clamped numbers, as ?per_page=500&page=0 is stored under 1:100.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(cache_keys(), keys);

  // Refused by the query reader before anything is sent.
  const std::size_t before = sent();
  // In turn: a repeated parameter, 2 to the 32nd power, which is one past the largest 32-bit page,
  // a negative size and a fraction. Numbers that parse are clamped, but these do not parse.
  for (const char* bad : {"?q=a&q=b", "?page=4294967296", "?per_page=-1", "?page=1.5"}) {
    Reply r = browse(dan, bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << " " << r.body;
  }
  EXPECT_EQ(sent(), before);

  Reply missing = browse("no-such-source");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.detail(), "Remote source not found");
}

TEST_F(BrowseRoutes, FailedFetchFallsBackToTheSameKeyOnly) {
  const std::string dan = create("danbooru");
  const std::string did = create("didedurarive");
  Reply good = browse(dan, "?q=x");
  ASSERT_EQ(good.status, 200u) << good.body;

  // From here one family's board fails with an error status, while the other answers 200 with
  // images as an object where an array is expected.
  answer(BoardReply::json("{}", 500), BoardReply::json(R"({"images":{}})"));
  Reply stale = browse(dan, "?q=x");
  ASSERT_EQ(stale.status, 200u) << stale.body;
  EXPECT_EQ(stale.json()["stale"], true);
  EXPECT_EQ(ids(stale), ids(good));
  // The same search with another page size has another key, :1:10:x, under which nothing was
  // stored. The page of 40 is not reused for it, so the fetch error comes through.
  Reply other = browse(dan, "?q=x&per_page=10");
  EXPECT_EQ(other.status, 503u);
  EXPECT_EQ(other.detail(), "Remote source returned 500 Internal Server Error");

  // A document of the wrong shape is answered as such, with no fallback and nothing stored.
  ASSERT_EQ(browse(did).status, 503u);
  EXPECT_EQ(browse(did).detail(), "Invalid DidedurArive response");
  // A stored page for this very query exists, as the stale answer above showed. It is still not
  // used, because the board did answer, only with an unusable document.
  answer(BoardReply::json(R"({"posts":[]})"), std::nullopt);
  Reply shape = browse(dan, "?q=x");
  EXPECT_EQ(shape.status, 503u);
  EXPECT_EQ(shape.detail(), "Invalid Danbooru response");
  // Only the first good page is stored; neither the errors nor the stale answer added a key.
  EXPECT_EQ(cache_keys(), std::vector<std::string>{dan + ":1:40:x"});
  EXPECT_EQ(cached_items(did), 0);

  // Disabled: refused before any request, whatever the cache holds.
  ASSERT_EQ(srv_.patch("/api/online/sources/" + dan, R"({"enabled":false})").status, 200u);
  const std::size_t before = sent();
  // The stored page could answer this query, and a 500 was covered by it earlier, but a disabled
  // source gets no fallback.
  Reply off = browse(dan, "?q=x");
  EXPECT_EQ(off.status, 403u);
  EXPECT_EQ(off.detail(), "Remote source is disabled");
  EXPECT_EQ(sent(), before);
}

TEST_F(BrowseRoutes, PolicyAndLockFilterFreshAndStalePages) {
  const std::string safe = create("danbooru", "safe");
  const std::string open = create("didedurarive");
  // The safe profile lets g, s and the unrated post 5 through and drops q and e.
  EXPECT_EQ(ids(browse(safe)), (std::vector<std::string>{"1", "2", "5"}));
  EXPECT_EQ(ids(browse(open)), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(cached_items(safe), 3);  // dropped items are not cached either

  srv_.state().family_locked = true;
  // The lock narrows an unrestricted source to the same three posts without any change to its
  // profile.
  EXPECT_EQ(ids(browse(open)), (std::vector<std::string>{"1", "2", "5"}));
  srv_.state().family_locked = false;

  // Stored while unrestricted (all five), answered stale after the profile became adult-hidden.
  ASSERT_EQ(ids(browse(open, "?q=all")).size(), 5u);
  ASSERT_EQ(srv_.patch("/api/online/sources/" + open, R"({"policy_profile":"adult-hidden"})").status, 200u);
  answer(std::nullopt, BoardReply::json("nope", 502));
  Reply stale = browse(open, "?q=all");
  ASSERT_EQ(stale.status, 200u) << stale.body;
  EXPECT_EQ(stale.json()["stale"], true);
  // Only post 4, rated e, is gone. The stored page still holds it, so the profile is applied when
  // a page is answered and not just when it is stored.
  EXPECT_EQ(ids(stale), (std::vector<std::string>{"1", "2", "3", "5"}));
  srv_.state().family_locked = true;
  // The board is still failing, so this is the stored page again, now under both filters: the
  // profile drops e and the lock drops q.
  EXPECT_EQ(ids(browse(open, "?q=all")), (std::vector<std::string>{"1", "2", "5"}));
}

TEST_F(BrowseRoutes, ProbeSettlesUploadAndVerifiesEveryConnection) {
  const std::string dan = create("danbooru");
  const std::string did = create("didedurarive");
  const std::string sources = "/api/online/sources/";
  // One connection for the first source and two for the second, so that a probe can be seen to
  // reach each connection of its own source and none of another's.
  for (const std::string& id : {dan, did, did})
    ASSERT_EQ(srv_.post(sources + id + "/connections", R"({"auth_kind":"bearer","secret":"s"})").status, 201u);
  auto probe = [&](const std::string& id) { return srv_.post(sources + id + "/probe", "", std::nullopt); };
  auto source_of = [&](const std::string& id) {
    const core::Json list = srv_.get("/api/online/sources").json();
    for (const auto& s : list["sources"])
      if (s["source_id"] == id) return s;
    return core::Json();
  };
  auto connections = [&](const std::string& id) {
    return srv_.get(sources + id + "/connections").json()["connections"];
  };

  // A page answering 500 stores nothing.
  answer(std::nullopt, BoardReply::json("{}", 500));
  Reply failed = probe(did);
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.detail(), "Remote source returned 500 Internal Server Error");
  EXPECT_TRUE(source_of(did)["last_probe_at"].is_null());
  // Checked after the failed probe because a connection may count as verified only once the remote
  // has answered properly.
  EXPECT_EQ(connections(did)[0]["trust_state"], "unverified");

  // The publish flag counts only as a boolean; a missing document is no error. An empty page is a
  // success, and a disabled source is probed all the same.
  answer(std::nullopt, BoardReply::json(R"({"images":[]})"));
  ASSERT_EQ(srv_.patch(sources + did, R"({"enabled":false})").status, 200u);
  // A true stands before each of the first two false cases, so those must overwrite a stored true
  // and not merely leave a default. In the fifth case the 404 outweighs a body that says true.
  const struct {
    std::optional<BoardReply> document;
    bool upload;
  } cases[] = {
      {BoardReply::json(R"({"capabilities":{"publish":true}})"), true},
      {BoardReply::json(R"({"capabilities":{"publish":"true"}})"), false},
      {BoardReply::json(R"({"capabilities":{"publish":true}})"), true},
      {BoardReply::json(R"({"capabilities":{}})"), false},
      {BoardReply::json(R"({"capabilities":{"publish":true}})", 404), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    board_.route("/api/client/v1/capabilities",
                 c.document ? *c.document : BoardReply::json("", 404));
    Reply r = probe(did);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["capabilities"]["upload"], c.upload) << r.body;
    // The answer and the stored source are compared separately, since a probe that reported the
    // new flag without saving it would pass the first check.
    EXPECT_EQ(source_of(did)["capabilities"]["upload"], c.upload);
  }
  // The capabilities document is still missing from the last case, so this probe ends with upload
  // false, as the text below expects.
  Reply done = probe(did);
  // Keys in ascending order at both levels.
  const std::string at = done.json()["last_probe_at"];
  EXPECT_TRUE(done.body.starts_with(R"({"capabilities":{"authenticate":true,"browse":true,"byte_ranges":true,)"))
      << done.body;
  EXPECT_TRUE(done.body.ends_with(R"("upload":false},"last_probe_at":")" + at + R"(","ok":true})")) << done.body;
  EXPECT_EQ(source_of(did)["last_probe_at"], at);
  const core::Json verified = connections(did);
  ASSERT_EQ(verified.size(), 2u);
  // Both connections carry the time from the answer, so one probe stamps the source and its
  // connections with a single value.
  for (const auto& c : verified) {
    EXPECT_EQ(c["trust_state"], "verified");
    EXPECT_EQ(c["last_probe_at"], at);
  }
  EXPECT_EQ(connections(dan)[0]["trust_state"], "unverified");
  // A connection added after the probe waits for the next one.
  ASSERT_EQ(srv_.post(sources + did + "/connections", R"({"auth_kind":"bearer","secret":"t"})").status, 201u);
  std::size_t unverified = 0;
  // Two connections were verified by the last probe and a third was just added, so exactly one may
  // be unverified.
  const core::Json after = connections(did);
  for (const auto& c : after)
    unverified += c["trust_state"] == "unverified" ? 1 : 0;
  EXPECT_EQ(unverified, 1u);

  // Danbooru: only the one-item page is asked for, and the stored capabilities stay.
  const std::size_t before = danbooru_board_.requests().size();
  Reply d = probe(dan);
  ASSERT_EQ(d.status, 200u) << d.body;
  const auto log = danbooru_board_.requests();
  // One request more and no second one: this family is not asked for a capabilities document, so
  // its upload flag stays as stored.
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().target, "/posts.json?page=1&limit=1&tags=");
  EXPECT_EQ(d.json()["capabilities"], source_of(dan)["capabilities"]);
  EXPECT_EQ(d.json()["capabilities"]["upload"], false);

  // Wrong shape: that family's error and nothing stored.
  answer(BoardReply::json("{}"), std::nullopt);
  Reply shape = probe(dan);
  EXPECT_EQ(shape.status, 503u);
  EXPECT_EQ(shape.detail(), "Invalid Danbooru response");
  // The time of the earlier good probe remains, so a failed probe does not pass for a recent
  // success.
  EXPECT_EQ(source_of(dan)["last_probe_at"], d.json()["last_probe_at"]);
  EXPECT_EQ(probe("missing").status, 404u);
}

TEST_F(BrowseRoutes, OtherMachinesNeedACredentialAndWriteAccessToProbe) {
  // Created before the caller's address changes below, because this request carries no credential.
  const std::string id = create("danbooru");
  srv_.exec(srv_.primary(),
            "INSERT INTO users (id, username, password_hash, is_active, access_level, can_write, created_at) "
            "VALUES (1, 'someone', 'x', 1, 'local_network', 0, '2026-01-01T00:00:00+00:00')");
  // Matches the row just inserted in id, name and level, and neither grants write access. The
  // token is signed with the server's own secret, so it is accepted as genuine and the outcome
  // depends on the rights alone.
  server::Claims claims{1, "someone", "local_network", false, std::nullopt, std::nullopt, std::nullopt};
  const std::string reader =
      "Bearer " + server::encode_access_token({}, claims, server::HmacKey::from_secret(srv_.state().signing_secret));
  srv_.set_caller("192.168.1.50");
  const std::string base = "/api/online/sources/" + id;
  // The same reader gets 200 for browsing and 403 for probing, so the token itself works and only
  // the missing write access stands in the way. Without a credential both are refused earlier,
  // with 401.
  const struct {
    std::string auth, method, target;
    unsigned status;
  } cases[] = {
      {"", "GET", base + "/browse", 401},
      {"", "POST", base + "/probe", 401},
      {reader, "GET", base + "/browse", 200},
      {reader, "POST", base + "/probe", 403},
  };
  for (const auto& c : cases) {
    // Set anew for each case because a header stays on the client between requests.
    srv_.set_header("Authorization", c.auth);
    EXPECT_EQ(srv_.request(c.method, c.target).status, c.status) << c.method << " " << c.target << " " << c.auth;
  }
}

}  // namespace
}  // namespace tessara::routes::online
