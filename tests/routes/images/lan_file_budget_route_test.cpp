// The routes that answer with a file count it against the descriptor budget of a caller on another
// machine from its open on, not only once the answer reaches the connection: answers held back
// after their handler keep no more of their files open than the caller's share, and each is whole
// once let go.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "item_routes_fixture.h"
#include "routes/app_update/routes.h"
#include "server/descriptor_budget.h"
#include "server/file_responder.h"
#include "server/listener.h"
#include "services/media/file_identity.h"
#include "services/media/thumbnails.h"
#include "services/media/video_preview.h"
#include "support/image_fixtures.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

namespace asio = boost::asio;
namespace tt = tessara::testing;
using namespace std::chrono_literals;

// Holds every file answer between its handler and the connection until let go.
struct FileAnswerGate {
  // Both fields are atomic because the server's coroutines and the test's thread touch them at the
  // same time. The test resets them for each route.
  std::atomic<std::size_t> held{0};
  std::atomic<bool> open{false};
};

// The inner service runs to its end first, so a file answer is stopped only after its handler has
// built it. Answers with another kind of body pass straight through, which lets the JSON reply of
// the setup request come back while the gate is still closed.
server::Layer hold_file_answers(std::shared_ptr<FileAnswerGate> gate) {
  return [gate](server::Service inner) -> server::Service {
    return [gate, inner = std::move(inner)](server::Request& req) -> asio::awaitable<server::Response> {
      server::Response res = co_await inner(req);
      if (std::holds_alternative<server::FileBody>(res.body)) {
        ++gate->held;
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // Waiting on a timer suspends the coroutine instead of blocking a server thread, so the
        // other requests can still reach the gate. The expiry is set anew on each round, since a
        // timer already expired would complete at once.
        while (!gate->open) {
          wait.expires_after(5ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
      }
      co_return res;
    };
  };
}

// Descriptors of this process open on `file`.
std::size_t descriptors_open_on(const fs::path& file) {
  // Device and inode identify the file, and stat follows the links in /proc/self/fd, so the path
  // by which a descriptor was opened does not matter. The count covers the whole process, so it
  // sees the server's files because the server runs inside the test.
  struct stat want {};
  if (::stat(file.c_str(), &want) != 0) return 0;
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) ++n;
  }
  return n;
}

TEST(LanFileBudget, EveryRoutesFileCountsAgainstTheCallersShareFromItsOpen) {
  constexpr std::size_t kPerPeer = 2, kRequests = 6;
  constexpr const char* kLanCaller = "192.168.1.50";
  auto gate = std::make_shared<FileAnswerGate>();
  // The total of 16 lies well above the six requests, so only the per-caller share of 2 can be
  // what keeps the count down.
  auto budget = std::make_shared<server::DescriptorBudget>(/*total=*/16, kPerPeer);
  tt::TempDir own;
  const fs::path icon = own.path() / "icon.png";
  ItemServer server({}, {},
                    {ExtraGroup{"/api/app-update",
                                [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                                  app_update::register_app_update_routes(g, std::move(s), {});
                                }}},
                    [&](server::ServerConfig& cfg) {
                      cfg.connection.descriptor_budget = budget;
                      cfg.router.main_routes.push_back(
                          [icon](server::Router& r) { r.any("/icon.png", server::single_file_service(icon)); });
                      // This server checks no credentials: the access-control layer's place, outside
                      // every route and the thumbnails folder, holds the file answers instead.
                      cfg.router.access_control = hold_file_answers(gate);
                    });
  const fs::path root = server.library().root;
  const fs::path media = server.temp() / "media";
  fs::create_directories(media);
  tt::write_solid(media / "a.png", 24, 16);
  const std::int64_t id = server.add_file(1, media / "a.png");
  server.add_watch_row(1, media);
  // The hash names the places of the thumbnail and the preview frames, so the picture must be
  // written before this and stay unchanged after it.
  const std::string hash = services::compute_file_hash(media / "a.png");
  const std::string item = "/api/images/" + std::to_string(id);

  const fs::path thumbnail = services::thumbnail_path(root, hash);
  tt::write_file(thumbnail, std::string(40000, 't'));
  tt::write_file(server.thumbnails() / "other.webp", std::string(30000, 'o'));
  const fs::path frames = services::preview_dir(root, hash);
  tt::write_file(frames / std::string(services::kPreviewMarkerName), "");
  // Each frame has its own length, so a route that serves the wrong one fails the byte comparison:
  // frame_3 is 20003 bytes, frame_2 is 20002.
  for (int i = 0; i < services::kPreviewFrameCount; ++i)
    tt::write_file(frames / ("frame_" + std::to_string(i) + ".webp"), std::string(20000 + i, 'f'));
  tt::write_file(root.parent_path() / "updates" / "BrindleHub.apk", std::string(50000, 'p'));
  tt::write_file(icon, std::string(10000, 'i'));
  const Reply adjusted = server.send_json("POST", item + "/preview-adjust?directory_id=1&library_id=primary",
                                          core::Json{{"brightness", 10}});
  ASSERT_EQ(adjusted.status, 200u) << adjusted.body;
  const fs::path previews = root / "preview_cache";
  // The case table takes the first entry of this folder as the adjusted preview, which is right
  // only while it holds exactly one.
  ASSERT_EQ(std::distance(fs::directory_iterator(previews), fs::directory_iterator()), 1);

  struct Case {
    const char* route;
    std::string target;
    fs::path file;
  };
  const std::vector<Case> cases{
      {"an item's file (serve_file)", item + "/file" + server.locator(1), media / "a.png"},
      {"an item's thumbnail", item + "/thumbnail" + server.locator(1), thumbnail},
      {"a video's preview frame", item + "/preview-frame/3" + server.locator(1, hash), frames / "frame_3.webp"},
      {"the adjustment preview", adjusted.json()["preview_url"].get<std::string>(),
       fs::directory_iterator(previews)->path()},
      {"the update package", "/api/app-update/download", root.parent_path() / "updates" / "BrindleHub.apk"},
      {"the thumbnails folder", "/thumbnails/other.webp", server.thumbnails() / "other.webp"},
      {"the program's icon", "/icon.png", icon},
  };

  // Set after the setup request, so that only the requests below run under the address whose share
  // is checked.
  server.set_caller(kLanCaller);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Resetting is sound here because the previous round collected all its replies, so none of its
    // answers is still waiting at the gate.
    gate->held = 0;
    gate->open = false;
    const std::string bytes = tt::read_file(c.file);
    std::vector<std::future<Reply>> replies;
    // The async policy gives each request its own thread; a deferred one would not be sent until
    // get(), and the gate would never count six. The lambda's references stay valid because every
    // future is collected within this round.
    for (std::size_t i = 0; i < kRequests; ++i)
      replies.push_back(std::async(std::launch::async, [&] { return http_request(server.port(), "GET", c.target); }));
    // The result is kept rather than asserted: returning here with the gate closed would leave the
    // futures' destructors waiting for answers that are never let go.
    const bool all_held = tt::eventually([&] { return gate->held == kRequests; }, 120s, 5ms);
    if (all_held) {
      // The first check counts real descriptors, the second the budget's own account. With six
      // answers held, neither may exceed 2, so at least four of them must be waiting without the
      // file open.
      EXPECT_LE(descriptors_open_on(c.file), kPerPeer);
      EXPECT_LE(budget->held_by(asio::ip::make_address(kLanCaller)), kPerPeer);
    }
    gate->open = true;
    for (auto& r : replies) {
      const Reply got = r.get();
      EXPECT_EQ(got.status, 200u) << got.body;
      // Compared as a plain truth value so that a failure prints the size and not tens of
      // thousands of bytes.
      EXPECT_TRUE(got.body == bytes) << got.body.size() << " bytes";
    }
    EXPECT_TRUE(all_held) << gate->held << " held";
  }
}

}  // namespace
}  // namespace tessara::routes::images::testing
