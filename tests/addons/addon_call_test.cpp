// JSON calls to a running add-on's sidecar: a loopback fake stands in for the sidecar on a port the
// manager is told the add-on runs on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "addons/addon_call.h"
#include "addons/addon_manager.h"
#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/run_coroutine.h"
#include "services/net/http_client.h"
#include "services/tagging/sidecar_request.h"
#include "support/fake_http_server.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

using core::Json;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;

// An AppState whose "svp" add-on is marked running on `port` (or stays stopped).
class CallState {
 public:
  // With no running port the config still names a free port, while the "svp" entry keeps the state
  // the manager gave it. A refusal therefore comes from that state and not from a missing port.
  explicit CallState(std::optional<std::uint16_t> running_port) {
    core::log::set_stdout(false);
    runtime_ = std::make_unique<core::Runtime>(2);
    state_ = std::make_shared<core::AppState>();
    state_->addon_manager = std::make_shared<AddonManager>(tmp_.path());
    state_->http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
    const std::uint16_t port = running_port.value_or(tessara::testing::free_loopback_port());
    // The callback outlives this constructor, so it holds the port by value. It ignores the
    // descriptor: every add-on asked about would get the same port.
    state_->addon_manager->sidecar_config().port = [port](const AddonDescriptor&) -> std::optional<std::uint16_t> {
      return port;
    };
    if (running_port)
      state_->addon_manager->update_entry("svp", [](AddonRunEntry& e) { e.state = AddonRunState::of(AddonRunState::Kind::Running); });
  }
  // Members are destroyed in reverse order, so state_ would be released before runtime_. Stopping
  // the runtime first keeps that from happening while it still runs coroutines.
  ~CallState() { runtime_->stop(); }

  // The answer, or the AppError's status and message.
  struct Outcome {
    std::optional<Json> value;
    unsigned status = 0;
    std::string message;
  };
  // Runs post_addon_json on the runtime and blocks the test thread on its future. Only AppError is
  // turned into an Outcome; any other exception leaves this method and fails the test.
  Outcome call(const Json& body, std::optional<std::string_view> prefix = std::nullopt,
               const std::string& path = "/svp/play") {
    auto f = boost::asio::co_spawn(runtime_->executor(), post_addon_json(*state_, "svp", path, body, prefix),
                                   boost::asio::use_future);
    Outcome out;
    try {
      out.value = tessara::testing::await_future(f);
      // Set here rather than read from the sidecar, because the coroutine hands back only the
      // JSON. This is why the 201 row below expects 200.
      out.status = 200;
    } catch (const core::AppError& e) {
      out.status = e.status();
      out.message = e.message();
    }
    return out;
  }

 private:
  tessara::testing::TempDir tmp_;
  std::unique_ptr<core::Runtime> runtime_;
  std::shared_ptr<core::AppState> state_;
};

TEST(PostAddonJson, SendsTheBodyAsJsonToThePathAndMapsEveryAnswer) {
  struct Case {
    int status;
    std::string body;
    unsigned want_status;
    std::string want;  // the answer's compact text, or the error message (a prefix for 500)
  };
  // A string "detail" becomes the message as it stands, and any other detail becomes its compact
  // JSON. A body that parses but is no object with a "detail" gives the fixed text, and the
  // sidecar's status is kept in these cases. A body that does not parse is 500 whatever the
  // sidecar said: both 200 with an empty body and 500 with plain text end there.
  const Case cases[] = {
      {200, R"({"ok":true,"n":[1,2]})", 200, R"({"n":[1,2],"ok":true})"},
      {201, "[1]", 200, "[1]"},
      {404, R"({"detail":"Video file not found"})", 404, "Video file not found"},
      {422, R"({"detail":[{"loc":["body","x"],"msg":"field required"}]})", 422,
       R"([{"loc":["body","x"],"msg":"field required"}])"},
      {409, R"({"detail":{"a":1}})", 409, R"({"a":1})"},
      {400, R"([{"detail":"x"}])", 400, "Unknown sidecar error"},
      {503, R"({"error":"busy"})", 503, "Unknown sidecar error"},
      {418, "{}", 418, "Unknown sidecar error"},
      {404, "null", 404, "Unknown sidecar error"},
      {500, "Internal Server Error", 500, "Invalid response from addon 'svp': "},
      {200, "", 500, "Invalid response from addon 'svp': "},
      {200, "{\"a\":", 500, "Invalid response from addon 'svp': "},
  };
  for (const auto& c : cases) {
    // Server and state are built anew for each row, so the request count below covers this row
    // alone. The server is declared first and thus outlives the runtime that talks to it.
    FakeHttpServer sidecar([&](const FakeRequest&) { return FakeResponse{c.status, c.body, "X"}; });
    CallState s(sidecar.port());
    const auto out = s.call(Json{{"file_path", "/v/a.mp4"}, {"n", 1}});
    // Must stop the test on a mismatch: value is empty after an error, and the next branch
    // dereferences it.
    ASSERT_EQ(out.status, c.want_status) << c.body;
    if (c.want_status == 200) {
      EXPECT_EQ(core::dump_compact(*out.value), c.want) << c.body;
    } else if (c.want_status == 500) {
      // The parser's own words follow the prefix.
      EXPECT_EQ(out.message.rfind(c.want, 0), 0u) << out.message;
      // Strictly longer than the prefix, so an error that lost the parser's explanation would fail
      // here.
      EXPECT_GT(out.message.size(), c.want.size());
    } else {
      EXPECT_EQ(out.message, c.want) << c.body;
    }
    const auto seen = sidecar.requests();
    // One request also for the error rows: a 503 or an unreadable answer is not sent again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/svp/play");
    EXPECT_NE(seen[0].headers.find("Content-Type: application/json"), std::string::npos) << seen[0].headers;
    EXPECT_EQ(seen[0].body, R"({"file_path":"/v/a.mp4","n":1})");
  }
}

TEST(PostAddonJson, AStoppedAddonAndAClosedPortAre503) {
  CallState stopped(std::nullopt);
  auto out = stopped.call(Json::object());
  EXPECT_EQ(out.status, 503u);
  EXPECT_EQ(out.message, "Addon 'svp' is not running. Install and start it first.");

  // This entry is marked Running, so the call passes the state check and fails only at the
  // connect. Both cases are 503, and the message tells them apart.
  CallState closed(tessara::testing::free_loopback_port());
  out = closed.call(Json::object());
  EXPECT_EQ(out.status, 503u);
  EXPECT_EQ(out.message.rfind("Failed to reach addon 'svp': ", 0), 0u) << out.message;
  EXPECT_GT(out.message.size(), std::string("Failed to reach addon 'svp': ").size());
}

TEST(PostAddonJson, ASlowSidecarIsAwaitedWithoutAnOverallLimit) {
  // The shared client limits only the connect; a sidecar may think as long as it needs.
  FakeHttpServer sidecar([](const FakeRequest&) {
    // Holds the answer back for 3 seconds, so a total time limit shorter than that would turn the
    // expected 200 into an error.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return FakeResponse{200, R"({"status":"done"})"};
  });
  CallState s(sidecar.port());
  const auto out = s.call(Json::object());
  ASSERT_EQ(out.status, 200u) << out.message;
  EXPECT_EQ(*out.value, (Json{{"status", "done"}}));
}

TEST(PostAddonJson, StreamUrlIsRewrittenOnlyWithAPrefix) {
  FakeHttpServer sidecar([](const FakeRequest&) {
    return FakeResponse{200, R"({"stream_url":"/svp/stream/abc/stream.m3u8","id":"abc"})"};
  });
  CallState s(sidecar.port());
  // With the prefix "svp" the last two pieces, "abc" and "stream.m3u8", are put behind
  // "/api/settings/svp/stream/"; the other keys stay as they are.
  auto out = s.call(Json::object(), "svp");
  ASSERT_EQ(out.status, 200u) << out.message;
  EXPECT_EQ(*out.value, (Json{{"stream_url", "/api/settings/svp/stream/abc/stream.m3u8"}, {"id", "abc"}}));
  out = s.call(Json::object());
  ASSERT_EQ(out.status, 200u) << out.message;
  EXPECT_EQ((*out.value)["stream_url"], "/svp/stream/abc/stream.m3u8");
}

TEST(PostAddonJson, StreamUrlRewriteTakesTheLastTwoPiecesOfThreeOrMore) {
  struct Case {
    Json body;
    Json want;
  };
  // Leading slashes do not count, but later empty pieces do: "a/b/c/" splits into a, b, c and an
  // empty piece, so "c/" is kept, and "a//c" keeps "/c". "stream/x" has only two pieces and stays.
  // So do a value that is no string, a body without the key and a body that is an array.
  const Case cases[] = {
      {{{"stream_url", "svp/stream/x/seg.ts"}}, {{"stream_url", "/api/settings/svp/stream/x/seg.ts"}}},
      {{{"stream_url", "///a/b/c"}}, {{"stream_url", "/api/settings/svp/stream/b/c"}}},
      {{{"stream_url", "a/b/c/"}}, {{"stream_url", "/api/settings/svp/stream/c/"}}},
      {{{"stream_url", "a//c"}}, {{"stream_url", "/api/settings/svp/stream//c"}}},
      {{{"stream_url", "stream/x"}}, {{"stream_url", "stream/x"}}},
      {{{"stream_url", "/x"}}, {{"stream_url", "/x"}}},
      {{{"stream_url", 5}}, {{"stream_url", 5}}},
      {{{"other", "a/b/c"}}, {{"other", "a/b/c"}}},
      {Json::array({"a/b/c"}), Json::array({"a/b/c"})},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_stream_url(c.body, "svp"), c.want) << c.body;
}

// The path brings its own leading slash, so one, several or no slashes at the end of the base must
// give the same URL.
TEST(PostAddonJson, TrailingSlashesOfTheBaseAreDropped) {
  for (const char* base : {"http://127.0.0.1:18008", "http://127.0.0.1:18008/", "http://127.0.0.1:18008///"})
    EXPECT_EQ(services::sidecar_endpoint(base, "/svp/stop"), "http://127.0.0.1:18008/svp/stop") << base;
}

}  // namespace
}  // namespace tessara::addons
