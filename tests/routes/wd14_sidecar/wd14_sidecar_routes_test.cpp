// The tag-file routes on the real listener, over a primary library whose watched folders the
// program added and scanned, with the add-on installed through its own route.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "addons/addon_manager.h"
#include "core/json.h"
#include "db/directory_db.h"
#include "routes/addons/routes.h"
#include "routes/directories/directory_server.h"
#include "routes/wd14_sidecar/routes.h"
#include "server/jwt.h"
#include "server/middleware/access_control.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace tessara::routes::wd14_sidecar {
namespace {

namespace fs = std::filesystem;
namespace tf = services::tag_files;
using namespace std::chrono_literals;
using directories::testing::DirectoryServer;
using directories::testing::eventually;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::read_file;
using tessara::testing::write_file;

constexpr const char* kImport = "/api/settings/wd14-sidecar/import";
constexpr const char* kAbsorb = "/api/settings/wd14-sidecar/absorb";
constexpr const char* kExport = "/api/settings/wd14-sidecar/export";
// Compared with the whole reply text, so it must match the route's wording exactly.
constexpr const char* kGateText = "Install WD14 Text Sidecars before running sidecar operations";

// What the run does before each group; replaced by tests that hold or break a run.
struct Seam {
  // Guards hook, which a test replaces from its own thread while a run may be reading it on
  // another.
  std::mutex mu;
  std::function<void(const tf::StemGroup&)> hook;
};

// A run held in its first group until released.
struct Hold {
  // Guards both flags. The one condition variable serves two different waits, the run waiting for
  // released and the test waiting for entered, which is why both sides use notify_all.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Called from the hook, on the run's side. It announces itself before it blocks, so the test
  // knows the run is under way. Since released never goes back to false, later groups pass
  // straight through.
  void enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Gives up after 60 seconds and returns false, so a run that never starts fails the test instead
  // of hanging it.
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Wraps the server for these tests. The usual order is install(), then folder() and picture() plus
// any tag files, then watch() to have them scanned, then run(). The constructor does not install
// the add-on, so a test can also see the routes refuse without it.
class Wd14 {
 public:
  explicit Wd14(bool access_control = false)
      : seam_(std::make_shared<Seam>()), s_(std::make_unique<DirectoryServer>(extra(seam_, access_control))) {
    // Put in place before the workers start and before install() sends its request.
    s_->state().addon_manager = std::make_shared<tessara::addons::AddonManager>(s_->temp() / "data");
    s_->start_workers();
  }

  DirectoryServer& server() { return *s_; }

  // A failed ASSERT here leaves only this helper, not the test that called it; the failure is
  // still recorded.
  void install() {
    const Reply r = s_->post("/api/addons/wd14-sidecar/install", "", std::nullopt);
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  // An empty function switches the hook off. A group that has already taken its copy of the old
  // hook keeps using that one.
  void set_hook(std::function<void(const tf::StemGroup&)> hook) {
    std::lock_guard lock(seam_->mu);
    seam_->hook = std::move(hook);
  }

  // Resolves symbolic links, so paths built from the result can equal the ones in replies and in
  // the database even if the temporary directory is reached through a link.
  fs::path folder(const std::string& name) { return fs::canonical(s_->make_folder(name)); }
  // A picture unlike every other one made here.
  void picture(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The counter goes up first, so the first picture is 9 by 8 pixels with colour 1, 199, 40. The
    // width grows with each call, so pictures still differ after the 8-bit colour value wraps.
    const auto n = static_cast<std::uint8_t>(++pictures_);
    tessara::testing::write_solid(path, 8 + pictures_, 8, {n, static_cast<std::uint8_t>(200 - n), 40, 255});
  }
  // Adds the folder through the route and waits for its scan.
  std::int64_t watch(const fs::path& folder) {
    // Pictures and tag files should be written before this call, as the scan it waits for is what
    // records them.
    const std::int64_t id = s_->add(folder);
    // Waits for all scan tasks the server reports, including those of folders added earlier. A
    // task in any other state keeps it polling until eventually() gives up, which the check below
    // turns into a test failure.
    const bool scanned = eventually([&] {
      for (const auto& t : s_->scan_tasks())
        if (t.status != "completed") return false;
      return true;
    });
    EXPECT_TRUE(scanned);
    return id;
  }
  // Looks the file up by its full path, so it must be spelled the way the scan stored it; build it
  // from what folder() returned.
  std::int64_t image_of(std::int64_t dir, const fs::path& file) {
    return db::directory_db_pool(s_->primary().directory_dbs, dir)
        .get()
        ->query_one<std::int64_t>("SELECT image_id FROM image_files WHERE original_path = ?1", file.string());
  }

  // Takes library names as plain strings so tests can pass "primary", a uuid or an unknown name.
  // The overwrite field is sent only when true, so ordinary requests leave it out altogether.
  Reply run(const char* route, const std::vector<std::pair<std::string, std::int64_t>>& dirs, bool overwrite = false) {
    core::Json body = {{"directories", core::Json::array()}};
    for (const auto& [lib, id] : dirs) body["directories"].push_back({{"library_id", lib}, {"directory_id", id}});
    if (overwrite) body["overwrite"] = true;
    return s_->post(route, body.dump());
  }

 private:
  // Static because it runs in the initialiser list, before the server exists. The callbacks hold
  // the seam by shared pointer, so it lives as long as the routes do.
  static ExtraRoutes extra(std::shared_ptr<Seam> seam, bool access_control) {
    ExtraRoutes e;
    e.prefix = "/api/settings";
    e.add = [seam](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
      tf::Wd14RunOptions options;
      options.before_group = [seam](const tf::StemGroup& group) {
        // The hook is copied under the lock and called after it is released. Hold::enter can block
        // for a long time, and with the lock still held set_hook(nullptr) would wait for a run
        // that only the same test can release.
        std::function<void(const tf::StemGroup&)> hook;
        {
          std::lock_guard lock(seam->mu);
          hook = seam->hook;
        }
        // An exception from the hook is not caught here; AFailedRunReleasesTheLock relies on it
        // reaching the run.
        if (hook) hook(group);
      };
      register_wd14_sidecar_routes(g, std::move(state), std::move(options));
    };
    // Put on the same server so that install() goes through the program's own route.
    e.more.emplace_back("/api/addons", [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
      routes::addons::register_addon_routes(g, std::move(state));
    });
    e.access_control = access_control;
    return e;
  }

  // Must stay declared before s_: members initialise in this order, and building the server passes
  // this pointer to the routes.
  std::shared_ptr<Seam> seam_;
  std::unique_ptr<DirectoryServer> s_;
  int pictures_ = 0;
};

// The text is compared with the raw reply body, so the order of the keys matters. The doubled
// braces are fmt's way of writing a single one.
std::string zero_summary(std::uint64_t directories) {
  return fmt::format(
      R"({{"directories":{},"media_candidates":0,"sidecars_found":0,"sidecars_succeeded":0,"sidecars_skipped":0,)"
      R"("sidecars_failed":0,"tags_parsed":0,"tags_added":0,"sidecars_written":0,"sidecars_removed":0}})",
      directories);
}

// Both paths are quoted and escaped through core::Json, but error_json is inserted as it stands,
// so callers pass "null" or a string that is already quoted JSON.
std::string result_json(const std::string& sidecar, std::int64_t dir, std::int64_t image, const fs::path& media,
                        const std::string& status, int parsed, int added, const std::string& error_json) {
  return fmt::format(
      R"({{"sidecar_path":{},"targets":[{{"library_id":"primary","directory_id":{},"image_id":{},"media_path":{}}}],)"
      R"("status":"{}","tags_parsed":{},"tags_added":{},"error":{}}})",
      core::Json(sidecar).dump(), dir, image, core::Json(media.string()).dump(), status, parsed, added, error_json);
}

// The tag file is read back after each round of refusals to show that none of them changed it.
TEST(Wd14SidecarRoutes, RefusesInOrderBeforeTouchingAnything) {
  Wd14 h;
  const fs::path w = h.folder("w");
  h.picture(w / "a.png");
  write_file(w / "a.txt", "cat\n");
  const std::int64_t id = h.watch(w);

  // The body is read before the add-on is consulted.
  EXPECT_EQ(h.server().post(kImport, R"({"overwrite":false})").status, 422u);
  // The folder is scanned and the request is valid, so the missing add-on is the only reason left
  // for the 503.
  for (const char* route : {kImport, kAbsorb, kExport}) {
    const Reply r = h.run(route, {{"primary", id}});
    EXPECT_EQ(r.status, 503u) << route;
    EXPECT_EQ(r.detail(), kGateText) << route;
  }
  EXPECT_EQ(read_file(w / "a.txt"), "cat\n");

  h.install();
  // The same directory 101 times is still refused, so the limit counts the entries as sent, before
  // repeats are merged.
  const std::vector<std::pair<std::string, std::int64_t>> copies(101, {"primary", id});
  struct Case {
    const char* route;
    std::vector<std::pair<std::string, std::int64_t>> dirs;
    bool overwrite;
    unsigned status;
    std::string detail;
  };
  // Only export accepts overwrite, so the same flag fails on the other two routes. One folder was
  // added, so id + 7 names a directory that has no database.
  const std::vector<Case> cases = {
      {kImport, {}, false, 400, "Select at least one registered directory"},
      {kExport, copies, false, 400, "At most 100 directories may be processed at once"},
      {kImport, {{"primary", id}}, true, 400, "overwrite is only valid for export"},
      {kAbsorb, {{"primary", id}}, true, 400, "overwrite is only valid for export"},
      {kImport, {{"nope", id}}, false, 404, "Library 'nope' not found or not mounted"},
      {kAbsorb, {{"primary", id + 7}}, false, 404, fmt::format("Directory database not found for primary:{}", id + 7)},
  };
  for (const Case& c : cases) {
    const Reply r = h.run(c.route, c.dirs, c.overwrite);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.detail << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << r.body;
  }
  EXPECT_EQ(read_file(w / "a.txt"), "cat\n");
}

TEST(Wd14SidecarRoutes, ReportsEachGroupInStatusOrder) {
  Wd14 h;
  h.install();
  const fs::path empty = h.folder("empty");
  // A text file without a picture beside it is not a candidate: the folder counts as processed,
  // but every other number stays 0.
  write_file(empty / "notes.txt", "x\n");
  const std::int64_t empty_id = h.watch(empty);
  EXPECT_EQ(h.run(kImport, {{"primary", empty_id}}).body,
            R"({"operation":"import","summary":)" + zero_summary(1) + R"(,"results":[]})");

  const fs::path w = h.folder("w");
  h.picture(w / "a.png");  // no tag file
  h.picture(w / "b.png");
  write_file(w / "b.txt", "cat, dog\n");
  h.picture(w / "c.png");
  // The byte 0xff cannot occur in valid UTF-8, so this file is found but cannot be read as text.
  // The space after it also ends the hex escape; a letter from a to f there would be taken as part
  // of it.
  write_file(w / "c.txt", std::string("bad\xff tag\n"));
  const std::int64_t id = h.watch(w);

  // The same directory twice, once by its uuid: planned once, under the first spelling.
  const Reply r = h.run(kImport, {{"primary", id}, {h.server().primary_uuid(), id}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const core::Json got = r.json();
  ASSERT_EQ(got["results"].size(), 3u) << r.body;
  // Taken from the reply itself, so the comparison below does not fix the wording. The last line
  // of the test only requires that it is not null.
  const std::string read_error = got["results"][0]["error"].dump();
  // Three pictures make three candidates, and b.txt and c.txt are the two files found. b succeeds
  // with the 2 tags of "cat, dog", a is skipped and c fails. Results come failed, skipped,
  // imported, so c is listed before a and b.
  EXPECT_EQ(r.body,
            R"({"operation":"import","summary":{"directories":1,"media_candidates":3,"sidecars_found":2,)"
            R"("sidecars_succeeded":1,"sidecars_skipped":1,"sidecars_failed":1,"tags_parsed":2,"tags_added":2,)"
            R"("sidecars_written":0,"sidecars_removed":0},"results":[)" +
                result_json((w / "c.txt").string(), id, h.image_of(id, w / "c.png"), w / "c.png", "failed_read", 0, 0,
                            read_error) +
                "," +
                result_json((w / "a.txt").string(), id, h.image_of(id, w / "a.png"), w / "a.png", "skipped_missing", 0,
                            0, "null") +
                "," +
                result_json((w / "b.txt").string(), id, h.image_of(id, w / "b.png"), w / "b.png", "imported", 2, 2,
                            "null") +
                "]}");
  EXPECT_NE(read_error, "null");
}

// A group that cannot be processed is reported in its own result entry, and the request as a whole
// still succeeds.
TEST(Wd14SidecarRoutes, GroupFailuresStayInsideA200Report) {
  Wd14 h;
  h.install();
  const fs::path w = h.folder("gone");
  h.picture(w / "sub" / "s.png");
  const std::int64_t id = h.watch(w);
  const std::int64_t image = h.image_of(id, w / "sub" / "s.png");
  // Deleted after the scan, so the database still names s.png while neither the file nor its
  // folder exists.
  fs::remove_all(w / "sub");

  for (const char* route : {kImport, kAbsorb, kExport}) {
    const Reply r = h.run(route, {{"primary", id}});
    ASSERT_EQ(r.status, 200u) << route << " " << r.body;
    const core::Json got = r.json();
    EXPECT_EQ(got["summary"]["sidecars_failed"], 1) << route;
    ASSERT_EQ(got["results"].size(), 1u);
    EXPECT_EQ(got["results"][0]["status"], "failed_validation");
    // The message joins two failures, first the folder of the tag file and then the media file
    // itself. All three routes must give the same text.
    EXPECT_EQ(got["results"][0]["error"],
              "Cannot resolve sidecar parent for " + (w / "sub" / "s.txt").string() +
                  fmt::format("; Media target primary:{}:{} failed validation: Media path is inaccessible: No such "
                              "file or directory (os error 2)",
                              id, image));
  }
}

TEST(Wd14SidecarRoutes, ExportSkipsExistingFilesUnlessOverwriting) {
  Wd14 h;
  h.install();
  const fs::path w = h.folder("w");
  h.picture(w / "a.png");
  h.picture(w / "b.png");
  write_file(w / "a.txt", "cat\n");
  write_file(w / "b.txt", "dog\n");
  const std::int64_t id = h.watch(w);
  // The import stores cat and dog, which gives the later exports something to write.
  ASSERT_EQ(h.run(kImport, {{"primary", id}}).status, 200u);
  // A marker that no stored tag contains, so reading the files back shows whether an export wrote
  // to them.
  write_file(w / "a.txt", "stale\n");
  write_file(w / "b.txt", "stale\n");

  // Existing files count as found and skipped, and the text left in a.txt confirms it was not
  // rewritten.
  const core::Json kept = h.run(kExport, {{"primary", id}}).json();
  EXPECT_EQ(kept["summary"]["sidecars_found"], 2);
  EXPECT_EQ(kept["summary"]["sidecars_skipped"], 2);
  EXPECT_EQ(kept["summary"]["sidecars_written"], 0);
  for (const auto& r : kept["results"]) EXPECT_EQ(r["status"], "skipped_exists");
  EXPECT_EQ(read_file(w / "a.txt"), "stale\n");

  const core::Json written = h.run(kExport, {{"primary", id}}, true).json();
  EXPECT_EQ(written["summary"]["sidecars_written"], 2);
  for (const auto& r : written["results"]) EXPECT_EQ(r["status"], "exported");
  // Looks for the tag without fixing the exact layout of the file. The check for "stale" below
  // shows that the old content was replaced, not added to.
  EXPECT_NE(read_file(w / "a.txt").find("cat"), std::string::npos);
  EXPECT_NE(read_file(w / "b.txt").find("dog"), std::string::npos);
  EXPECT_EQ(read_file(w / "a.txt").find("stale"), std::string::npos);
}

// Holds an absorb in its first group, starts an export, and checks that the export finishes only
// after the absorb is let go.
TEST(Wd14SidecarRoutes, RunsOneAtATime) {
  Wd14 h;
  h.install();
  const fs::path w = h.folder("w");
  h.picture(w / "a.png");
  write_file(w / "a.txt", "cat, dog\n");
  const std::int64_t id = h.watch(w);

  // Shared with the hook, so the object outlives any copy of the hook a run still holds.
  auto hold = std::make_shared<Hold>();
  h.set_hook([hold](const tf::StemGroup&) { hold->enter(); });
  // Needs its own thread, since the request does not return until the held run ends.
  auto absorb = std::async(std::launch::async, [&] { return h.run(kAbsorb, {{"primary", id}}); });
  ASSERT_TRUE(hold->wait_entered());
  // Cleared while the absorb is still held, so the export cannot stop in the hook and only the
  // wait for its turn can delay it.
  h.set_hook(nullptr);
  auto exported = std::async(std::launch::async, [&] { return h.run(kExport, {{"primary", id}}); });

  // A refused request does not queue behind the running one.
  const Reply refused = h.run(kImport, {{"primary", id}}, true);
  // Import does not accept overwrite, so this request is invalid. Had it queued, the call would
  // never have returned, because the absorb is released only further down.
  EXPECT_EQ(refused.status, 400u);
  // The export is still waiting after 300 ms. The zero wait on the next line only polls, and
  // confirms that the absorb had not ended meanwhile.
  EXPECT_EQ(exported.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(absorb.wait_for(0ms), std::future_status::timeout);

  hold->release();
  const Reply a = absorb.get();
  EXPECT_EQ(a.json()["results"][0]["status"], "absorbed") << a.body;
  const Reply e = exported.get();
  EXPECT_EQ(e.json()["results"][0]["status"], "exported") << e.body;
  // Both tags in the final file show that the export saw what the absorb had stored.
  const std::string text = read_file(w / "a.txt");
  EXPECT_NE(text.find("cat"), std::string::npos) << text;
  EXPECT_NE(text.find("dog"), std::string::npos) << text;
}

TEST(Wd14SidecarRoutes, AFailedRunReleasesTheLock) {
  Wd14 h;
  h.install();
  const fs::path w = h.folder("w");
  h.picture(w / "a.png");
  write_file(w / "a.txt", "cat\n");
  const std::int64_t id = h.watch(w);

  // Makes the run fail by an exception, in contrast to the group failures that end up inside a 200
  // report.
  h.set_hook([](const tf::StemGroup&) { throw std::runtime_error("seam broke"); });
  const Reply broken = h.run(kImport, {{"primary", id}});
  EXPECT_EQ(broken.status, 500u);
  // rfind with position 0 is a starts-with test, so the text after the prefix is left open.
  EXPECT_EQ(broken.detail().rfind("Task join error: ", 0), 0u) << broken.body;

  h.set_hook(nullptr);
  // Would wait without end if the failed run had kept its turn.
  const Reply next = h.run(kImport, {{"primary", id}});
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(next.json()["results"][0]["status"], "imported");
}

TEST(Wd14SidecarRoutes, OtherMachinesCannotRunThem) {
  // The one test with access control switched on; the others leave it off and send no credentials.
  Wd14 h(true);
  // Done before the caller address changes below, which would make this request come from another
  // machine too.
  h.install();
  DirectoryServer& s = h.server();
  // No login takes place, so the password hash is only a filler; the token is made directly from
  // the claims below.
  s.exec(s.primary(),
         "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('reader', 'x', "
         "'local_network', 0)");
  const auto uid = s.query_int(s.primary(), "SELECT id FROM users WHERE username = 'reader'");
  // Repeats the row just inserted: same id, name and level, and no right to write.
  const server::Claims claims{uid, "reader", "local_network", false, std::nullopt, std::nullopt, std::nullopt};
  // Signed with the server's own secret so that the server accepts it and the refusal comes from
  // the user's rights, not from a bad token.
  const std::string reader =
      "Bearer " + server::encode_access_token({}, claims, server::HmacKey::from_secret(s.state().signing_secret));

  s.set_caller("192.168.1.20");
  // No folder has been added, so directory 1 does not exist. Answering 403 shows that access is
  // decided before the directory is looked up.
  for (const char* route : {kImport, kAbsorb, kExport}) {
    // Clears the token left by the previous round, which would otherwise make this request a
    // signed-in one.
    s.set_header("Authorization", "");
    const Reply anonymous = h.run(route, {{"primary", 1}});
    EXPECT_EQ(anonymous.status, 403u) << route;
    // The two refusals share a status, so the error text tells them apart: without a token the
    // route is for the host only, while a signed-in reader is told that write access is needed.
    EXPECT_EQ(anonymous.json().value("error", ""), server::kHostOnlyError) << anonymous.body;
    s.set_header("Authorization", reader);
    const Reply read_only = h.run(route, {{"primary", 1}});
    EXPECT_EQ(read_only.status, 403u) << route;
    EXPECT_EQ(read_only.json().value("error", ""), server::kWriteRequiredError) << read_only.body;
  }
}

}  // namespace
}  // namespace tessara::routes::wd14_sidecar
