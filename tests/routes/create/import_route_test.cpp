// POST /api/create/import on the real listener behind the access-control layer, with a loopback
// fake standing in for the creation add-on's output routes.
#include "routes/create/import.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/addon_manager.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "db/sqlite.h"
#include "routes/directories/directory_server.h"
#include "services/net/http_client.h"
#include "support/fake_http_server.h"
#include "support/generated_png.h"
#include "support/program_fixture.h"
#include "support/stream_reader.h"

namespace tessara::routes::create {
namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;

// The path the add-on is asked for when a request names session "s1" and output "o1", the defaults
// of body(). answer() compares targets with it exactly, so an import naming other ids gets the
// fake's 404.
constexpr const char* kOutputPath = "/create/sessions/s1/outputs/o1";

// `png` grown to `total` bytes by an unknown ancillary chunk before its end chunk, sent in pieces.
FakeResponse padded_png(const std::string& png, std::uint64_t total) {
  FakeResponse res{200, {}, "OK", "image/png"};
  // Must equal what the writer below sends. Any difference would turn a size test into a test of a
  // broken-off body.
  res.declared_length = total;
  // The writer is stored in the response and runs after this call has returned, so it holds its
  // own copies of `png` and `total`.
  res.body_writer = [png, total](const std::function<void(std::string_view)>& send) {
    tessara::testing::send_padded_png(png, total, send);
  };
  return res;
}

// Each test posts to server_, whose route fetches from addon_, whose answers come from answer().
// Tests steer an import by assigning provenance_, metadata_ or output_ before posting. Member
// order matters: the three answers are declared before addon_, so they exist before the fake can
// call back, and server_ is destroyed before the fake it talks to.
class CreateImportRoute : public ::testing::Test {
 protected:
  CreateImportRoute()
      : addon_([this](const FakeRequest& r) { return answer(r); }),
        server_(ExtraRoutes{"/api/create",
                            [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                              register_create_import_route(g, std::move(s));
                            },
                            true}) {
    auto& state = server_.state();
    state.addon_manager = std::make_shared<ta::AddonManager>(server_.temp() / "addons");
    state.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
    // The port is copied into the lambda, so looking it up does not reach back into the fixture.
    // It is returned for any descriptor, whichever add-on is asked about.
    const std::uint16_t port = addon_.port();
    state.addon_manager->sidecar_config().port = [port](const ta::AddonDescriptor&) {
      return std::optional<std::uint16_t>(port);
    };
    // Must follow the creation of addon_manager above, because it writes to that manager's entry.
    set_running(true);
    folder_ = server_.make_folder("created");
    directory_id_ = server_.add(folder_);
    png_ = tessara::testing::generated_png(40, 30, R"({"1":{"class_type":"KSampler","inputs":{"seed":5}}})",
                                           R"({"nodes":[]})");
  }

  // Changes only the run state noted in the manager. The fake goes on listening either way, so an
  // empty targets() after set_running(false) shows that the route held back, not that the
  // connection failed.
  void set_running(bool running) {
    server_.state().addon_manager->update_entry("brindle-create", [running](ta::AddonRunEntry& e) {
      e.state = ta::AddonRunState::of(running ? ta::AddonRunState::Kind::Running : ta::AddonRunState::Kind::Stopped);
    });
  }

  // Reads the members anew for each request, which is why a test can change the outcome between
  // two imports without restarting the fake. Targets must match in full: the paths ending in
  // "/provenance" and "/metadata" never fall through to the picture.
  FakeResponse answer(const FakeRequest& r) {
    const std::string base = kOutputPath;
    if (r.target == base + "/provenance") return provenance_;
    if (r.target == base + "/metadata") return metadata_;
    if (r.target == base) return output_ ? output_() : FakeResponse{200, png_, "OK", "image/png"};
    return FakeResponse{404, R"({"detail":"Completed studio output not found."})", "Not Found"};
  }

  // The directory id is the fixture's own folder. Tests that need another id, a wrong type or a
  // repeated key write the JSON by hand.
  std::string body(const std::string& session = "s1", const std::string& output = "o1",
                   const std::string& library = "primary") const {
    return Json{{"session_id", session}, {"output_id", output}, {"library_id", library},
                {"directory_id", directory_id_}}
        .dump();
  }
  Reply import(const std::string& text) { return server_.post("/api/create/import", text); }
  Reply import() { return import(body()); }
  // The list grows over the whole test and is never reset, so later checks look at its end rather
  // than at its full contents.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : addon_.requests()) out.push_back(r.target);
    return out;
  }
  // Names in the destination folder that are download leftovers.
  std::vector<std::string> parts() const {
    // Looks only at the top level of the folder and only at the ".part" extension. A finished
    // import does not count, so this can be empty while the folder is not.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_))
      if (e.path().extension() == ".part") out.push_back(e.path().filename());
    return out;
  }

  FakeResponse provenance_{200, R"({"seed":42,"execution":{"prompt_id":"p"}})"};
  FakeResponse metadata_{200, R"({"seed":1})"};
  // Left empty, the fake serves png_ whole. It is a function rather than a stored response so that
  // the answer is built when the request arrives.
  std::function<FakeResponse()> output_;
  FakeHttpServer addon_;
  DirectoryServer server_;
  fs::path folder_;
  std::int64_t directory_id_ = 0;
  std::string png_;
};

TEST_F(CreateImportRoute, ImportsTheOutputAndAnswersInItsKeyOrder) {
  Reply r = import();
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string sha = core::lower_hex(core::sha256_digest(png_));
  const auto& uuid = server_.primary_uuid();
  // Compared as text, because comparing parsed JSON would not notice a change in key order.
  EXPECT_EQ(r.body, R"({"library_id":")" + uuid + R"(","directory_id":)" + std::to_string(directory_id_) +
                        R"(,"image_id":1,"sha256":")" + sha + R"(","filename":"brindle-)" + sha +
                        R"(.png","status":"imported"})");
  EXPECT_EQ(tessara::testing::read_file(folder_ / ("brindle-" + sha + ".png")), png_);
  // With provenance present there are exactly two requests, provenance first and then the picture;
  // "/metadata" is not asked for.
  EXPECT_EQ(targets(), (std::vector<std::string>{std::string(kOutputPath) + "/provenance", kOutputPath}));

  Reply again = import();
  // The same bytes give the same hash and so the same file name. The second import reports the
  // first one's image id instead of adding a row.
  EXPECT_EQ(again.json()["status"], "existing");
  EXPECT_EQ(again.json()["image_id"], 1);
  EXPECT_TRUE(parts().empty());
}

TEST_F(CreateImportRoute, RefusesBadRequestsInOrder) {
  // A credential that does not verify is refused even from loopback, before the body is read.
  server_.set_header("Authorization", "Bearer not-a-token");
  Reply refused = import();
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.detail(), "Invalid or revoked creation credential");
  server_.set_header("Authorization", "");

  const std::string ok = body();
  // Trailing spaces are legal JSON, so the request stays valid while its size lands exactly on
  // kImportBodyLimit. The first case adds one more space, and only that byte makes the difference.
  const std::string padded_to_limit = ok + std::string(kImportBodyLimit - ok.size(), ' ');
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
    std::string detail;
  };
  const std::string other_library = "Library 'Primary' not found or not mounted";
  // The detail tells which check refused. An id of 129 characters fails as "Invalid generation
  // output", while 128 passes, reaches the fake and comes back as unavailable. 9223372036854775808
  // is 2^63, one more than a signed 64-bit integer holds.
  const std::vector<Case> cases = {
      {"one byte over the limit", padded_to_limit + " ", 400, "Invalid import request"},
      {"duplicate key", R"({"session_id":"s1","session_id":"s1","output_id":"o1","library_id":"primary","directory_id":1})",
       400, "Invalid import request"},
      {"id past i64", R"({"session_id":"s1","output_id":"o1","library_id":"primary","directory_id":9223372036854775808})",
       400, "Invalid import request"},
      {"id as text", R"({"session_id":"s1","output_id":"o1","library_id":"primary","directory_id":"1"})", 400,
       "Invalid import request"},
      {"missing field", R"({"session_id":"s1","output_id":"o1","directory_id":1})", 400, "Invalid import request"},
      {"trailing value", ok + " {}", 400, "Invalid import request"},
      {"129 characters", body(std::string(129, 'a')), 400, "Invalid generation output"},
      {"empty output", body("s1", ""), 400, "Invalid generation output"},
      {"dotted output", body("s1", "a.b"), 400, "Invalid generation output"},
      {"capital Primary", body("s1", "o1", "Primary"), 404, other_library},
      // Within the limits the request goes on to the add-on, which knows no such session.
      {"body at the limit", padded_to_limit, 200, ""},
      {"128 characters", body(std::string(128, 'a')), 400,
       "Generation output is unavailable or the studio has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = import(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only the accepted request has no detail to compare; its status is still checked.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  EXPECT_TRUE(parts().empty());
}

TEST_F(CreateImportRoute, AddonAnswersDecideTheOutcome) {
  // A stopped add-on is reported after the destination check, and nothing is sent to it.
  set_running(false);
  Reply stopped = import();
  EXPECT_EQ(stopped.status, 503u);
  EXPECT_EQ(stopped.detail(), "Brindle Create is not running");
  const std::string bad_directory = R"({"session_id":"s1","output_id":"o1","library_id":"primary","directory_id":999})";
  // The add-on is still stopped here, yet the answer is about the directory. That fixes the order:
  // destination first, then whether the add-on runs.
  EXPECT_EQ(import(bad_directory).detail(), "Choose an image directory in the selected library");
  // So does one the caller may not see: not family-safe while the lock is on.
  server_.exec(server_.primary(), "UPDATE watch_directories SET family_safe = 0");
  server_.state().family_locked = true;
  Reply hidden = import();
  EXPECT_EQ(hidden.status, 400u);
  // The same words as for the unknown id 999, so a caller cannot tell a hidden directory from one
  // that does not exist.
  EXPECT_EQ(hidden.detail(), "Choose an image directory in the selected library");
  server_.state().family_locked = false;
  EXPECT_TRUE(targets().empty());
  set_running(true);

  provenance_ = FakeResponse{500, "{}", "Internal Server Error"};
  Reply expired = import();
  EXPECT_EQ(expired.status, 400u);
  EXPECT_EQ(expired.detail(), "Generation output is unavailable or the studio has expired");
  // The list has one entry: after the 500 the route asked for neither "/metadata" nor the picture.
  EXPECT_EQ(targets(), std::vector<std::string>{std::string(kOutputPath) + "/provenance"});

  // A refusal counts by its status even when its body breaks off.
  provenance_ = FakeResponse{500, "{}", "Internal Server Error"};
  // Two bytes are sent where 4096 are announced, so the body can't be read to its end.
  provenance_.declared_length = 4096;
  Reply cut_refusal = import();
  EXPECT_EQ(cut_refusal.status, 400u);
  EXPECT_EQ(cut_refusal.detail(), "Generation output is unavailable or the studio has expired");

  provenance_ = FakeResponse{200, "not json"};
  Reply garbled = import();
  // A 200 that cannot be parsed is a 503, unlike the add-on's own refusals above, which become a
  // 400.
  EXPECT_EQ(garbled.status, 503u);
  EXPECT_EQ(garbled.detail(), "Invalid generation metadata");

  // The part file is ready before the output answers; a refused output takes it away again.
  provenance_ = FakeResponse{200, "{}"};
  output_ = [] { return FakeResponse{404, R"({"detail":"gone"})", "Not Found"}; };
  Reply refused = import();
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.detail(), "Generation output is unavailable or the studio has expired");
  EXPECT_TRUE(parts().empty());

  output_ = [this] {
    FakeResponse cut{200, png_.substr(0, 100), "OK", "image/png"};
    // Announces the full picture but sends 100 bytes, so the route can only notice the loss by
    // comparing with the announced length or by the early close.
    cut.declared_length = png_.size();
    return cut;
  };
  Reply interrupted = import();
  EXPECT_EQ(interrupted.status, 503u);
  EXPECT_EQ(interrupted.detail(), "Output download was interrupted");
  EXPECT_TRUE(parts().empty());

  // Without provenance the output's metadata record is stored instead.
  output_ = nullptr;
  provenance_ = FakeResponse{404, R"({"detail":"not found"})", "Not Found"};
  provenance_.declared_length = 4096;  // a 404 whose body breaks off still leads to "/metadata"
  Reply fallback = import();
  ASSERT_EQ(fallback.status, 200u) << fallback.body;
  // Earlier imports in this test left their targets in the list too, so only the last two entries
  // belong to this one.
  EXPECT_EQ(targets()[targets().size() - 2], std::string(kOutputPath) + "/metadata");
  EXPECT_EQ(targets().back(), kOutputPath);
  auto log = db::Connection::open(server_.primary().root / "brindle-create.sqlite");
  // The earlier imports in this test all failed, so the one that succeeded is the one to be found
  // here.
  const Json meta = Json::parse(log.query_one<std::string>("SELECT metadata FROM imports"));
  // The record is kept as JSON text inside a string, not as a nested object. Seed 1 comes from
  // metadata_; the default provenance_ would have given 42.
  EXPECT_EQ(meta["brindle_create_execution"], R"({"seed":1})");
}

TEST_F(CreateImportRoute, ACallerLeavingMidDownloadTakesThePartWithIt) {
  // The add-on sends the first bytes, then nothing until the test lets it go on.
  std::promise<void> release;
  // A shared future can be copied into the response's callbacks. If an assertion ends the test
  // early, destroying the promise also makes the future ready, so the fake is not held for the
  // full two minutes.
  std::shared_future<void> released = release.get_future().share();
  output_ = [this, released] {
    FakeResponse slow{200, png_, "OK", "image/png"};
    slow.hold_at = 100;
    slow.hold = [released] { released.wait_for(std::chrono::minutes(2)); };
    return slow;
  };
  tessara::testing::StreamReader caller(server_.port(), "/api/create/import", "127.0.0.1", "POST", body());
  // The part file is the sign that the download is under way. Closing earlier could end the
  // request before there was anything to clean up.
  ASSERT_TRUE(tessara::testing::eventually([&] { return parts().size() == 1; })) << "the download never began";
  caller.close();
  // Without waiting for the add-on's next byte, the download ends and takes the part with it.
  EXPECT_TRUE(tessara::testing::eventually([&] { return parts().empty(); }));
  // Comes after the check above on purpose: releasing first would let the download finish by
  // itself and prove nothing about the caller's departure.
  release.set_value();
  EXPECT_TRUE(fs::is_empty(folder_));
  // The next import runs as usual.
  output_ = nullptr;
  EXPECT_EQ(import().json()["status"], "imported");
}

TEST_F(CreateImportRoute, OutputsUpToTheImportLimitReachTheJob) {
  output_ = [this] { return padded_png(png_, kImportOutputLimit); };
  Reply at_limit = import();
  // The job decides about this file; the download limit did not stop it.
  EXPECT_NE(at_limit.detail(), "Generation output exceeds the import limit") << at_limit.body;
  // Either outcome is fine, since both come from after the download. Which one it is depends on
  // how the job treats the padding chunk.
  EXPECT_TRUE(at_limit.status == 200u || at_limit.detail() == "Generation output is not a valid supported PNG")
      << at_limit.body;
  // Empties the folder so that the last check can show that the oversized download left nothing
  // behind.
  for (const auto& e : fs::directory_iterator(folder_)) fs::remove_all(e.path());

  // One byte more than the size that just passed, so the limit itself is inclusive.
  output_ = [this] { return padded_png(png_, kImportOutputLimit + 1); };
  Reply over = import();
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.detail(), "Generation output exceeds the import limit");
  EXPECT_TRUE(fs::is_empty(folder_));
}

}  // namespace
}  // namespace tessara::routes::create
