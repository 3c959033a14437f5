// Model downloads through POST /api/settings/models/download on the real listener, against a fake
// model hub on loopback that logs its requests and can omit the length, hold or cut a body.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "routes/directories/directory_server.h"
#include "routes/models/routes.h"
#include "services/tagger_models/model_downloads.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace tessara::routes::models {
namespace {

namespace fs = std::filesystem;
namespace tm = services::tagger_models;
using directories::testing::DirectoryServer;
using directories::testing::eventually;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;
using tessara::testing::read_file;
using tessara::testing::write_file;

// Files without a pin are requested from the main branch; a pinned file has its revision in that
// place in the path.
const std::string kVit = "/SmilingWolf/wd-vit-tagger-v3/resolve/main/";
const std::string kAge = "/onnx-community/age-detection/resolve/main/";

// Lets a held body go on; bounded so a failing test cannot hang the hub's thread.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    // The open flag stays set, so a release that comes before the wait is not lost: the predicate
    // is checked first and the wait returns at once.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex, otherwise a waiter could test it, miss the notification
      // and sleep until the timeout.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// The fake hub: answers by request target, 404 for anything else.
struct Hub {
  // Guards the answers, which the test changes while the server may be looking one up for a
  // request.
  std::mutex mu;
  std::map<std::string, FakeResponse> answers;
  // The handler uses mu and answers through this, so the server is declared after them: it starts
  // when they exist and is destroyed before them. The answer is copied out under the lock, so a
  // later set does not alter a reply already on its way.
  FakeHttpServer server{[this](const FakeRequest& r) {
    std::lock_guard lock(mu);
    auto it = answers.find(r.target);
    return it == answers.end() ? FakeResponse{404, "", "Not Found"} : it->second;
  }};
  // Replaces an earlier answer for the same target, so a test can change what the hub serves
  // between two downloads.
  void set(const std::string& target, FakeResponse answer) {
    std::lock_guard lock(mu);
    answers[target] = std::move(answer);
  }
  // Lists the requests in the order received with repeats kept, which lets tests prove that a file
  // was not fetched again.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

FakeResponse body(std::string bytes) { return FakeResponse{200, std::move(bytes), "OK", "application/octet-stream"}; }

struct Downloads {
  // Declared before the application server so that it is destroyed after it, and its address is
  // already known when the constructor body runs.
  Hub hub;
  DirectoryServer s{ExtraRoutes{"/api/settings", [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
                                  register_model_routes(g, std::move(state));
                                }}};
  explicit Downloads(services::ModelDownloadOptions options = {}) {
    // Replaces any hub address in the options before they are moved into the service, so the
    // downloads stay on loopback.
    options.hub_url = hub.server.base_url();
    s.state().model_downloads = std::make_shared<services::ModelDownloads>(std::move(options));
  }
  fs::path dir(const std::string& folder) const { return s.primary().root / "models" / folder; }
  Reply post(const std::string& name) const {
    return s.post("/api/settings/models/download", core::Json{{"model_name", name}}.dump());
  }
  core::Json progress(const std::string& name) const {
    return s.get("/api/settings/models/" + name + "/progress").json();
  }
  // The state once the download has ended.
  core::Json finished(const std::string& name) const {
    // Keeps the last reply seen, so the caller gets the state that ended the polling. EXPECT is
    // used because a gtest ASSERT cannot stand in a function that returns a value.
    core::Json last;
    EXPECT_TRUE(eventually([&] {
      last = progress(name);
      return last["status"] != "downloading";
    }));
    return last;
  }
};

TEST(ModelDownload, AModelOnDiskFetchesNothingAndNamesAreExact) {
  Downloads h;
  // Both files of the model have to be there for it to count as downloaded.
  write_file(h.dir("tagger/vit-v3") / "model.onnx", "m");
  write_file(h.dir("tagger/vit-v3") / "selected_tags.csv", "t");
  const Reply r = h.post("vit-v3");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"model_name":"vit-v3","status":"downloaded"})");
  // No download was recorded, so this figure comes from the files on disk.
  EXPECT_EQ(h.progress("vit-v3")["progress"], 100.0);

  const Reply unknown = h.post("VIT-V3");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.detail(), "Unknown model 'VIT-V3'");
  EXPECT_TRUE(h.hub.targets().empty());
}

TEST(ModelDownload, AFailedFileKeepsTheOnesBeforeItAndTheNextRequestFetchesOnlyWhatIsMissing) {
  core::log::Capture log;
  Downloads h;
  // The second file has no answer yet, so the hub gives 404 for it after the first has landed.
  h.hub.set(kVit + "model.onnx", body("onnx-bytes"));
  EXPECT_EQ(h.post("vit-v3").body, R"({"model_name":"vit-v3","status":"downloading"})");
  const core::Json failed = h.finished("vit-v3");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "HTTP 404 Not Found downloading selected_tags.csv");
  // One of two files is complete, and a failure keeps the progress reached.
  EXPECT_EQ(failed["progress"], 50.0);
  const fs::path dir = h.dir("tagger/vit-v3");
  EXPECT_EQ(read_file(dir / "model.onnx"), "onnx-bytes");
  EXPECT_FALSE(fs::exists(dir / "selected_tags.csv.part"));
  EXPECT_TRUE(log.contains("[ModelDownload] Model file model.onnx of vit-v3 is not pinned"));

  // A failed state does not block a new request, which starts a fresh task and clears the old
  // error.
  h.hub.set(kVit + "selected_tags.csv", body("tag_id,name\n"));
  EXPECT_EQ(h.post("vit-v3").body, R"({"model_name":"vit-v3","status":"downloading"})");
  const core::Json done = h.finished("vit-v3");
  EXPECT_EQ(done["status"], "downloaded");
  EXPECT_EQ(done["progress"], 100.0);
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_EQ(read_file(dir / "selected_tags.csv"), "tag_id,name\n");
  // The model file is asked for once and the tag list twice: the second run skipped what was
  // already on disk.
  EXPECT_EQ(h.hub.targets(), (std::vector<std::string>{kVit + "model.onnx", kVit + "selected_tags.csv",
                                                       kVit + "selected_tags.csv"}));
}

TEST(ModelDownload, ProgressGrowsByFileAndReachesOneHundredOnlyAfterTheLastMove) {
  // The gates, the mutex and the list are used from the server and download threads, so they are
  // declared before the harness and outlive it.
  Gate first, second;
  std::mutex mu;
  std::vector<std::pair<std::string, double>> at_rename;  // file, progress when it was moved
  // The rename hook must be in the options before the service exists, so it reaches the service
  // through this pointer, which is set below before the first request.
  std::shared_ptr<services::ModelDownloads>* downloads = nullptr;
  services::ModelDownloadOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    const double progress = (*downloads)->get("vit-v3")->progress;
    {
      // The hook runs during the background download, while the test thread reads the list at the
      // end.
      std::lock_guard lock(mu);
      at_rename.emplace_back(to.filename().string(), progress);
    }
    // The hook still performs the real move, so the finished files can be checked.
    fs::rename(from, to, ec);
  };
  Downloads h(options);
  downloads = &h.s.state().model_downloads;
  FakeResponse model = body(std::string(1000, 'm'));
  model.hold = [&] { first.wait(); };
  // Half of the first of two files: 500 of 1000 bytes is 50% of one file and so 25% of the whole.
  model.hold_at = 500;
  h.hub.set(kVit + "model.onnx", model);
  FakeResponse tags = body("a,b,c\n");
  // With no length sent, the service cannot work out a share for this file. The body pauses after
  // 3 of its 6 bytes.
  tags.omit_length = true;
  tags.hold = [&] { second.wait(); };
  tags.hold_at = 3;
  h.hub.set(kVit + "selected_tags.csv", tags);

  // Two requests at once start one task.
  Reply replies[2];
  std::thread a([&] { replies[0] = h.post("vit-v3"); });
  std::thread b([&] { replies[1] = h.post("vit-v3"); });
  a.join();
  b.join();
  for (const Reply& r : replies) EXPECT_EQ(r.body, R"({"model_name":"vit-v3","status":"downloading"})");
  EXPECT_TRUE(eventually([&] { return h.progress("vit-v3")["progress"] == 25.0; }));
  // A request made while the download is held joins it too, and the request list at the end shows
  // that no file was fetched twice.
  EXPECT_EQ(h.post("vit-v3").body, R"({"model_name":"vit-v3","status":"downloading"})");
  EXPECT_EQ(h.s.state().model_downloads->get("vit-v3")->total_bytes, 1000u);
  first.release();

  // Without a length the second file holds the progress of the files before it.
  EXPECT_TRUE(eventually([&] { return h.s.state().model_downloads->get("vit-v3")->downloaded_bytes == 3; }));
  const core::Json held = h.progress("vit-v3");
  EXPECT_EQ(held["progress"], 50.0);
  EXPECT_EQ(held["status"], "downloading");
  // The total of 1000 belonged to the first file and is cleared for the second. The byte count
  // also starts again, as it reads 3 and not 1003.
  EXPECT_FALSE(h.s.state().model_downloads->get("vit-v3")->total_bytes.has_value());
  second.release();

  EXPECT_EQ(h.finished("vit-v3")["status"], "downloaded");
  EXPECT_EQ(h.hub.targets(), (std::vector<std::string>{kVit + "model.onnx", kVit + "selected_tags.csv"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(at_rename.size(), 2u);
  // The first file has all its bytes at this point, which is its full half of the progress.
  EXPECT_EQ(at_rename[0], (std::pair<std::string, double>{"model.onnx", 50.0}));
  // All bytes of the second file have arrived too, but the figure stays at 50 until the move has
  // succeeded.
  EXPECT_EQ(at_rename[1], (std::pair<std::string, double>{"selected_tags.csv", 50.0}));
  EXPECT_EQ(read_file(h.dir("tagger/vit-v3") / "selected_tags.csv"), "a,b,c\n");
}

TEST(ModelDownload, ACutBodyLeavesNoPartFileAndAFailedMoveKeepsIt) {
  {
    Downloads h;
    FakeResponse cut = body("partial");
    // Seven bytes are sent where 100 are announced, so the connection ends with 93 still expected.
    cut.declared_length = 100;
    h.hub.set(kAge + "model.onnx", cut);
    h.post("age-detector");
    const core::Json got = h.finished("age-detector");
    EXPECT_EQ(got["status"], "failed");
    EXPECT_NE(got["error"].get<std::string>().find("93 bytes remaining"), std::string::npos) << got["error"];
    // The folder made for the model remains, with neither a partial nor a finished file in it.
    EXPECT_TRUE(fs::is_empty(h.dir("age-detector")));
  }
  {
    services::ModelDownloadOptions options;
    // Fails without touching the files, as a real move without permission would; EACCES is the
    // error 13 in the message below.
    options.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
      ec = std::error_code(EACCES, std::generic_category());
    };
    Downloads h(options);
    h.hub.set(kAge + "model.onnx", body("whole"));
    h.post("age-detector");
    const core::Json got = h.finished("age-detector");
    EXPECT_EQ(got["status"], "failed");
    EXPECT_EQ(got["error"], "Permission denied (os error 13)");
    // The body arrived in full, so its part file is kept when the move fails, unlike the cut body
    // above.
    EXPECT_EQ(read_file(h.dir("age-detector") / "model.onnx.part"), "whole");
    EXPECT_FALSE(fs::exists(h.dir("age-detector") / "model.onnx"));
  }
}

TEST(ModelDownload, PinnedFilesAreFetchedAtTheirRevisionAndCheckedWhileTheyStream) {
  const std::string pinned = "0123456789abcdef0123456789abcdef01234567";
  const std::string content = "pinned model bytes";
  // Taken from the right content, so the pin is the same in all cases and just the served bytes
  // differ.
  const std::string digest = core::lower_hex(core::sha256_digest(content));
  struct Case {
    const char* what;
    std::string served;
    std::string error;  // empty: the file lands
  };
  // The content is 18 bytes long. Changing one letter keeps the length, so the digest catches it.
  // With 19 or 17 bytes the digest would differ as well, but the size is what gets reported.
  const Case cases[] = {
      {"match", content, ""},
      {"changed byte", "Pinned model bytes", "SHA-256 mismatch downloading model.onnx"},
      {"extra byte", content + "!", "Size mismatch downloading model.onnx"},
      {"short", content.substr(1), "Size mismatch downloading model.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so the check on the log sees the lines of this download alone.
    core::log::Capture log;
    services::ModelDownloadOptions options;
    // The entry gives the file name, the revision, the expected digest and the expected size.
    options.files["age-detector"] = {{"model.onnx", pinned, digest, content.size()}};
    Downloads h(options);
    // The hub hands the file out through a redirect, as real hubs do.
    const std::string at_revision = "/onnx-community/age-detection/resolve/" + pinned + "/model.onnx";
    // The extra header is passed as raw text, so it carries its own line ending.
    h.hub.set(at_revision, FakeResponse{302, "", "Found", "text/plain", "Location: /blobs/model\r\n"});
    h.hub.set("/blobs/model", body(c.served));
    h.post("age-detector");
    const core::Json got = h.finished("age-detector");
    // The revision is asked for first and the redirect followed once; the main branch is not
    // tried, whatever the outcome.
    EXPECT_EQ(h.hub.targets(), (std::vector<std::string>{at_revision, "/blobs/model"}));
    EXPECT_FALSE(log.contains("is not pinned"));
    // Holds for each case: a match moves the part file into place, and a mismatch removes it.
    EXPECT_FALSE(fs::exists(h.dir("age-detector") / "model.onnx.part"));
    if (c.error.empty()) {
      EXPECT_EQ(got["status"], "downloaded");
      EXPECT_EQ(read_file(h.dir("age-detector") / "model.onnx"), content);
    } else {
      EXPECT_EQ(got["status"], "failed");
      EXPECT_EQ(got["error"], c.error);
      EXPECT_FALSE(fs::exists(h.dir("age-detector") / "model.onnx"));
    }
  }
}

}  // namespace
}  // namespace tessara::routes::models
