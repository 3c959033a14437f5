#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PublicationRoutes : public ::testing::Test {
 protected:
  PublicationServer p_;
};

TEST_F(PublicationRoutes, CompletesAndFreezesTheSnapshot) {
  const std::string bytes = "picture bytes";
  p_.add_image(1, "a.png", bytes, "r", "a prompt");
  p_.add_image(2, "b.png", std::string("plain"));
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
  EXPECT_EQ(g["snapshot"]["rating"], "r");
  EXPECT_EQ(g["snapshot"]["library_id"], uuid);
  EXPECT_EQ(g["snapshot"]["caption"], "a prompt");
  EXPECT_EQ(g["snapshot"]["content_sha256"], sha256_hex(bytes));
  ASSERT_EQ(g["targets"].size(), 1u);
  EXPECT_EQ(g["targets"][0]["state"], "queued");
  EXPECT_EQ(g["targets"][0]["source_id"], source);
  EXPECT_EQ(g["targets"][0]["idempotency_key"], g["publication_id"].get<std::string>() + ":" + source + ":publish:1");

  // No tags asked: the image's names by tag id, the vanished one skipped; an empty caption stays.
  Reply own = p_.create(p_.snapshot(1, {{"caption", ""}, {"content_sha256", sha256_hex(bytes)}}), {source});
  ASSERT_EQ(own.status, 201u) << own.body;
  EXPECT_EQ(own.json()["snapshot"]["tags"], core::Json({"cat", "sky"}));
  EXPECT_EQ(own.json()["snapshot"]["caption"], "");

  // The stored text: one line, nine keys in order, absent texts as null.
  Reply bare = p_.create(p_.snapshot(2), {source});
  ASSERT_EQ(bare.status, 201u) << bare.body;
  const std::string id = bare.json()["publication_id"];
  const std::string stored = p_.online_db().query_one<std::string>(
      "SELECT snapshot_json FROM publication_intents WHERE publication_id=?1", id);
  EXPECT_EQ(stored, R"({"library_id":")" + uuid + R"(","directory_id":)" + std::to_string(p_.dir_) +
                        R"(,"image_id":2,"content_sha256":")" + sha256_hex("plain") +
                        R"(","caption":null,"alt_text":null,"content_warning":null,"tags":[],"rating":"pg"})");
  const std::string created_at = bare.json()["created_at"];
  EXPECT_EQ(p_.online_db().query_one<std::string>("SELECT updated_at FROM publication_targets WHERE publication_id=?1", id),
            created_at);
}

TEST_F(PublicationRoutes, RefusesSnapshotsItCannotVouchFor) {
  p_.add_image(1, "a.png", std::string("abc"));
  p_.add_image(2, "gone.png", std::string("x"), "pg", std::nullopt, false);
  const fs::path deleted = p_.add_image(3, "deleted.png", std::string("y"));
  fs::remove(deleted);
  const std::string source = p_.add_source();
  std::string upper = sha256_hex("abc");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path directories = p_.srv_.primary().root / "directories";
  const auto before = names_in(directories);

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
  EXPECT_EQ(p_.count("publication_intents"), 0);

  // The snapshot reader's own refusals are the framework's.
  Reply dup = p_.srv_.post("/api/online/publications",
                           R"({"snapshot":{"library_id":"a","library_id":"b","directory_id":1,"image_id":1,"tags":[]},"target_source_ids":["x"]})");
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
    if (!c.detail.empty()) EXPECT_EQ(r.detail(), c.detail);
    else EXPECT_TRUE(r.detail().starts_with("Database error: ")) << r.body;
  }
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
    conn.execute("UPDATE publication_intents SET created_at='2020-01-01T00:00:00+00:00' WHERE publication_id=?1", older);
    conn.execute("UPDATE publication_targets SET receipt_json='{broken',error_json='{\"message\":\"m\"}' "
                 "WHERE publication_id=?1 AND connection_id=?2", older, s2);
  }
  const core::Json list = p_.srv_.get("/api/online/publications").json()["publications"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["publication_id"], newer);
  EXPECT_EQ(list[1]["publication_id"], older);
  EXPECT_EQ(list[2]["publication_id"], older);
  EXPECT_LT(list[1]["target"]["target_id"].get<std::string>(), list[2]["target"]["target_id"].get<std::string>());
  EXPECT_EQ(list[0]["snapshot"]["image_id"], 1);
  EXPECT_EQ(list[0]["target"]["state"], "queued");
  EXPECT_EQ(list[0]["target"]["attempt_count"], 0);
  EXPECT_TRUE(list[0]["target"]["remote_post_id"].is_null());
  EXPECT_TRUE(list[0]["target"]["receipt"].is_null());
  for (const auto& e : list)
    if (e["target"]["source_id"] == s2) {
      EXPECT_TRUE(e["target"]["receipt"].is_null());
      EXPECT_EQ(e["target"]["error"], core::Json({{"message", "m"}}));
    }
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
  Reply r = preflight({ready, disabled, read_only, corrupt, corrupt_off, ready});
  ASSERT_EQ(r.status, 200u) << r.body;
  const core::Json t = r.json()["targets"];
  ASSERT_EQ(t.size(), 6u);
  const struct {
    bool eligible;
    const char* reason;
  } want[] = {{true, "ready"}, {false, "disabled"}, {false, "read_only"}, {false, "read_only"}, {false, "disabled"}, {true, "ready"}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(t[i]["eligible"], want[i].eligible) << i;
    EXPECT_EQ(t[i]["reason"], want[i].reason) << i;
  }
  EXPECT_EQ(t[0], t[5]);
  EXPECT_EQ(t[0]["capabilities"].size(), 11u);
  EXPECT_EQ(t[0]["source_id"], ready);
  EXPECT_TRUE(t[0]["display_name"].is_string());
  EXPECT_EQ(t[3]["capabilities"], tessara::online::capabilities_to_value(tessara::online::fallback_capabilities()));

  EXPECT_EQ(preflight({}).body, R"({"targets":[]})");
  Reply unknown = preflight({ready, disabled, "nobody"});
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Remote source not found");
}

TEST_F(PublicationRoutes, PatchSetsStatesByHand) {
  p_.add_image(1, "a.png", std::string("abc"));
  const std::string source = p_.add_source();
  const std::string pub = p_.publish(1, {source});
  const std::string other = p_.publish(1, {source});
  const std::string target = p_.target_row(pub, source)["target_id"];
  const std::string path = "/api/online/publications/" + pub + "/targets/" + target;
  p_.online_db().execute("UPDATE publication_targets SET attempt_count=4,remote_post_id='p',remote_url='u',"
                         "receipt_json='{}' WHERE target_id=?1", target);

  for (const char* state : {"queued", "uploading", "submitted", "published", "pending_moderation", "rejected",
                            "retract_requested", "retracted", "remote_missing", "failed_retryable", "failed_terminal"}) {
    Reply r = p_.srv_.patch(path, core::Json{{"state", state}}.dump());
    ASSERT_EQ(r.status, 200u) << state << " " << r.body;
    EXPECT_EQ(r.json(), core::Json({{"state", state}, {"target_id", target}}));
  }
  Reply with_error = p_.srv_.patch(path, R"({"state":"failed_terminal","error":{"message":"gave up", "code": 7}})");
  ASSERT_EQ(with_error.status, 200u);
  core::Json row = p_.target_row(pub, source);
  EXPECT_EQ(row["error_json"], R"({"code":7,"message":"gave up"})");
  EXPECT_EQ(row["state"], "failed_terminal");
  ASSERT_EQ(p_.srv_.patch(path, R"({"state":"failed_terminal","error":"text"})").status, 200u);
  EXPECT_EQ(p_.target_row(pub, source)["error_json"], R"("text")");
  ASSERT_EQ(p_.srv_.patch(path, R"({"state":"queued"})").status, 200u);
  row = p_.target_row(pub, source);
  EXPECT_TRUE(row["error_json"].is_null());
  EXPECT_EQ(row["state"], "queued");
  EXPECT_EQ(row["attempt_count"], 4);
  EXPECT_EQ(row["remote_post_id"], "p");
  EXPECT_EQ(row["remote_url"], "u");
  EXPECT_EQ(row["receipt_json"], "{}");

  Reply wrong_pub = p_.srv_.patch("/api/online/publications/" + other + "/targets/" + target, R"({"state":"queued"})");
  EXPECT_EQ(wrong_pub.status, 404u);
  EXPECT_EQ(wrong_pub.detail(), "Publication target not found");

  // The state is judged before online.db is opened: with the file unusable, only a valid state
  // reaches the database.
  const fs::path db = p_.data_dir() / "online.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(db.string() + suffix));
  fs::create_directory(db);
  Reply cased = p_.srv_.patch(path, R"({"state":"Queued"})");
  EXPECT_EQ(cased.status, 400u);
  EXPECT_EQ(cased.detail(), "Invalid publication state");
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
    conn.execute("UPDATE remote_sources SET provider_family='fake',enabled=0 WHERE source_id IN (?1,?2)", fake1, fake2);
    conn.execute("UPDATE publication_targets SET state='failed_retryable',remote_post_id='kept',error_json='{\"message\":\"e\"}' "
                 "WHERE publication_id=?1 AND connection_id=?2", pub, fake2);
  }
  auto simulate = [&](const std::string& id) {
    return p_.srv_.post("/api/online/publications/" + id + "/simulate", "", std::nullopt);
  };
  Reply first = simulate(pub);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, R"({"updated_targets":2})");
  const core::Json a = p_.target_row(pub, fake1);
  const std::string prefix = a["target_id"].get<std::string>().substr(0, 8);
  EXPECT_EQ(a["state"], "published");
  EXPECT_EQ(a["attempt_count"], 1);
  EXPECT_EQ(a["remote_post_id"], "fake-" + prefix);
  EXPECT_TRUE(a["remote_url"].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(a["remote_url"].get<std::string>().ends_with(".invalid/posts/" + prefix)) << a["remote_url"];
  EXPECT_EQ(a["receipt_json"], R"({"provider":"fake","idempotent":true})");
  const core::Json b = p_.target_row(pub, fake2);
  EXPECT_EQ(b["remote_post_id"], "kept");
  EXPECT_EQ(b["error_json"], R"({"message":"e"})");
  EXPECT_EQ(p_.target_row(pub, board)["state"], "queued");

  for (const std::string& id : {pub, boards_only, std::string("no-such-publication")}) {
    Reply again = simulate(id);
    EXPECT_EQ(again.status, 400u) << id;
    EXPECT_EQ(again.detail(), "No queued fake deliveries were available");
  }
  EXPECT_EQ(p_.target_row(pub, fake1)["attempt_count"], 1);
}

}  // namespace
}  // namespace tessara::routes::online
