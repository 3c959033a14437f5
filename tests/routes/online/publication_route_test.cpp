/*
 * Exercises the publication routes end to end: creating a frozen snapshot with its targets,
 * listing, preflight, setting states by hand, simulating and delivering to a loopback board.
 * Sources, images and credentials are written straight into the databases through
 * PublicationServer, so the tests can reach states that the routes would refuse to create. The
 * usual path is add_image, add_source, a board route at upload_path, publish and then deliver,
 * after which target_row shows what was recorded. Refusals are checked from several sides: the
 * status, the message, the row counts and the number of connections the board saw.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"
#include "routes/online/publication_fixture.h"
#include "server/jwt.h"

namespace tessara::routes::online {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string sha256_hex(const std::string& bytes) { return core::lower_hex(core::sha256_digest(bytes)); }

// Sorted, so that listings taken before and after a request can be compared directly.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// googletest builds a new fixture for each test, so the databases, the ids and the board's log
// start fresh every time.
class PublicationRoutes : public ::testing::Test {
 protected:
  PublicationServer p_;
};

TEST_F(PublicationRoutes, CompletesAndFreezesTheSnapshot) {
  const std::string bytes = "picture bytes";
  p_.add_image(1, "a.png", bytes, "r", "a prompt");
  p_.add_image(2, "b.png", std::string("plain"));
  // Added in the opposite order of their ids, so that an answer of cat (3) before sky (5) can only
  // come from ordering by tag id.
  p_.add_tag(5, "sky");
  p_.add_tag(3, "cat");
  p_.tag_image(1, 5);
  p_.tag_image(1, 3);
  p_.tag_image(1, 9);  // its tag row is gone
  const std::string source = p_.add_source();
  const std::string uuid = p_.srv_.primary_uuid();

  // Request tags stand; rating and library come from the library; no caption takes the prompt.
  Reply given = p_.create(p_.snapshot(1, {{"tags", {"mine"}}, {"rating", "xxx"}, {"library_id", "some other"}}), {source});
  ASSERT_EQ(given.status, 201u) << given.body;
  core::Json g = given.json();
  EXPECT_EQ(g["snapshot"]["tags"], core::Json({"mine"}));
  // The request said "xxx", but the rating stored with the image wins.
  EXPECT_EQ(g["snapshot"]["rating"], "r");
  EXPECT_EQ(g["snapshot"]["library_id"], uuid);
  EXPECT_EQ(g["snapshot"]["caption"], "a prompt");
  // The hash is computed from the file's bytes: the image row holds "hash-1", which does not show
  // up here.
  EXPECT_EQ(g["snapshot"]["content_sha256"], sha256_hex(bytes));
  ASSERT_EQ(g["targets"].size(), 1u);
  EXPECT_EQ(g["targets"][0]["state"], "queued");
  EXPECT_EQ(g["targets"][0]["source_id"], source);
  // The key is built from the publication, the source and a fixed ending, so it is known as soon
  // as the target is queued.
  EXPECT_EQ(g["targets"][0]["idempotency_key"], g["publication_id"].get<std::string>() + ":" + source + ":publish:1");

  // No tags asked: the image's names by tag id, the vanished one skipped; an empty caption stays.
  Reply own = p_.create(p_.snapshot(1, {{"caption", ""}, {"content_sha256", sha256_hex(bytes)}}), {source});
  ASSERT_EQ(own.status, 201u) << own.body;
  EXPECT_EQ(own.json()["snapshot"]["tags"], core::Json({"cat", "sky"}));
  // An empty caption is a deliberate value. The prompt is used when the caption is absent.
  EXPECT_EQ(own.json()["snapshot"]["caption"], "");

  // The stored text: one line, nine keys in order, absent texts as null.
  Reply bare = p_.create(p_.snapshot(2), {source});
  ASSERT_EQ(bare.status, 201u) << bare.body;
  const std::string id = bare.json()["publication_id"];
  const std::string stored = p_.online_db().query_one<std::string>(
      "SELECT snapshot_json FROM publication_intents WHERE publication_id=?1", id);
  // Compared as text because these exact bytes are what a delivery later sends as snapshot_json.
  EXPECT_EQ(stored, R"({"library_id":")" + uuid + R"(","directory_id":)" + std::to_string(p_.dir_) +
                        R"(,"image_id":2,"content_sha256":")" + sha256_hex("plain") +
                        R"(","caption":null,"alt_text":null,"content_warning":null,"tags":[],"rating":"pg"})");
  const std::string created_at = bare.json()["created_at"];
  // The intent and its targets share one timestamp.
  EXPECT_EQ(p_.online_db().query_one<std::string>("SELECT updated_at FROM publication_targets WHERE publication_id=?1", id),
            created_at);
}

TEST_F(PublicationRoutes, RefusesSnapshotsItCannotVouchFor) {
  p_.add_image(1, "a.png", std::string("abc"));
  // The file is on disk here, but its row says it no longer exists.
  p_.add_image(2, "gone.png", std::string("x"), "pg", std::nullopt, false);
  const fs::path deleted = p_.add_image(3, "deleted.png", std::string("y"));
  // The opposite case: the row still says the file is present, but the disk disagrees.
  fs::remove(deleted);
  const std::string source = p_.add_source();
  // A snapshot hash has to match exactly, so even the right digest in capitals is refused.
  std::string upper = sha256_hex("abc");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path directories = p_.srv_.primary().root / "directories";
  // Listed beforehand to show that asking for directory 9999 does not create a database file for
  // it.
  const auto before = names_in(directories);

  // The last case has two faults, an unknown image and no targets, and the message tells which
  // check comes first.
  const struct {
    core::Json snapshot;
    std::vector<std::string> targets;
    unsigned status;
    std::string detail;
  } cases[] = {
      {p_.snapshot(1, {{"content_sha256", upper}}), {source}, 400, "Publication media changed"},
      {p_.snapshot(2), {source}, 400, "Publication media is unavailable"},
      {p_.snapshot(3), {source}, 400, "Publication media is unavailable"},
      {p_.snapshot(77), {source}, 400, "Publication media is unavailable"},
      {p_.snapshot(1, {{"directory_id", 9999}}), {source}, 404, "Directory not found"},
      // The target list is looked at before the image.
      {p_.snapshot(77), {}, 400, "Select at least one publication target"},
  };
  for (const auto& c : cases) {
    Reply r = p_.create(c.snapshot, c.targets);
    EXPECT_EQ(r.status, c.status) << c.snapshot.dump() << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.snapshot.dump();
  }
  EXPECT_EQ(names_in(directories), before);
  // None of the refusals left an intent row behind.
  EXPECT_EQ(p_.count("publication_intents"), 0);

  // The snapshot reader's own refusals are the framework's.
  Reply dup = p_.srv_.post("/api/online/publications",
                           R"({"snapshot":{"library_id":"a","library_id":"b","directory_id":1,"image_id":1,"tags":[]},"target_source_ids":["x"]})");
  // Written as raw text because a Json object cannot hold the same key twice. Malformed bodies get
  // 422, while well-formed requests with unacceptable content get 400 or 404.
  EXPECT_EQ(dup.status, 422u);
  EXPECT_NE(dup.body.find("duplicate field `library_id`"), std::string::npos) << dup.body;
  Reply missing = p_.srv_.post("/api/online/publications",
                               R"({"snapshot":{"library_id":"a","directory_id":1,"image_id":1},"target_source_ids":["x"]})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `tags`"), std::string::npos) << missing.body;
}

TEST_F(PublicationRoutes, StoresAllTargetsOrNone) {
  p_.add_image(1, "a.png", std::string("abc"));
  const std::string good = p_.add_source();
  const std::string disabled = p_.add_source(SourceSpec().disabled());
  const std::string read_only = p_.add_source(SourceSpec().read_only());
  const std::string corrupt = p_.add_source(SourceSpec().stored_capabilities("not json"));
  // Each list starts with a source that would be accepted, so a refusal caused by the second one
  // must also leave nothing stored for the first. A repeated source is not caught by a check of
  // its own: the database rejects the second row, hence the 500.
  const struct {
    std::vector<std::string> targets;
    unsigned status;
    std::string detail;
  } cases[] = {
      {{good, disabled}, 400, "Publication target is disabled or read-only"},
      {{good, read_only}, 400, "Publication target is disabled or read-only"},
      {{good, "no-such-source"}, 400, "Publication target does not exist"},
      {{good, corrupt}, 500, "Publication target capabilities are corrupt"},
      {{good, good}, 500, ""},
  };
  for (const auto& c : cases) {
    Reply r = p_.create(p_.snapshot(1), c.targets);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    } else {
      EXPECT_TRUE(r.detail().starts_with("Database error: ")) << r.body;
    }
  }
  // Both tables stay empty, so neither an intent without targets nor part of a target list
  // survives.
  EXPECT_EQ(p_.count("publication_intents"), 0);
  EXPECT_EQ(p_.count("publication_targets"), 0);
}

TEST_F(PublicationRoutes, ListsEveryTargetNewestFirst) {
  Reply empty = p_.srv_.get("/api/online/publications");
  ASSERT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"publications":[]})");

  p_.add_image(1, "a.png", std::string("abc"));
  const std::string s1 = p_.add_source();
  const std::string s2 = p_.add_source();
  const std::string older = p_.publish(1, {s1, s2});
  const std::string newer = p_.publish(1, {s1});
  {
    auto conn = p_.online_db();
    // The two publications may carry nearly the same time, so the older one is moved back to 2020
    // to make the order certain.
    conn.execute("UPDATE publication_intents SET created_at='2020-01-01T00:00:00+00:00' WHERE publication_id=?1", older);
    // The receipt is cut-off JSON and the error is valid, which shows that each column is read
    // separately.
    conn.execute("UPDATE publication_targets SET receipt_json='{broken',error_json='{\"message\":\"m\"}' "
                 "WHERE publication_id=?1 AND connection_id=?2", older, s2);
  }
  const core::Json list = p_.srv_.get("/api/online/publications").json()["publications"];
  // The list has one entry per target and not per publication: one for the newer and two for the
  // older.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["publication_id"], newer);
  EXPECT_EQ(list[1]["publication_id"], older);
  EXPECT_EQ(list[2]["publication_id"], older);
  // Targets of the same publication share its creation time, so the target id settles their order.
  EXPECT_LT(list[1]["target"]["target_id"].get<std::string>(), list[2]["target"]["target_id"].get<std::string>());
  EXPECT_EQ(list[0]["snapshot"]["image_id"], 1);
  EXPECT_EQ(list[0]["target"]["state"], "queued");
  EXPECT_EQ(list[0]["target"]["attempt_count"], 0);
  EXPECT_TRUE(list[0]["target"]["remote_post_id"].is_null());
  EXPECT_TRUE(list[0]["target"]["receipt"].is_null());
  // Target ids decide whether s2 comes second or third, so its entry is searched for and not
  // indexed.
  for (const auto& e : list)
    if (e["target"]["source_id"] == s2) {
      EXPECT_TRUE(e["target"]["receipt"].is_null());
      EXPECT_EQ(e["target"]["error"], core::Json({{"message", "m"}}));
    }
  // An unreadable snapshot shows as null and does not fail the whole listing.
  p_.online_db().execute("UPDATE publication_intents SET snapshot_json='nope' WHERE publication_id=?1", newer);
  EXPECT_TRUE(p_.srv_.get("/api/online/publications").json()["publications"][0]["snapshot"].is_null());
}

TEST_F(PublicationRoutes, PreflightSaysWhichSourcesWouldAccept) {
  const std::string ready = p_.add_source();
  const std::string disabled = p_.add_source(SourceSpec().disabled());
  const std::string read_only = p_.add_source(SourceSpec().read_only());
  const std::string corrupt = p_.add_source(SourceSpec().stored_capabilities("[1]"));
  const std::string corrupt_off = p_.add_source(SourceSpec().disabled().stored_capabilities("[1]"));
  auto preflight = [&](const std::vector<std::string>& ids) {
    return p_.srv_.post("/api/online/publications/preflight", core::Json{{"target_source_ids", ids}}.dump());
  };
  // The same id is given first and last: the answer keeps the order of the request and repeats
  // duplicates.
  Reply r = preflight({ready, disabled, read_only, corrupt, corrupt_off, ready});
  ASSERT_EQ(r.status, 200u) << r.body;
  const core::Json t = r.json()["targets"];
  ASSERT_EQ(t.size(), 6u);
  const struct {
    bool eligible;
    const char* reason;
  } want[] = {{true, "ready"}, {false, "disabled"}, {false, "read_only"}, {false, "read_only"}, {false, "disabled"}, {true, "ready"}};
  // Unreadable capabilities count as read-only, but a source that is also switched off is reported
  // as disabled, so that check comes first.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(t[i]["eligible"], want[i].eligible) << i;
    EXPECT_EQ(t[i]["reason"], want[i].reason) << i;
  }
  EXPECT_EQ(t[0], t[5]);
  EXPECT_EQ(t[0]["capabilities"].size(), 11u);
  EXPECT_EQ(t[0]["source_id"], ready);
  EXPECT_TRUE(t[0]["display_name"].is_string());
  // Preflight substitutes the fallback set for stored text it cannot use, whereas creating a
  // publication answers 500 to a source with corrupt capabilities.
  EXPECT_EQ(t[3]["capabilities"], tessara::online::capabilities_to_value(tessara::online::fallback_capabilities()));

  // An empty list is fine here, although create refuses one.
  EXPECT_EQ(preflight({}).body, R"({"targets":[]})");
  // One unknown id turns the whole answer into a 404, even next to ids that would get a result.
  Reply unknown = preflight({ready, disabled, "nobody"});
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Remote source not found");
}

TEST_F(PublicationRoutes, PatchSetsStatesByHand) {
  p_.add_image(1, "a.png", std::string("abc"));
  const std::string source = p_.add_source();
  const std::string pub = p_.publish(1, {source});
  // A second publication with its own target, used below to pair a real target with the wrong
  // publication.
  const std::string other = p_.publish(1, {source});
  const std::string target = p_.target_row(pub, source)["target_id"];
  const std::string path = "/api/online/publications/" + pub + "/targets/" + target;
  // Values that no patch may touch; they are compared again after the last state change.
  p_.online_db().execute("UPDATE publication_targets SET attempt_count=4,remote_post_id='p',remote_url='u',"
                         "receipt_json='{}' WHERE target_id=?1", target);

  // Each state is set from the one before it, so a patch follows no order of transitions:
  // "retracted" goes straight to "remote_missing", for example.
  for (const char* state : {"queued", "uploading", "submitted", "published", "pending_moderation", "rejected",
                            "retract_requested", "retracted", "remote_missing", "failed_retryable", "failed_terminal"}) {
    Reply r = p_.srv_.patch(path, core::Json{{"state", state}}.dump());
    ASSERT_EQ(r.status, 200u) << state << " " << r.body;
    EXPECT_EQ(r.json(), core::Json({{"state", state}, {"target_id", target}}));
  }
  Reply with_error = p_.srv_.patch(path, R"({"state":"failed_terminal","error":{"message":"gave up", "code": 7}})");
  ASSERT_EQ(with_error.status, 200u);
  core::Json row = p_.target_row(pub, source);
  // The error is stored as compact JSON with its keys sorted: code was sent second and is saved
  // first.
  EXPECT_EQ(row["error_json"], R"({"code":7,"message":"gave up"})");
  EXPECT_EQ(row["state"], "failed_terminal");
  ASSERT_EQ(p_.srv_.patch(path, R"({"state":"failed_terminal","error":"text"})").status, 200u);
  // Any JSON value will do as an error. A plain string is kept with its quotes.
  EXPECT_EQ(p_.target_row(pub, source)["error_json"], R"("text")");
  // Leaving out the error clears the stored one, so an old message does not outlive a new state.
  ASSERT_EQ(p_.srv_.patch(path, R"({"state":"queued"})").status, 200u);
  row = p_.target_row(pub, source);
  EXPECT_TRUE(row["error_json"].is_null());
  EXPECT_EQ(row["state"], "queued");
  EXPECT_EQ(row["attempt_count"], 4);
  EXPECT_EQ(row["remote_post_id"], "p");
  EXPECT_EQ(row["remote_url"], "u");
  EXPECT_EQ(row["receipt_json"], "{}");

  // Both ids exist but do not belong together, and that counts as not found.
  Reply wrong_pub = p_.srv_.patch("/api/online/publications/" + other + "/targets/" + target, R"({"state":"queued"})");
  EXPECT_EQ(wrong_pub.status, 404u);
  EXPECT_EQ(wrong_pub.detail(), "Publication target not found");

  // The state is judged before online.db is opened: with the file unusable, only a valid state
  // reaches the database.
  const fs::path db = p_.data_dir() / "online.db";
  // The -wal and -shm files belong to the database and go with it. Removing one that is not there
  // is not an error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(db.string() + suffix));
  // A directory under the database's name makes opening it fail. Nothing after this point can use
  // online.db, so these checks have to come last.
  fs::create_directory(db);
  // State names are matched with case: "Queued" is refused although "queued" is valid.
  Reply cased = p_.srv_.patch(path, R"({"state":"Queued"})");
  EXPECT_EQ(cased.status, 400u);
  EXPECT_EQ(cased.detail(), "Invalid publication state");
  // The same broken database now gives 500, which shows that the 400 above was decided without it.
  EXPECT_EQ(p_.srv_.patch(path, R"({"state":"queued"})").status, 500u);
}

TEST_F(PublicationRoutes, SimulationPublishesOnlyFakeTargets) {
  p_.add_image(1, "a.png", std::string("abc"));
  const std::string fake1 = p_.add_source();
  const std::string fake2 = p_.add_source();
  const std::string board = p_.add_source();
  const std::string pub = p_.publish(1, {fake1, fake2, board});
  const std::string boards_only = p_.publish(1, {board});
  {
    auto conn = p_.online_db();
    // The sources are turned into disabled fakes after publishing, because create refuses disabled
    // targets. The simulation has to accept them all the same.
    conn.execute("UPDATE remote_sources SET provider_family='fake',enabled=0 WHERE source_id IN (?1,?2)", fake1, fake2);
    // The second fake starts out failed and with a post id, so the simulation must pick up
    // retryable targets as well as queued ones.
    conn.execute("UPDATE publication_targets SET state='failed_retryable',remote_post_id='kept',error_json='{\"message\":\"e\"}' "
                 "WHERE publication_id=?1 AND connection_id=?2", pub, fake2);
  }
  auto simulate = [&](const std::string& id) {
    return p_.srv_.post("/api/online/publications/" + id + "/simulate", "", std::nullopt);
  };
  Reply first = simulate(pub);
  ASSERT_EQ(first.status, 200u) << first.body;
  // Two updates for three targets: the ordinary board is passed over.
  EXPECT_EQ(first.body, R"({"updated_targets":2})");
  const core::Json a = p_.target_row(pub, fake1);
  // Post id and address are both derived from the first eight characters of the target id: a
  // target starting 1a2b3c4d gives "fake-1a2b3c4d" and "/posts/1a2b3c4d".
  const std::string prefix = a["target_id"].get<std::string>().substr(0, 8);
  EXPECT_EQ(a["state"], "published");
  EXPECT_EQ(a["attempt_count"], 1);
  EXPECT_EQ(a["remote_post_id"], "fake-" + prefix);
  EXPECT_TRUE(a["remote_url"].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(a["remote_url"].get<std::string>().ends_with(".invalid/posts/" + prefix)) << a["remote_url"];
  EXPECT_EQ(a["receipt_json"], R"({"provider":"fake","idempotent":true})");
  const core::Json b = p_.target_row(pub, fake2);
  // A post id that is already there is kept, and so is the earlier error.
  EXPECT_EQ(b["remote_post_id"], "kept");
  EXPECT_EQ(b["error_json"], R"({"message":"e"})");
  EXPECT_EQ(p_.target_row(pub, board)["state"], "queued");

  // Nothing is left to simulate in any of these: the first has its fakes published, the second
  // never had one, and the third does not exist. They share one answer, so an unknown id is no 404
  // here.
  for (const std::string& id : {pub, boards_only, std::string("no-such-publication")}) {
    Reply again = simulate(id);
    EXPECT_EQ(again.status, 400u) << id;
    EXPECT_EQ(again.detail(), "No queued fake deliveries were available");
  }
  // The refused second call did not count as an attempt.
  EXPECT_EQ(p_.target_row(pub, fake1)["attempt_count"], 1);
}

// Bytes that take several reads to stream.
std::string media_bytes(std::size_t n, char seed) {
  std::string out(n, '\0');
  // For seed 'a' (97) the bytes run 97, 228, 108 and so on. The pattern repeats every 251 bytes,
  // which does not line up with buffers sized in powers of two, so a dropped or repeated block
  // changes the content. Two different letters as seeds differ at every position.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + static_cast<unsigned char>(seed)) % 251);
  return out;
}

TEST_F(PublicationRoutes, DeliversStreamedUploadsAndRecordsEachAnswer) {
  const std::string bytes = media_bytes(300000, 'a');
  p_.add_image(1, "a.png", bytes);
  // The doubled trailing slash has to disappear when the upload address is built, as checked
  // further down.
  const std::string published = p_.add_source(SourceSpec().at("/one//"));
  const std::string empty = p_.add_source();
  const std::string numeric = p_.add_source();
  const std::string refused = p_.add_source();
  const std::string no_credential = p_.add_source(SourceSpec().without_credential());
  const std::string too_long = p_.add_source();
  const std::string answer = R"({"state":"published","remote_post_id":"77","receipt":{"canonical_url":"https://b/p/77"}})";
  p_.board_.route(p_.upload_path(published), BoardReply::json(answer, 201));
  p_.board_.route(p_.upload_path(empty), BoardReply::json("", 200));
  // Both fields have the wrong type: they must be ignored and must not fail the delivery.
  p_.board_.route(p_.upload_path(numeric), BoardReply::json(R"({"remote_post_id":5,"state":7})", 201));
  p_.board_.route(p_.upload_path(refused), BoardReply::json(R"({"detail":"no"})", 500));
  // Valid JSON one byte over the limit on what is read of an answer.
  std::string long_answer(8388609, ' ');
  // With a bracket at each end the text would parse as an empty array, so the "null" receipt below
  // comes from the length and not from bad JSON. The size, 8388609, is 8 x 1024 x 1024 + 1.
  long_answer.front() = '[';
  long_answer.back() = ']';
  p_.board_.route(p_.upload_path(too_long), BoardReply::json(long_answer, 201));
  const std::string pub = p_.publish(1, {published, empty, numeric, refused, no_credential, too_long});
  // Columns a failed attempt must leave as they were.
  p_.online_db().execute("UPDATE publication_targets SET remote_post_id='old',remote_url='old-url',receipt_json='{}' "
                         "WHERE connection_id=?1", refused);

  Reply r = p_.deliver(pub);
  // The call succeeds even though some targets fail. Each target carries its own outcome.
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["publication_id"], pub);
  EXPECT_EQ(r.json()["targets"].size(), 6u);  // the one without credential is attempted too

  core::Json row = p_.target_row(pub, published);
  EXPECT_EQ(row["state"], "published");
  EXPECT_EQ(row["remote_post_id"], "77");
  // The address is taken from canonical_url inside the receipt, while receipt_json keeps the whole
  // answer.
  EXPECT_EQ(row["remote_url"], "https://b/p/77");
  EXPECT_EQ(core::Json::parse(row["receipt_json"].get<std::string>()), core::Json::parse(answer));
  EXPECT_EQ(row["attempt_count"], 1);
  row = p_.target_row(pub, empty);
  // A success status without a usable state counts as submitted.
  EXPECT_EQ(row["state"], "submitted");
  EXPECT_TRUE(row["remote_post_id"].is_null());
  EXPECT_TRUE(row["remote_url"].is_null());
  // The JSON text "null" is stored, which differs from a column that was never written.
  EXPECT_EQ(row["receipt_json"], "null");
  row = p_.target_row(pub, numeric);
  EXPECT_EQ(row["state"], "submitted");
  EXPECT_TRUE(row["remote_post_id"].is_null());
  row = p_.target_row(pub, too_long);
  // The board did accept the upload, so an answer too long to read must not mark it as failed: a
  // retry would send the picture again.
  EXPECT_EQ(row["state"], "submitted");
  EXPECT_EQ(row["receipt_json"], "null");
  row = p_.target_row(pub, refused);
  // A refusal changes the state and the error, while the remote id, address and receipt from
  // before stay.
  EXPECT_EQ(row["state"], "failed_retryable");
  EXPECT_EQ(row["error_json"], R"({"message":"Bad request: Target returned HTTP 500","retryable":true})");
  EXPECT_EQ(row["remote_post_id"], "old");
  EXPECT_EQ(row["remote_url"], "old-url");
  EXPECT_EQ(row["receipt_json"], "{}");
  row = p_.target_row(pub, no_credential);
  EXPECT_EQ(row["state"], "failed_retryable");
  // A missing credential is recorded on its target as a retryable failure and does not stop the
  // others.
  EXPECT_EQ(row["error_json"], R"({"message":"Bad request: Publication target has no credential","retryable":true})");

  // What the board received: one "/" before "api", the key, the account and the two parts.
  std::optional<BoardRequest> got;
  // Found by path and not by position, so the check does not depend on the order in which the
  // uploads arrived.
  for (const auto& req : p_.board_.requests())
    if (req.target == "/one/api/client/v1/publications") got = req;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->header("Idempotency-Key"), pub + ":" + published + ":publish:1");
  // The token is the one the fixture stored for this source, so credentials are not mixed up
  // between targets.
  EXPECT_EQ(got->header("Authorization"), "Bearer secret-" + published.substr(0, 8));
  EXPECT_EQ(got->header("User-Agent"), "BrindleHub/2.1.0");
  // The full length is announced in advance although the file is streamed.
  EXPECT_EQ(got->header("Content-Length"), std::to_string(got->body.size()));
  const auto parts = tessara::testing::parse_multipart(*got);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "snapshot_json");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_FALSE(parts[0].content_type);
  // The board gets the stored text byte for byte, not a version written out again.
  EXPECT_EQ(parts[0].body, p_.online_db().query_one<std::string>(
                               "SELECT snapshot_json FROM publication_intents WHERE publication_id=?1", pub));
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "a.png");
  EXPECT_FALSE(parts[1].content_type);
  // A plain boolean check, so a mismatch does not print 300000 bytes into the log.
  EXPECT_TRUE(parts[1].body == bytes);

  // The next call retries only the failed ones, with the same key.
  p_.board_.route(p_.upload_path(refused), BoardReply::json(R"({"state":"pending_moderation"})", 201));
  Reply again = p_.deliver(pub);
  ASSERT_EQ(again.status, 200u) << again.body;
  // Only the refused target and the one without credential are left: submitted and published
  // targets are not sent again.
  EXPECT_EQ(again.json()["targets"].size(), 2u);
  EXPECT_EQ(p_.target_row(pub, refused)["state"], "pending_moderation");
  EXPECT_EQ(p_.target_row(pub, refused)["attempt_count"], 2);
  // A success clears the error of the attempt before it.
  EXPECT_TRUE(p_.target_row(pub, refused)["error_json"].is_null());
  EXPECT_EQ(p_.target_row(pub, no_credential)["attempt_count"], 2);
  EXPECT_EQ(p_.target_row(pub, published)["attempt_count"], 1);
}

TEST_F(PublicationRoutes, SendsOnlyTheBytesTheSnapshotDescribes) {
  const std::string bytes = media_bytes(200000, 'b');
  const fs::path file = p_.add_image(1, "b.png", bytes);
  const std::string first = p_.add_source();
  const std::string second = p_.add_source();
  // Whichever upload arrives first edits the file (same size) before the other one is sent.
  const std::string edited = media_bytes(200000, 'c');
  // Both routes carry the same handler because either upload may come first. The edit keeps the
  // size, so a check of the length alone would miss it.
  for (const auto& s : {first, second})
    p_.board_.route(p_.upload_path(s), [file, edited](const BoardRequest&) {
      tessara::testing::write_file(file, edited);
      return BoardReply::json(R"({"state":"published"})", 201);
    });
  const std::string pub = p_.publish(1, {first, second});
  Reply r = p_.deliver(pub);
  ASSERT_EQ(r.status, 200u) << r.body;
  int failed = 0;
  const core::Json outcome = r.json();
  // Which target failed depends on the order of the uploads, so failures are counted and not
  // looked up by source.
  for (const auto& t : outcome["targets"])
    if (t["state"] == "failed_retryable") {
      ++failed;
      EXPECT_EQ(t["error"]["message"], "Bad request: Publication media changed after the immutable snapshot was created");
    }
  EXPECT_EQ(failed, 1) << r.body;
  // The second upload never reached its end: the board logged one whole request only.
  EXPECT_EQ(p_.board_.requests().size(), 1u);
  // The second upload connected: the board takes the connection from its backlog on its own
  // thread, possibly after the client has already given up on it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 seconds, looking every 5 milliseconds, and goes on as soon as the second
  // connection has been counted.
  while (p_.board_.connections() < 2u && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(p_.board_.connections(), 2u);

  // Changed before the call: refused before any upload, nothing written.
  const std::size_t asked = p_.board_.connections();
  // The file already differs before this call, so the request as a whole is refused, where the
  // first call recorded the change on a single target.
  Reply before = p_.deliver(pub);
  EXPECT_EQ(before.status, 400u);
  EXPECT_EQ(before.detail(), "Publication media changed after the immutable snapshot was created");
  EXPECT_EQ(p_.board_.connections(), asked);
  // One attempt each from the first call; the refused call added none.
  EXPECT_EQ(p_.target_row(pub, first)["attempt_count"].get<int>() + p_.target_row(pub, second)["attempt_count"].get<int>(), 2);

  // A name that is not UTF-8 goes as "publication.bin".
  p_.add_image(2, "\xff\xfe.png", std::string("odd"));
  const std::string third = p_.add_source();
  p_.board_.route(p_.upload_path(third), BoardReply::json("", 201));
  const std::string odd = p_.publish(2, {third});
  ASSERT_EQ(p_.deliver(odd).status, 200u);
  const auto parts = tessara::testing::parse_multipart(p_.board_.requests().back());
  ASSERT_EQ(parts.size(), 2u);
  // The substitute replaces just the name. The content is still sent as it is.
  EXPECT_EQ(parts[1].filename, "publication.bin");
  EXPECT_EQ(parts[1].body, "odd");
}

TEST_F(PublicationRoutes, DeliversOnlyEligibleTargetsAfterTheRequestChecks) {
  p_.add_image(1, "a.png", std::string("abc"));
  const std::string board = p_.add_source();
  const std::string other = p_.add_source();
  p_.board_.route(p_.upload_path(board), BoardReply::json("", 201));
  const std::string pub = p_.publish(1, {board, other});
  auto set = [&](const std::string& sql) { p_.online_db().execute(sql); };

  // The cases build on each other, since every setup starts from the state the last one left. They
  // rule out in turn a wrong target state, another family, a disabled source and an upload already
  // under way.
  const struct {
    std::string setup;
    unsigned status;
    std::string detail;
  } cases[] = {
      {"UPDATE publication_targets SET state='submitted'", 400, "No queued DidedurArive deliveries were available"},
      {"UPDATE publication_targets SET state='queued'; UPDATE remote_sources SET provider_family='danbooru'", 400,
       "No queued DidedurArive deliveries were available"},
      {"UPDATE remote_sources SET provider_family='didedurarive',enabled=0", 400,
       "No queued DidedurArive deliveries were available"},
      {"UPDATE publication_targets SET state='uploading'; UPDATE remote_sources SET enabled=1", 400,
       "No queued DidedurArive deliveries were available"},
  };
  for (const auto& c : cases) {
    // Some setups hold two statements, so they go through exec and not through the
    // single-statement execute.
    p_.online_db().exec(c.setup);
    Reply r = p_.deliver(pub);
    EXPECT_EQ(r.status, c.status) << c.setup << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.setup;
  }
  // Ineligible targets are dropped before any connection is opened, and their attempts are not
  // counted.
  EXPECT_EQ(p_.board_.connections(), 0u);
  EXPECT_EQ(p_.target_row(pub, board)["attempt_count"], 0);

  // The file is checked before the targets: a row no longer marked present says so even now.
  {
    auto pool = db::directory_db_pool(p_.srv_.primary().directory_dbs, p_.dir_);
    // Only the flag in the row changes while the file stays on disk. Both targets are still
    // "uploading", so this message shows that the media is checked first.
    pool.get()->execute("UPDATE image_files SET file_exists=0");
    EXPECT_EQ(p_.deliver(pub).detail(), "Publication media is unavailable");
    pool.get()->execute("UPDATE image_files SET file_exists=1");
  }
  EXPECT_EQ(p_.deliver("no-such-publication").status, 404u);
  EXPECT_EQ(p_.deliver("no-such-publication").detail(), "Publication not found");

  // Hand-set back to queued, with upload no longer among the source's capabilities: delivered.
  set("UPDATE remote_sources SET capabilities_json='[true,true,true,true,true,false,false,false,false,false,true]'");
  // One target alone is set back to queued; the other stays in "uploading" from the last case.
  ASSERT_EQ(p_.srv_.patch("/api/online/publications/" + pub + "/targets/" + p_.target_row(pub, board)["target_id"].get<std::string>(),
                          R"({"state":"queued"})").status, 200u);
  Reply r = p_.deliver(pub);
  ASSERT_EQ(r.status, 200u) << r.body;
  // Upload permission is judged when the publication is created. Delivery goes by the state of the
  // target, its family and whether the source is enabled.
  EXPECT_EQ(r.json()["targets"].size(), 1u);
  EXPECT_EQ(p_.target_row(pub, board)["state"], "submitted");
  EXPECT_EQ(p_.target_row(pub, board)["attempt_count"], 1);

  // A stored snapshot that cannot be read, or names a directory without a database.
  set("UPDATE publication_targets SET state='queued'");
  // Kept so that the next step can alter one field of a snapshot that is otherwise valid.
  const std::string stored = p_.online_db().query_one<std::string>("SELECT snapshot_json FROM publication_intents");
  // Valid JSON, but the library id has the wrong type and the other fields are missing.
  p_.online_db().execute("UPDATE publication_intents SET snapshot_json='{\"library_id\":1}'");
  Reply corrupt = p_.deliver(pub);
  EXPECT_EQ(corrupt.status, 500u);
  EXPECT_EQ(corrupt.detail(), "Publication snapshot is corrupt");
  core::Json moved = core::Json::parse(stored);
  // An id that no watched directory has, in a snapshot that otherwise reads well.
  moved["directory_id"] = 4242;
  p_.online_db().execute("UPDATE publication_intents SET snapshot_json=?1", moved.dump());
  Reply gone = p_.deliver(pub);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.detail(), "Directory not found");
  // Looking for the directory must not create an empty database under its id.
  EXPECT_FALSE(fs::exists(p_.srv_.primary().root / "directories" / "4242.db"));
}

TEST_F(PublicationRoutes, OtherMachinesNeedCredentialsAndAVisibleDirectory) {
  p_.add_image(1, "a.png", std::string("abc"));
  const std::string source = p_.add_source();
  // Published while the caller is local and the directory still visible, so the later refusals
  // come from access rules and not from missing data.
  const std::string pub = p_.publish(1, {source});
  const std::string target = p_.target_row(pub, source)["target_id"];
  // Hides the directory from other machines; there is just one, so no WHERE is needed.
  p_.srv_.exec(p_.srv_.primary(), "UPDATE watch_directories SET lan_visible = 0");
  p_.srv_.exec(p_.srv_.primary(),
               "INSERT INTO users (id, username, password_hash, is_active, access_level, can_write, created_at) VALUES "
               "(1, 'reader', 'x', 1, 'local_network', 0, '2026-01-01T00:00:00+00:00'),"
               "(2, 'writer', 'x', 1, 'local_network', 1, '2026-01-01T00:00:00+00:00')");
  // Signed with the server's own secret. Reader and writer have the same access level and differ
  // in the write claim, which matches their rows.
  auto token = [&](std::int64_t id, const std::string& name, bool write) {
    server::Claims claims{id, name, "local_network", write, std::nullopt, std::nullopt, std::nullopt};
    return "Bearer " + server::encode_access_token({}, claims, server::HmacKey::from_secret(p_.srv_.state().signing_secret));
  };
  const std::string reader = token(1, "reader", false);
  const std::string writer = token(2, "writer", true);
  const std::string create_body = core::Json{{"snapshot", p_.snapshot(1)}, {"target_source_ids", {source}}}.dump();
  const std::string base = "/api/online/publications";
  // From here on the server sees a caller on another machine, so the credentials count.
  p_.srv_.set_caller("192.168.1.50");
  // Listing needs a login and nothing more. The other routes tried here, preflight included,
  // refuse a reader with 403. The writer passes that check and is then stopped by the hidden
  // directory.
  const struct {
    std::string auth, method, target, body;
    unsigned status;
  } cases[] = {
      {"", "GET", base, "", 401},
      {"", "POST", base, create_body, 401},
      {reader, "GET", base, "", 200},
      {reader, "POST", base, create_body, 403},
      {reader, "POST", base + "/preflight", R"({"target_source_ids":[]})", 403},
      {reader, "PATCH", base + "/" + pub + "/targets/" + target, R"({"state":"queued"})", 403},
      {reader, "POST", base + "/" + pub + "/deliver", "", 403},
      {reader, "POST", base + "/" + pub + "/simulate", "", 403},
      {writer, "POST", base, create_body, 404},
      {writer, "POST", base + "/" + pub + "/deliver", "", 404},
  };
  for (const auto& c : cases) {
    p_.srv_.set_header("Authorization", c.auth);
    Reply r = p_.srv_.request(c.method, c.target, c.body,
                              c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    // A hidden directory is answered like one that does not exist, so its presence is not given
    // away.
    if (c.status == 404) {
      EXPECT_EQ(r.detail(), "Directory not found");
    }
  }
  // None of the refused calls, deliver among them, got as far as contacting the board.
  EXPECT_EQ(p_.board_.connections(), 0u);
}

}  // namespace
}  // namespace tessara::routes::online
