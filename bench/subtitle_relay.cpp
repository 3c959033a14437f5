// The subtitle relays against a scripted sidecar on loopback: `bench_subtitle_relay [frames] [vtt_rounds]`
// (defaults 300 and 40). Events: the sidecar stamps each frame with the time it hands it to its
// writer; a reader takes the arrival time of every frame read from the sidecar directly and then
// through the server's /api/settings/whisper/events relay, and the delay the relay adds is the
// difference of the two medians (and of the 90th percentiles). VTT: a 2 MiB file fetched directly
// and through /api/settings/whisper/vtt, `vtt_rounds` times each, alternating; the rate is the
// bytes over the summed wall time of each path.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "addons/addon_manager.h"
#include "app/entry.h"
#include "core/log.h"
#include "core/runtime.h"
#include "routes/settings/routes.h"
#include "server/listener.h"
#include "core/app_state.h"
#include "services/net/http_client.h"
#include "loopback_http.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tessara::server::ChunkSource;
using tessara::server::Request;
using tessara::server::Response;
using tessara::server::StreamBody;

constexpr std::size_t kVttBytes = 2 * 1024 * 1024;
constexpr auto kFrameGap = std::chrono::milliseconds(10);

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The sidecar's event stream: `count` cue frames 10 ms apart, each carrying the time it was made.
class StampedFrames final : public ChunkSource {
 public:
  explicit StampedFrames(int count) : left_(count) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_-- <= 0) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor, kFrameGap);
    co_await timer.async_wait(asio::use_awaitable);
    co_return "data: {\"type\": \"cue\", \"stream_id\": \"s\", \"text\": \"tone\", \"t\": " + std::to_string(now_ns()) +
        "}\n\n";
  }

 private:
  int left_;
};

// Reads an event stream to its end and returns each frame's delay from its stamp to its arrival (µs).
std::vector<double> frame_delays(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  auto s = tessara::bench::open_get(io, port, path);
  std::vector<double> delays;
  std::string pending;
  std::string buf(64 * 1024, '\0');
  boost::system::error_code ec;
  while (!ec) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    const std::int64_t arrived = now_ns();
    pending.append(buf.data(), n);
    // A frame counts once its closing brace is here; chunk-size lines between frames are skipped.
    for (std::size_t at; (at = pending.find("\"t\": ")) != std::string::npos;) {
      const std::size_t end = pending.find('}', at);
      if (end == std::string::npos) break;
      const std::int64_t stamp = std::strtoll(pending.c_str() + at + 5, nullptr, 10);
      delays.push_back(static_cast<double>(arrived - stamp) / 1000.0);
      pending.erase(0, end + 1);
    }
  }
  return delays;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it up, before any thread starts.
  tessara::app::set_allocator_limits();
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  tessara::core::log::set_stdout(false);
  tessara::core::Runtime runtime;
  const std::string data_dir = "/nonexistent-bench-subtitle-relay";  // none there: loopback bind

  const auto vtt = std::make_shared<const std::string>("WEBVTT\n\n" + std::string(kVttBytes - 8, 'x'));
  tessara::server::RouterConfig side;
  side.data_dir = data_dir;
  side.main_routes.push_back([frames, vtt](tessara::server::Router& r) {
    r.get("/whisper/events/{stream_id}", [frames](Request&) -> asio::awaitable<Response> {
      Response res(200);
      res.headers.set("Content-Type", "text/event-stream");
      res.body = StreamBody{std::make_shared<StampedFrames>(frames)};
      co_return res;
    });
    r.get("/whisper/vtt/{stream_id}/subtitles.vtt", [vtt](Request&) -> asio::awaitable<Response> {
      Response res(200);
      res.headers.set("Content-Type", "text/vtt; charset=utf-8");
      res.body = *vtt;
      co_return res;
    });
  });
  const std::uint16_t side_port = tessara::bench::serve_on_loopback(runtime, std::move(side));

  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("bench-subtitle-relay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto state = std::make_shared<tessara::core::AppState>();
  state->addon_manager = std::make_shared<tessara::addons::AddonManager>(root);
  state->http_client = tessara::services::HttpClient::build({tessara::services::kHttpConnectTimeout, std::nullopt});
  state->addon_manager->sidecar_config().port =
      [side_port](const tessara::addons::AddonDescriptor&) -> std::optional<std::uint16_t> { return side_port; };
  state->addon_manager->update_entry("whisper-subtitles", [](tessara::addons::AddonRunEntry& e) {
    e.state = tessara::addons::AddonRunState::of(tessara::addons::AddonRunState::Kind::Running);
  });
  tessara::server::RouterConfig front;
  front.data_dir = data_dir;
  front.main_routes.push_back([state](tessara::server::Router& r) {
    tessara::server::RouteGroup settings(r, "/api/settings");
    settings.get("/whisper/vtt/{stream_id}/subtitles.vtt",
                 [state](Request& q) { return tessara::routes::settings::whisper_vtt(state, q); });
    settings.get("/whisper/events/{stream_id}",
                 [state](Request& q) { return tessara::routes::settings::whisper_events(state, q); });
  });
  const std::uint16_t front_port = tessara::bench::serve_on_loopback(runtime, std::move(front));

  frame_delays(side_port, "/whisper/events/warm");  // warm-up of both paths
  frame_delays(front_port, "/api/settings/whisper/events/warm");
  const auto direct = frame_delays(side_port, "/whisper/events/s");
  const auto relayed = frame_delays(front_port, "/api/settings/whisper/events/s");
  std::printf("events, %d frames 10 ms apart: direct %zu frames p50 %.0f us p90 %.0f us; relayed %zu frames p50 %.0f us "
              "p90 %.0f us; added p50 %.0f us, p90 %.0f us\n",
              frames, direct.size(), percentile(direct, 0.5), percentile(direct, 0.9), relayed.size(),
              percentile(relayed, 0.5), percentile(relayed, 0.9), percentile(relayed, 0.5) - percentile(direct, 0.5),
              percentile(relayed, 0.9) - percentile(direct, 0.9));

  tessara::bench::download_body(side_port, "/whisper/vtt/s/subtitles.vtt");
  tessara::bench::download_body(front_port, "/api/settings/whisper/vtt/s/subtitles.vtt");
  double direct_s = 0, relayed_s = 0;
  std::uint64_t direct_bytes = 0, relayed_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    direct_bytes += tessara::bench::download_body(side_port, "/whisper/vtt/s/subtitles.vtt");
    auto t1 = Clock::now();
    relayed_bytes += tessara::bench::download_body(front_port, "/api/settings/whisper/vtt/s/subtitles.vtt");
    auto t2 = Clock::now();
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    relayed_s += std::chrono::duration<double>(t2 - t1).count();
  }
  if (direct_bytes != relayed_bytes || direct_bytes != static_cast<std::uint64_t>(rounds) * kVttBytes)
    std::fprintf(stderr, "short bodies: direct %llu, relayed %llu\n", (unsigned long long)direct_bytes,
                 (unsigned long long)relayed_bytes);
  const double direct_rate = direct_bytes / direct_s / (1024.0 * 1024.0);
  const double relayed_rate = relayed_bytes / relayed_s / (1024.0 * 1024.0);
  std::printf("vtt, 2 MiB x %d: direct %.0f MiB/s, relayed %.0f MiB/s (%.2fx)\n", rounds, direct_rate, relayed_rate,
              relayed_rate / direct_rate);
  runtime.stop();
  std::filesystem::remove_all(root);
  return 0;
}
