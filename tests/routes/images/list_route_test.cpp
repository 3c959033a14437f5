// GET /api/images and GET /api/images/folders through the router: the query reader's refusals,
// the list's own checks, paging clamps echoed in the reply, the reply's shape, the method table,
// and what a caller's scope and the family lock let it see.
#include "routes/images/list.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.h"
#include "server/build_router.h"
#include "services/image_list/library_fixture.h"

namespace tessara::routes::images {
namespace {

using namespace tessara::testing::image_list;
namespace asio = boost::asio;

struct Answer {
  unsigned status = 0;
  std::string body;
  server::Headers headers;
  // For JSON replies only: the query reader's refusals are plain text, so tests compare those
  // through body.
  core::Json json() const { return core::Json::parse(body); }
};

// Every test gets its own library, state and router. Requests go straight into the router's
// dispatch without a socket, so the peer address and the Host header are whatever call() puts in.
class ImageListRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is in place before the routes are registered with the same state. Tests that
    // change the state later, such as by setting the family lock, do so on this shared object and
    // need no new router.
    state->libraries = std::make_shared<db::LibraryRegistry>(lib.handle());
    server::RouterConfig config;
    config.data_dir = lib.root();
    config.groups.push_back({"/api/images", [this](server::RouteGroup& g) { register_image_list_routes(g, state); }});
    router = std::make_unique<server::Router>(server::build_router(config));
  }

  // Runs one request to its end on an io_context of its own, so it returns only once the answer is
  // there. A request that has to wait for something the test itself must release cannot go through
  // here.
  Answer call(std::string method, std::string target, const char* peer = "127.0.0.1") {
    server::Request req;
    req.method = std::move(method);
    req.target = target;
    auto q = target.find('?');
    // Without a question mark q is npos and substr takes the whole target. "/api/images?page=0"
    // splits into the path "/api/images" and the query "page=0".
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.has_query = true;
      req.query = target.substr(q + 1);
    }
    req.peer.ip = asio::ip::make_address(peer);
    req.headers.add("Host", "127.0.0.1:8790");
    asio::io_context io;
    std::optional<server::Response> out;
    // The coroutine refers to req and out on this stack frame, which holds because io.run()
    // returns before either goes away.
    auto task = [&]() -> asio::awaitable<void> { out = co_await router->dispatch(req); };
    asio::co_spawn(io, task, asio::detached);
    io.run();
    Answer a;
    a.status = out->status;
    a.headers = out->headers;
    // An answer whose body is not text leaves body empty.
    if (auto* t = out->text_body()) a.body = *t;
    return a;
  }

  // Declared first so that it is destroyed last, after the router and the state that holds its
  // handle.
  TestLibrary lib;
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  std::unique_ptr<server::Router> router;
};

TEST_F(ImageListRouteTest, QueryReaderRefusals) {
  // Covers text and empty values where a number is due, booleans other than true and false, a
  // repeated field, and a number too large for 32 bits (99999999999 against 4294967295).
  for (const char* q : {"page=abc", "page=", "has_faces=yes", "favorites_only=1", "tags=a&tags=b", "directory_id=",
                        "min_age=99999999999"}) {
    Answer a = call("GET", std::string("/api/images?") + q);
    EXPECT_EQ(a.status, 400u) << q;
    // rfind with position 0 looks only at the start, so this tests for a prefix; the rest of the
    // message differs by field.
    EXPECT_EQ(a.body.rfind("Failed to deserialize query string: ", 0), 0u) << q << ": " << a.body;
  }
  EXPECT_EQ(call("GET", "/api/images?tags=a&tags=b").body, "Failed to deserialize query string: duplicate field `tags`");
  EXPECT_EQ(call("GET", "/api/images/folders?per_page=x").status, 400u);
}

TEST_F(ImageListRouteTest, ChecksOfTheList) {
  // These values pass the query reader and are refused by the list itself, with a JSON detail
  // instead of plain text. Matching is case-sensitive, and an empty value counts as given, not as
  // absent. The row with two bad fields fixes the order: media_type is reported before
  // watched_status.
  const std::pair<const char*, const char*> refused[] = {
      {"media_type=Image", "media_type must be image or video"},
      {"media_type=", "media_type must be image or video"},
      {"watched_status=", "watched_status must be unwatched, in_progress, or watched"},
      {"watched_status=seen&media_type=audio", "media_type must be image or video"},
      {"favorites_only=true&exclude_favorites=true", "favorites_only and exclude_favorites cannot both be true"},
  };
  for (const auto& [q, detail] : refused) {
    Answer a = call("GET", std::string("/api/images?") + q);
    EXPECT_EQ(a.status, 400u) << q;
    EXPECT_EQ(a.body, core::dump_compact(core::Json{{"detail", detail}})) << q;
  }
  // Only both favorites flags being true is a conflict; an explicit false beside a true is
  // accepted. The last query shows that sort, rating and timeframe are not held to a refusing list
  // of values as media_type is.
  for (const char* q : {"favorites_only=true", "exclude_favorites=true&favorites_only=false", "media_type=video",
                        "sort=Newest&min_width=4000&rating=foo&timeframe=decade"})
    EXPECT_EQ(call("GET", std::string("/api/images?") + q).status, 200u) << q;
  Answer missing = call("GET", "/api/images?library_id=nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"detail":"Library 'nope' not found or not mounted"})");
}

TEST_F(ImageListRouteTest, PagingIsClampedAndEchoed) {
  lib.add_directory(1);
  // With the default of 50 per page, 101 items make pages of 50, 50 and 1, hence three pages. The
  // odd item makes a wrong rounding of total_pages show.
  lib.add_items(1, numbered_items(1, 101));
  Answer a = call("GET", "/api/images");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("Content-Type").value_or(""), "application/json");
  auto j = a.json();
  // Comparing the whole key list means an added or dropped field fails here, not only a wrong
  // value.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"images", "page", "per_page", "total", "total_pages"}));
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["per_page"], 50);
  EXPECT_EQ(j["total"], 101);
  EXPECT_EQ(j["total_pages"], 3);
  EXPECT_EQ(j["images"].size(), 50u);
  // With no sort given, the item with the highest id comes first.
  EXPECT_EQ(j["images"][0]["id"], 101);

  // page is raised to at least 1 but has no upper clamp: page 9 is echoed as 9 with no items.
  // per_page is kept within 1 to 400, so 1000 becomes 400 and all 101 items fit. Page 3 of 50
  // skips 100 items and leaves one. "%2B2" decodes to "+2" and is read as 2.
  const struct {
    const char* query;
    int page, per_page;
    std::size_t items;
  } cases[] = {{"page=0", 1, 50, 50},      {"page=-3", 1, 50, 50},   {"per_page=0", 1, 1, 1},
               {"per_page=1000", 1, 400, 101}, {"page=3&per_page=50", 3, 50, 1}, {"page=9", 9, 50, 0},
               {"page=%2B2", 2, 50, 50}};
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/api/images?") + c.query).json();
    EXPECT_EQ(r["page"], c.page) << c.query;
    EXPECT_EQ(r["per_page"], c.per_page) << c.query;
    EXPECT_EQ(r["images"].size(), c.items) << c.query;
    EXPECT_EQ(r["total"], 101) << c.query;
  }
  // An empty result has zero total_pages while page still reads 1, so a client cannot assume that
  // page is at most total_pages.
  auto none = call("GET", "/api/images?import_source=none").json();
  EXPECT_EQ(core::dump_compact(none), R"({"images":[],"page":1,"per_page":50,"total":0,"total_pages":0})");
}

TEST_F(ImageListRouteTest, OtherMethodsAreRefusedWithAllow) {
  Answer a = call("PUT", "/api/images");
  EXPECT_EQ(a.status, 405u);
  auto allow = a.headers.get("Allow");
  ASSERT_TRUE(allow);
  // Searched rather than compared whole, so the header may name further methods beside GET.
  EXPECT_NE(allow->find("GET"), std::string::npos);
  EXPECT_EQ(allow->find("PUT"), std::string::npos);
  EXPECT_EQ(call("DELETE", "/api/images/folders").status, 405u);
}

TEST_F(ImageListRouteTest, FamilyLockLimitsDirectoriesNotRatings) {
  // Each directory differs in one respect: the second is not family safe, the third is hidden from
  // the local network. All three hold an item rated x, so a missing pair points at the directory
  // rule and not at the rating.
  lib.add_directory(1, {.family_safe = true});
  lib.add_directory(2, {.family_safe = false});
  lib.add_directory(3, {.lan_visible = false});
  lib.add_items(1, {Item{.id = 1, .rating = "x"}, Item{.id = 2, .rating = "pg"}});
  lib.add_items(2, {Item{.id = 3, .rating = "x"}});
  lib.add_items(3, {Item{.id = 4, .rating = "x"}});
  auto locators = [&](const std::string& target, const char* peer = "127.0.0.1") {
    std::vector<std::pair<int, int>> out;
    // The reply needs a name: looping directly over a member of the temporary would leave the loop
    // reading a destroyed object.
    const core::Json reply = call("GET", target, peer).json();
    for (const auto& it : reply["images"])
      out.emplace_back(it["directory_id"].get<int>(), it["id"].get<int>());
    std::sort(out.begin(), out.end());
    return out;
  };
  using L = std::vector<std::pair<int, int>>;
  // The loopback caller sees all three directories; the network caller loses directory 3 before
  // any lock is set.
  EXPECT_EQ(locators("/api/images?rating=x"), (L{{1, 1}, {2, 3}, {3, 4}}));
  EXPECT_EQ(locators("/api/images?rating=x", "192.168.1.20"), (L{{1, 1}, {2, 3}}));
  state->family_locked = true;
  EXPECT_EQ(locators("/api/images?rating=x"), (L{{1, 1}, {3, 4}}));  // the x item stays: ratings are the request's
  EXPECT_EQ(locators("/api/images"), (L{{1, 1}, {1, 2}, {3, 4}}));
  // Asking for a locked directory by id gives an empty list and a total of 0, not an error, so the
  // count does not reveal what it holds.
  EXPECT_EQ(locators("/api/images?directory_id=2"), L{});
  EXPECT_EQ(call("GET", "/api/images?directory_id=2").json()["total"], 0);
}

// More list requests than may run at once wait their turn; beyond the queue's bound a request is
// refused at once with 503 and Retry-After instead of waiting for directory connections.
TEST_F(ImageListRouteTest, ListRequestsBeyondTheAdmissionBoundAreRefusedAtOnce) {
  lib.add_directory(1);
  lib.add_items(1, numbered_items(1, 3));
  // One request may run and one may wait, so the third is the first to be refused.
  auto admission = std::make_shared<core::AdmissionQueue>(1, 1);
  server::RouterConfig config;
  config.data_dir = lib.root();
  config.groups.push_back({"/api/images", [&](server::RouteGroup& g) {
                             register_image_list_routes(g, state, ImageListRouteOptions{.admission = admission});
                           }});
  // Replaces the router from SetUp, so call() also goes through this queue from here on.
  router = std::make_unique<server::Router>(server::build_router(config));

  std::optional<core::AdmissionQueue::Ticket> busy = admission->try_enter();  // another list request runs
  ASSERT_TRUE(busy);
  asio::io_context io;
  // Built by hand because call() would run its io_context until the answer came, and this request
  // cannot be answered before the ticket below is given back.
  server::Request queued;
  queued.method = "GET";
  queued.target = queued.path = "/api/images";
  queued.peer.ip = asio::ip::make_address("127.0.0.1");
  queued.headers.add("Host", "127.0.0.1:8790");
  std::optional<server::Response> queued_answer;
  auto wait_in_queue = [&]() -> asio::awaitable<void> { queued_answer = co_await router->dispatch(queued); };
  asio::co_spawn(io, wait_in_queue, asio::detached);
  // poll() runs what is ready and returns, whereas run() would block on the queued request.
  // Afterwards the request has taken the one waiting place, which the refusal below depends on.
  io.poll();
  EXPECT_FALSE(queued_answer);
  EXPECT_EQ(admission->waiting(), 1u);

  Answer refused = call("GET", "/api/images?per_page=100");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"detail":"Too many image list requests at once; try again shortly"})");
  EXPECT_EQ(refused.headers.get("Retry-After").value_or(""), "1");
  // The query is still read first: a bad one gets its own answer, not the refusal.
  EXPECT_EQ(call("GET", "/api/images?media_type=Image").status, 400u);
  // The folder view is not behind the list's queue.
  EXPECT_EQ(call("GET", "/api/images/folders").status, 200u);

  // Giving back the ticket frees the running place, and io.run() then carries the queued request
  // to its end. The checks after it show that this request returned its own place too, so that a
  // new one gets in.
  busy.reset();
  io.run();
  ASSERT_TRUE(queued_answer);
  EXPECT_EQ(queued_answer->status, 200u);
  EXPECT_EQ(core::Json::parse(*queued_answer->text_body())["total"], 3);
  EXPECT_EQ(admission->running(), 0u);
  EXPECT_EQ(call("GET", "/api/images").status, 200u);
}

TEST_F(ImageListRouteTest, FolderView) {
  lib.add_directory(1, {.lan_visible = false});
  // Four items make two folders: two share "Trip", while the item with no source and the one with
  // an empty source both fall under "Unfiled", whose path is null.
  lib.add_items(1, {Item{.id = 1, .import_source = "Trip"}, Item{.id = 2, .import_source = "Trip"},
                    Item{.id = 3}, Item{.id = 4, .import_source = ""}});
  auto j = call("GET", "/api/images/folders").json();
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["folders"][0]["name"], "Trip");
  EXPECT_EQ(j["folders"][1]["name"], "Unfiled");
  EXPECT_TRUE(j["folders"][1]["path"].is_null());

  // The upper bound for per_page is 500 here, against 400 in the list; the lower bounds and the
  // default of 50 are the same.
  const struct {
    const char* query;
    int page, per_page;
  } clamps[] = {{"per_page=0", 1, 1}, {"per_page=1000", 1, 500}, {"page=0", 1, 50}, {"page=-3", 1, 50}};
  for (const auto& c : clamps) {
    auto r = call("GET", std::string("/api/images/folders?") + c.query).json();
    EXPECT_EQ(r["page"], c.page) << c.query;
    EXPECT_EQ(r["per_page"], c.per_page) << c.query;
    // The total counts all folders, so it stays 2 even when a page holds one.
    EXPECT_EQ(r["total"], 2) << c.query;
  }
  EXPECT_EQ(call("GET", "/api/images/folders?media_type=Image").body, R"({"detail":"media_type must be image or video"})");
  EXPECT_EQ(call("GET", "/api/images/folders?watched_status=seen").status, 400u);
  // A directory a local-network caller may not see.
  EXPECT_EQ(call("GET", "/api/images/folders?directory_id=1", "10.0.0.7").body,
            R"({"folders":[],"page":1,"per_page":50,"total":0})");
}

}  // namespace
}  // namespace tessara::routes::images
