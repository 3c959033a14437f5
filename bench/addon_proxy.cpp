// The image list's latency while many slow add-on calls are under way, in one process and run:
// the real listener with the add-on API proxy and GET /api/images over an empty primary library,
// and a loopback stand-in sidecar that answers each call `delay` seconds after it arrived. First
// GET /api/images alone, then again with `calls` add-on calls outstanding (sent together, each on
// its own connection), then the time until the last add-on call has its answer.
//   bench_addon_proxy [calls, default 100] [delay seconds, default 10] [list requests, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "addons/addon_manager.h"
#include "core/log.h"
#include "routes/addons/routes.h"
#include "routes/directories/directory_server.h"
#include "routes/images/list.h"
#include "services/net/http_client.h"
#include "support/held_http_server.h"
#include "support/stream_reader.h"

namespace {

using namespace tessara;
using Clock = std::chrono::steady_clock;
using routes::directories::testing::DirectoryServer;
using routes::directories::testing::ExtraRoutes;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double first = 0, median = 0, max = 0;
};

// `n` GET /api/images one after another: the first one's latency, the median and the largest.
Figures list_latency(const DirectoryServer& server, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    const auto reply = server.get("/api/images");
    ms.push_back(ms_since(start));
    if (reply.status != 200) std::fprintf(stderr, "GET /api/images answered %u\n", reply.status);
  }
  Figures f{ms.front(), 0, *std::max_element(ms.begin(), ms.end())};
  std::sort(ms.begin(), ms.end());
  f.median = ms[ms.size() / 2];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const long delay_s = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10;
  const int lists = std::max(1, argc > 3 ? std::atoi(argv[3]) : 20);
  core::log::set_stdout(false);

  tessara::testing::HeldHttpServer sidecar{std::chrono::seconds(delay_s)};
  ExtraRoutes extra{"/api/addons",
                    [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                      routes::addons::register_addon_routes(g, std::move(s));
                    },
                    true};
  extra.more.emplace_back("/api/images", [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
    routes::images::register_image_list_routes(g, std::move(s));
  });
  DirectoryServer server(std::move(extra));
  server.state().addon_manager = std::make_shared<addons::AddonManager>(server.temp() / "addons");
  server.state().http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
  const std::uint16_t port = sidecar.port();
  server.state().addon_manager->sidecar_config().port = [port](const addons::AddonDescriptor&) {
    return std::optional<std::uint16_t>(port);
  };
  server.state().addon_manager->update_entry(
      "cast", [](addons::AddonRunEntry& e) { e.state = addons::AddonRunState::of(addons::AddonRunState::Kind::Running); });

  const Figures idle = list_latency(server, lists);

  const auto sent_at = Clock::now();
  std::vector<std::unique_ptr<tessara::testing::StreamReader>> pending;
  for (std::size_t i = 0; i < calls; ++i)
    pending.push_back(std::make_unique<tessara::testing::StreamReader>(server.port(), "/api/addons/cast/api/slow"));
  // The list is asked once the calls the server lets through at once have reached the sidecar.
  sidecar.wait_for_requests(std::min<std::size_t>(calls, 64), std::chrono::seconds(60));
  const double reached_ms = ms_since(sent_at);
  const Figures loaded = list_latency(server, lists);

  std::size_t whole = 0;
  for (auto& call : pending) whole += call->read_until(R"({"ok":true})") ? 1 : 0;
  const double all_ms = ms_since(sent_at);

  std::printf("GET /api/images alone (%d requests): first %.2f ms, median %.2f ms, max %.2f ms\n", lists, idle.first,
              idle.median, idle.max);
  std::printf("with %zu add-on calls waiting %ld s (list asked %.0f ms after they were sent): first %.2f ms, "
              "median %.2f ms, max %.2f ms\n",
              calls, delay_s, reached_ms, loaded.first, loaded.median, loaded.max);
  std::printf("add-on calls answered: %zu of %zu, the last %.2f s after they were sent\n", whole, calls,
              all_ms / 1000.0);
  return whole == calls ? 0 : 1;
}
