/*
 * Exercises share sessions over HTTP against a running test server, and in the last test against
 * the session store directly. The fixture swaps in a store with a movable clock, fills two
 * directory databases, and offers helpers that create a session and read it back by its token.
 * Several tests follow that path: create as some caller, take the token from the reply, then use
 * it in the info, sync, event, playlist, media or delete address. Caller address and headers stay
 * set between requests, so a test must reset what it changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "routes/collections/collection_fixture.h"
#include "routes/library/library_server.h"
#include "routes/share/routes.h"
#include "server/jwt.h"
#include "services/streaming/share_sessions.h"
#include "support/test_env.h"

namespace tessara::routes::share::testing {
namespace {

using namespace std::chrono_literals;
using collections::testing::DirectoryServer;
using collections::testing::ExtraRoutes;
using collections::testing::fill_directory_db;
using collections::testing::Reply;
using library::testing::EventClient;
using library::testing::events_of;

constexpr const char* kLan = "192.168.1.20";
// Has 36 characters, which is the file_size given to image 5. The first ten are the digits in
// order, so the byte at offset 2 is '2', which makes range answers easy to check by eye.
constexpr const char* kVideoBytes = "0123456789abcdefghijklmnopqrstuvwxyz";

// The share routes behind the real access-control layer, over a primary library:
//   dir 1 (LAN-visible, not family-safe): 5 (12.5 s, a file on disk), 7 (no duration), 8 (30 s)
//   dir 2 (not LAN-visible): 6
// The creation limiter runs on a clock the test moves.
struct Share {
  std::unique_ptr<DirectoryServer> s = std::make_unique<DirectoryServer>(ExtraRoutes{
      "/api/share",
      [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) { register_share_routes(g, std::move(state)); },
      true});
  // Starts at 0 and moves only when a test stores a new value, so time stands still during a run
  // of requests. It is atomic so that a test can store while another thread loads.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::filesystem::path video;

  Share() {
    // The lambda takes its own copy of the shared pointer instead of this, so the counter lives as
    // long as the session store that reads it.
    auto clock = clock_ms;
    // Replaces the whole store, so it has to happen before the first session is created; tokens
    // made earlier would be unknown to the new store.
    s->state().share_sessions = std::make_shared<services::ShareSessions>(
        [clock] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->load())); });
    const auto folder = s->make_folder("videos");
    video = folder / "clip.mp4";
    tessara::testing::write_file(video, kVideoBytes);
    // Image 5 is the only row with an entry in image_files, so it is the one whose bytes can be
    // fetched. Rows 7 and 8 leave most columns NULL to reach the fallback paths, such as a missing
    // duration.
    fill_directory_db(s->primary(), 1,
                      "INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, "
                      "duration, rating, is_favorite, created_at) VALUES "
                      "(5, 'clip.mp4', 'Holiday.mp4', 'h5', 640, 480, 36, 12.5, 'pg', 1, '2024-01-01 00:00:00'),"
                      "(7, 'n.mp4', NULL, 'h7', NULL, NULL, NULL, NULL, 'pg', 0, 'x'),"
                      "(8, 'w.mp4', NULL, 'h8', NULL, NULL, NULL, 30, 'pg', 0, 'x');"
                      "INSERT INTO image_files (image_id, original_path, file_exists, file_status) VALUES (5, '" +
                          video.string() + "', 1, 'available');");
    fill_directory_db(s->primary(), 2, "INSERT INTO images (id, filename, file_hash) VALUES (6, 'o.mp4', 'h6')");
    // The two directories have opposite flags: 1 is LAN-visible but not family-safe, 2 is
    // family-safe but not LAN-visible. A refusal can therefore be traced to one flag.
    s->exec(s->primary(), "INSERT INTO watch_directories (id, path, lan_visible, family_safe) VALUES (1, '" +
                              folder.string() + "', 1, 0), (2, '" + s->make_folder("other").string() + "', 0, 1)");
  }

  // Sets address and credential together, so a call without a credential replaces the one left by
  // the previous caller with an empty value.
  void as(const std::string& ip, const std::string& credential = "") {
    s->set_caller(ip);
    s->set_header("Authorization", credential);
  }
  // Hands back the raw reply without checking its status, because several tests expect a refusal.
  Reply create(const std::string& body) const { return s->post("/api/share/create", body); }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. The default body names image 5, the item with a file on disk.
  std::string token(const std::string& body = R"({"image_id": 5, "directory_id": 1})") const {
    Reply r = create(body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json()["token"].get<std::string>();
  }
  core::Json info(const std::string& token) const {
    Reply r = s->get("/api/share/" + token + "/info");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json();
  }
  // Adds a user row, reads back the id the database gave it, and signs a token that carries the
  // same id, name and permission. The user name depends only on can_write, so call it once per
  // kind in a test to keep the lookup by name unambiguous.
  std::string credential(bool can_write) {
    const std::string name = can_write ? "writer" : "reader";
    s->exec(s->primary(), "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('" + name +
                              "', 'x', 'local_network', " + (can_write ? "1" : "0") + ")");
    const auto id = s->query_int(s->primary(), "SELECT id FROM users WHERE username = '" + name + "'");
    server::Claims c{id, name, "local_network", can_write, std::nullopt, std::nullopt, std::nullopt};
    // Signs with the secret held in the server's own state, so the server under test can verify
    // the token.
    return "Bearer " + server::encode_access_token({}, c, server::HmacKey::from_secret(s->state().signing_secret));
  }
};

// Thirty creations from one address are accepted at clock 0 and the next is refused. The clock is
// then moved to find where the window ends.
TEST(ShareRoutes, CreationIsLimitedPerAddressInFixedWindows) {
  Share h;
  const std::string body = R"({"image_id": 5})";
  auto status_from = [&](const std::string& ip) {
    h.as(ip);
    return h.create(body).status;
  };
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(status_from("127.0.0.1"), 200u) << i;
  Reply refused = h.create(body);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.detail(), "Too many share sessions created; slow down and try again shortly.");
  EXPECT_EQ(status_from("127.0.0.2"), 200u);  // another address, another window
  // A body the reader refuses never reaches the limiter.
  EXPECT_EQ(h.create(R"({"directory_id": 1})").status, 422u);

  struct Step {
    std::int64_t at_ms;
    unsigned status;
  };
  // The window opened at 0 still holds at exactly 60,000 ms and is over at 61,000. The refused
  // tries at 59,000 and 60,000 do not push its end back. The creation at 61,500 falls in the new
  // window, which has room again.
  for (const Step& st : std::vector<Step>{{59'000, 429}, {60'000, 429}, {61'000, 200}, {61'500, 200}}) {
    SCOPED_TRACE(st.at_ms);
    h.clock_ms->store(st.at_ms);
    EXPECT_EQ(status_from("127.0.0.1"), st.status);
  }
}

TEST(ShareRoutes, InfoShowsTheSessionAndItsItem) {
  Share h;
  // Must exist before the create request, or the line logged by that request would be missed.
  core::log::Capture log;
  Reply made = h.create(R"({"image_id": 5, "directory_id": 1})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string token = made.json()["token"];
  // A version 4 UUID in text form has 36 characters with hyphens at offsets 8 and 13, so offset 14
  // holds the version digit.
  ASSERT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  EXPECT_EQ(made.json(), (core::Json{{"share_url", "/share/" + token},
                                     {"stream_url", "/api/share/" + token + "/hls/playlist.m3u8"},
                                     {"token", token}}));
  // The log carries just the first eight characters. The full token must stay out of it, since
  // holding the token is enough to open the session.
  EXPECT_TRUE(log.contains("[Share] Created session " + token.substr(0, 8) + " for image 5 (from 127.0.0.1)"));
  EXPECT_FALSE(log.contains(token));

  core::Json info = h.info(token);
  // A new session is paused at 0, and its playback state counts as updated at the moment of
  // creation, hence the same timestamp in both places.
  EXPECT_EQ(info["playback_state"], (core::Json{{"current_time", 0.0}, {"is_playing", false},
                                                {"updated_at", info["created_at"]}}));
  EXPECT_EQ(info["created_by_ip"], "127.0.0.1");
  EXPECT_EQ(info["directory_id"], 1);
  // Both image addresses carry this same query, which names the directory, the library and the
  // file hash beside the id in the path.
  const std::string query = "directory_id=1&library_id=" + h.s->primary_uuid() + "&file_hash=h5";
  // Compares the whole object, so an added or dropped field fails the test. The stored is_favorite
  // of 1 has to come out as true.
  EXPECT_EQ(info["image"], core::Json::parse(R"({"created_at":"2024-01-01 00:00:00","directory_id":1,"duration":12.5,)"
                                             R"("file_hash":"h5","file_size":36,"filename":"clip.mp4","height":480,)"
                                             R"("id":5,"is_favorite":true,"library_id":")" +
                                             h.s->primary_uuid() + R"(","original_filename":"Holiday.mp4",)"
                                             R"("rating":"pg","thumbnail_url":"/api/images/5/thumbnail?)" +
                                             query + R"(","url":"/api/images/5/file?)" + query + R"(","width":640})"));

  // Without a directory the item is searched for; an unknown item has no object.
  core::Json found = h.info(h.token(R"({"image_id": 8, "directory_id": null})"));
  // The session keeps the null it was created with, while the image object reports directory 1,
  // where the search found the item.
  EXPECT_TRUE(found["directory_id"].is_null());
  EXPECT_EQ(found["image"]["directory_id"], 1);
  EXPECT_TRUE(h.info(h.token(R"({"image_id": 999})"))["image"].is_null());
  // Image 5 exists in directory 1, but a named directory is not replaced by a search, so directory
  // 44 gives no image. Creation still succeeds for a caller on this machine.
  EXPECT_TRUE(h.info(h.token(R"({"image_id": 5, "directory_id": 44})"))["image"].is_null());
}

// Follows one session from syncs without watchers, through a live event stream, to deletion and
// the 404 answers after it.
TEST(ShareRoutes, WatchersFollowTheHostUntilTheSessionIsDeleted) {
  Share h;
  core::log::Capture log;
  const std::string token = h.token();
  const std::string base = "/api/share/" + token;
  // Nobody watches yet: the syncs still succeed.
  EXPECT_EQ(h.s->post(base + "/sync", R"({"is_playing": true, "current_time": 4.5})").json(),
            (core::Json{{"success", true}}));
  ASSERT_EQ(h.s->post(base + "/sync", R"({"is_playing": false, "current_time": 8.25})").status, 200u);
  // The field names are wrong, so the body is refused and the stored state stays at 8.25, as the
  // watcher's first frame confirms.
  Reply refused = h.s->post(base + "/sync", R"({"playing": true, "position": 3})");
  EXPECT_EQ(refused.status, 422u);
  EXPECT_NE(refused.body.find("missing field"), std::string::npos);

  EventClient watcher(h.s->port(), 0, base + "/events");
  auto first = watcher.frames(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(watcher.head().find("text/event-stream"), std::string::npos);
  EXPECT_NE(watcher.head().find("no-cache"), std::string::npos);
  core::Json connected = events_of(first)[0];
  EXPECT_EQ(connected["type"], "connected");
  // A new watcher receives the latest state at once, not a replay: the earlier sync at 4.5 does
  // not appear.
  EXPECT_EQ(connected["data"], (core::Json{{"current_time", 8.25}, {"is_playing", false}}));
  EXPECT_EQ(h.info(token)["playback_state"]["current_time"], 8.25);

  ASSERT_EQ(h.s->post(base + "/sync", R"({"is_playing": true, "current_time": 12})").status, 200u);
  // The count includes the frame already read, so index 1 is the new one.
  auto frames = watcher.frames(2);
  ASSERT_EQ(frames.size(), 2u);
  // The timestamp differs on each run, so only the text before and after it is compared. The
  // integer 12 sent by the host arrives as 12.0.
  EXPECT_TRUE(frames[1].starts_with(R"(data: {"data":{"current_time":12.0,"is_playing":true},"timestamp":")"))
      << frames[1];
  EXPECT_TRUE(frames[1].ends_with(R"(","type":"playback_sync"})"
                                  "\n\n"))
      << frames[1];

  // Deleting the session while the watcher is connected must also end its stream, which the next
  // check waits for.
  EXPECT_EQ(h.s->request("DELETE", base).json(), (core::Json{{"success", true}}));
  EXPECT_TRUE(watcher.ended());
  EXPECT_EQ(watcher.frames(3, 0ms).size(), 2u);  // no keep-alive or other frame came
  EXPECT_TRUE(log.contains("[Share] Deleted session " + token.substr(0, 8)));
  EXPECT_FALSE(log.contains(token));

  const std::string detail = "Share session '" + token + "' not found";
  struct Route {
    const char* method;
    std::string path;
  };
  for (const Route& r : std::vector<Route>{{"DELETE", ""},
                                           {"POST", "/sync"},
                                           {"GET", "/info"},
                                           {"GET", "/events"},
                                           {"GET", "/hls/playlist.m3u8"},
                                           {"GET", "/hls/media"}}) {
    SCOPED_TRACE(r.path);
    // The POST body is valid on purpose: a malformed one would give 422 and hide the 404 for the
    // deleted session.
    Reply answer = h.s->request(r.method, base + r.path, r.method == std::string("POST") ? R"({"is_playing": true, "current_time": 1})" : "",
                                r.method == std::string("POST") ? std::optional<std::string>("application/json")
                                                                : std::nullopt);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.detail(), detail);
  }
}

// Target duration is a whole number of seconds not below the item's length, while the segment
// keeps three decimals. So 12.5 gives 13 and 12.500, and 0.0004 gives 1 and 0.000. A missing
// duration or an unknown item falls back to 7200.
TEST(ShareRoutes, PlaylistHasOneSegmentOfTheItemsDuration) {
  Share h;
  fill_directory_db(h.s->primary(), 1, "INSERT INTO images (id, filename, file_hash, duration) VALUES (9, 't.mp4', 'h9', 0.0004)");
  struct Case {
    std::string body;
    std::string target, segment;
  };
  for (const Case& c : std::vector<Case>{{R"({"image_id": 5, "directory_id": 1})", "13", "12.500"},
                                         {R"({"image_id": 8})", "30", "30.000"},
                                         {R"({"image_id": 9, "directory_id": 1})", "1", "0.000"},
                                         {R"({"image_id": 7, "directory_id": 1})", "7200", "7200.000"},
                                         {R"({"image_id": 999})", "7200", "7200.000"}}) {
    SCOPED_TRACE(c.body);
    Reply r = h.s->get("/api/share/" + h.token(c.body) + "/hls/playlist.m3u8");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The segment is named by the relative address media, which a player resolves against the
    // playlist's own path to /hls/media.
    EXPECT_EQ(r.body, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + c.target +
                          "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:" + c.segment +
                          ",\nmedia\n#EXT-X-ENDLIST\n");
  }
}

TEST(ShareRoutes, MediaServesTheItemsFileWithRanges) {
  Share h;
  // The second body leaves out the directory, so the file has to be found by image id alone.
  for (const std::string body : {R"({"image_id": 5, "directory_id": 1})", R"({"image_id": 5})"}) {
    SCOPED_TRACE(body);
    const std::string media = "/api/share/" + h.token(body) + "/hls/media";
    Reply whole = h.s->get(media);
    ASSERT_EQ(whole.status, 200u) << whole.body;
    EXPECT_EQ(whole.body, kVideoBytes);
    // Both ends of a byte range are inclusive, so 2-5 asks for four bytes.
    h.s->set_header("Range", "bytes=2-5");
    Reply part = h.s->get(media);
    // Headers persist between requests, so without this the next turn's whole-file request would
    // still carry the range and not get its 200.
    h.s->set_header("Range", "");
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.body, "2345");
  }
}

TEST(ShareRoutes, OtherMachinesCreateOnlyWithAWriteCredentialForAVisibleDirectory) {
  Share h;
  const std::string writer = h.credential(true);
  const std::string reader = h.credential(false);
  struct Case {
    const char* name;
    std::string credential;
    bool locked;
    std::string body;
    unsigned status;
    std::string detail;
  };
  // Hidden, mismatched, unknown and locked items all get the same 404 text, so a remote caller
  // cannot tell them apart. Image 999 is refused here although a caller on this machine may create
  // a session for it. Nine rows from one address stay below the limit of thirty creations.
  const std::vector<Case> cases = {
      {"no credential", "", false, R"({"image_id": 5, "directory_id": 1})", 401,
       "Non-localhost requests require a valid JWT token. Pair via QR code to obtain one."},
      {"read-only", reader, false, R"({"image_id": 5, "directory_id": 1})", 403, "This credential is read-only."},
      {"hidden directory", writer, false, R"({"image_id": 6, "directory_id": 2})", 404, "Directory not found"},
      {"hidden, found by id", writer, false, R"({"image_id": 6})", 404, "Directory not found"},
      {"item not in that directory", writer, false, R"({"image_id": 6, "directory_id": 1})", 404,
       "Directory not found"},
      {"unknown item", writer, false, R"({"image_id": 999})", 404, "Directory not found"},
      {"locked, not family-safe", writer, true, R"({"image_id": 5, "directory_id": 1})", 404, "Directory not found"},
      {"visible", writer, false, R"({"image_id": 5, "directory_id": 1})", 200, ""},
      {"visible, found by id", writer, false, R"({"image_id": 5})", 200, ""},
  };
  std::size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.as(kLan, c.credential);
    // Set for each row, so the lock used by one row does not carry over to the next.
    h.s->state().family_locked = c.locked;
    Reply r = h.create(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
    if (r.status == 200) {
      ++made;
      // The session itself is open to anyone holding its token.
      h.as(kLan);
      EXPECT_EQ(h.info(r.json()["token"])["created_by_ip"], kLan);
    }
  }
  // Refused requests must leave nothing behind: the store holds exactly as many sessions as there
  // were 200 answers.
  EXPECT_EQ(h.s->state().share_sessions->size(), made);
}

TEST(ShareRoutes, NetworkInfoNamesThisServer) {
  Share h;
  Reply r = h.s->get("/api/share/network-info");
  ASSERT_EQ(r.status, 200u) << r.body;
  core::Json j = r.json();
  EXPECT_EQ(j["port"], h.s->state().port);
  // Host name and local address depend on the machine running the test, so null is accepted, but
  // the keys count towards the exact size of three.
  EXPECT_TRUE(j["hostname"].is_string() || j["hostname"].is_null());
  EXPECT_TRUE(j["local_ip"].is_string() || j["local_ip"].is_null());
  EXPECT_EQ(j.size(), 3u);
}

// Works on the store without a server. A subscriber that never reads gets 70 events numbered 0 to
// 69; the newest 64 are kept and events 0 to 5 are lost.
TEST(ShareSessions, ASlowWatcherLosesTheOldestEventsBeyondSixtyFour) {
  services::ShareSessions sessions;
  const std::string token = sessions.create(1, std::nullopt, "127.0.0.1");
  auto sub = sessions.subscribe(token);
  ASSERT_TRUE(sub);
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(sessions.sync(token, true, i));
  // The first receive reports the gap of 70 - 64 = 6 and delivers no event; the next one returns
  // the oldest kept event, number 6.
  auto lag = sub->receiver.try_recv();
  EXPECT_EQ(lag.status, core::RecvStatus::Lagged);
  EXPECT_EQ(lag.lagged, 6u);
  auto oldest = sub->receiver.try_recv();
  ASSERT_EQ(oldest.status, core::RecvStatus::Value);
  EXPECT_EQ(core::Json::parse(*oldest.value)["data"]["current_time"], 6.0);
  // Removal stops new syncs but does not discard what is queued: events 7 to 69 can still be read,
  // and only then does the receiver report Closed.
  ASSERT_TRUE(sessions.remove(token));
  EXPECT_FALSE(sessions.sync(token, true, 1));
  for (int i = 7; i < 70; ++i) ASSERT_EQ(sub->receiver.try_recv().status, core::RecvStatus::Value);
  EXPECT_EQ(sub->receiver.try_recv().status, core::RecvStatus::Closed);
}

}  // namespace
}  // namespace tessara::routes::share::testing
