// Casting as a user does it, to a DLNA renderer on another machine: the program with local-network
// access and its cast add-on in one network namespace, the renderer in a second one behind a veth
// pair. The add-on finds the renderer with a real multicast search; the renderer fetches the media
// from the program's LAN address without a credential, as a television would.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "addons/addon_paths.h"
#include "core/json.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/stream_reader.h"
#include "support/test_env.h"

namespace tessara::app::cast_lan {
namespace {

namespace fs = std::filesystem;
namespace tt = tessara::testing;
using namespace std::chrono_literals;
using core::Json;
using tt::NamespacePair;
using tt::ProgramReply;

constexpr std::uint16_t kPort = 8790;           // the namespace is the program's own
constexpr std::uint16_t kRendererPort = 49152;  // and the renderer's is its own
const fs::path kSidecars = fs::path(TESSARA_SIDECARS_DIR);
constexpr const char* kPython = "/usr/bin/python3";

Json json_of(const ProgramReply& r) { return Json::parse(r.body, nullptr, false); }

ProgramReply local(const std::string& method, const std::string& target, const Json& body = nullptr) {
  return tt::http_at("127.0.0.1", kPort, method, target, body.is_null() ? "" : body.dump());
}

ProgramReply renderer(const std::string& method, const std::string& target) {
  return tt::http_at(NamespacePair::kPeerAddress, kRendererPort, method, target);
}

bool make_clip(const fs::path& clip) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=1",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264",
            "-preset", "ultrafast", "-c:a", "aac", "-shortest", clip.string()};
  o.timeout = 2min;
  return platform::run_process(o).success();
}

std::int64_t listed_id(const fs::path& file) {
  const Json j = json_of(local("GET", "/api/images"));
  if (!j.is_object() || !j.contains("images")) return 0;
  for (const auto& i : j["images"])
    if (i.value("file_path", "") == file.string()) return i.value("id", std::int64_t{0});
  return 0;
}

// Reads the status stream until a frame satisfies `pred`; frames are "data: {json}" lines.
std::optional<Json> frame_where(tt::StreamReader& events, std::size_t& parsed, const std::function<bool(const Json&)>& pred) {
  const auto end = std::chrono::steady_clock::now() + 2min;
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t at; (at = events.data.find("data: ", parsed)) != std::string::npos;) {
      const std::size_t eol = events.data.find('\n', at);
      if (eol == std::string::npos) break;
      parsed = eol + 1;
      Json frame = Json::parse(events.data.substr(at + 6, eol - at - 6), nullptr, false);
      if (pred(frame)) return frame;
    }
    if (!events.read_more(1s)) return std::nullopt;
  }
  return std::nullopt;
}

TEST(CastLanProgram, ARendererFoundByMulticastFetchesTheFileUntilItStops) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  ASSERT_TRUE(fs::exists(tt::program_path())) << "program not built: " << tt::program_path();
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();

  tt::TempDir tmp;
  const fs::path data = tmp / "data", videos = tmp / "videos", fetched = tmp / "fetched";
  for (const fs::path& d : {data, videos, fetched}) fs::create_directories(d);
  tt::write_file(data / "settings.json", R"({"network":{"local_network_enabled":true}})");
  // The add-on's environment: Debian's Python with aiohttp, and a Chromecast discovery that sends no mDNS.
  tt::make_standin_venv(addons::addon_venv_dir(data, "cast"), kSidecars / "cast/tests/standins");
  const fs::path clip = videos / "clip.mp4";
  ASSERT_TRUE(make_clip(clip));

  std::optional<platform::Child> device;
  {
    NamespacePair::Entered at_peer(pair.peer());
    ASSERT_TRUE(at_peer.ok());
    platform::ProcessOptions o;
    o.argv = {kPython,        (kSidecars / "cast/tests/fake_devices.py").string(),
              "--host",           NamespacePair::kPeerAddress,
              "--port",           std::to_string(kRendererPort),
              "--multicast",      "--save",
              fetched.string()};
    o.stdout_mode = platform::Stdio::Inherit;
    o.stderr_mode = platform::Stdio::Inherit;
    device.emplace(platform::Child::spawn(o));
  }

  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tt::Program program(data, kPort, {{"CAST_DLNA_SCAN_TIMEOUT", "3"}});
  ASSERT_TRUE(program.ready(120s)) << program.output();
  ASSERT_EQ(local("POST", "/api/directories", {{"path", videos.string()}, {"name", "Videos"}}).status, 200);
  const ProgramReply started = local("POST", "/api/addons/cast/start", Json::object());
  ASSERT_LT(started.status, 300) << started.body << program.output();
  ASSERT_TRUE(tt::eventually([] { return json_of(local("GET", "/api/settings/cast"))["running"] == true; }, 120s))
      << program.output();
  ASSERT_TRUE(tt::eventually([] { return renderer("GET", "/test/state").status == 200; }, 60s));

  // The first lookup scans; on a loaded machine an answer may miss that window, so scan again until it comes.
  if (json_of(local("GET", "/api/cast/devices"))["devices"].empty()) {
    EXPECT_TRUE(tt::eventually(
        [] { return !json_of(local("POST", "/api/cast/devices/refresh", Json::object()))["devices"].empty(); }, 60s));
  }
  const ProgramReply devices = local("GET", "/api/cast/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  const std::string location = "http://" + std::string(NamespacePair::kPeerAddress) + ":" +
                               std::to_string(kRendererPort) + "/description.xml";
  EXPECT_EQ(json_of(devices),
            (Json{{"devices",
                   {{{"id", "dlna-uuid:den"},
                     {"name", "Linux UPnP/1.0 DenTV/1"},
                     {"type", "dlna"},
                     {"model", "DenTV/1"},
                     {"ip", NamespacePair::kPeerAddress},
                     {"port", kRendererPort},
                     {"location", location}}}}}))
      << devices.body << program.output();

  std::int64_t image_id = 0;
  ASSERT_TRUE(tt::eventually([&] { return (image_id = listed_id(clip)) > 0; }, 60s)) << program.output();
  const ProgramReply played =
      local("POST", "/api/cast/play", {{"device_id", "dlna-uuid:den"}, {"file_path", clip.string()}, {"image_id", image_id}});
  ASSERT_EQ(played.status, 200) << played.body << program.output();
  const Json play = json_of(played);
  EXPECT_EQ(play["status"], "casting");
  EXPECT_EQ(play["file_path"], clip.string());
  const std::string media_url = play.value("media_url", "");
  const std::regex url_form(R"(http://10\.77\.0\.1:8790(/api/cast-media/[0-9a-f-]{36}/file/media\.mp4))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(media_url, m, url_form)) << media_url;
  const std::string media_path = m[1];

  // The renderer was told the URL and fetched the file with no credential.
  Json state;
  ASSERT_TRUE(tt::eventually([&] {
    state = json_of(renderer("GET", "/test/state"));
    return state.is_object() && !state["fetches"].empty();
  }, 60s)) << state.dump();
  EXPECT_EQ(state["uri"], media_url);
  EXPECT_EQ(state["state"], "PLAYING");
  const Json fetch = state["fetches"][0];
  EXPECT_EQ(fetch["status"], 200) << fetch.dump();
  EXPECT_EQ(fetch["content_type"], "video/mp4") << fetch.dump();
  EXPECT_EQ(tt::read_file(fetch.value("saved", "")), tt::read_file(clip));

  // The status stream shows the cast, then its end once the renderer stops on its own.
  tt::StreamReader events(kPort, "/api/cast/status");
  std::size_t parsed = 0;
  auto casting = frame_where(events, parsed, [](const Json& f) {
    return f.value("status", "") == "casting" && f.contains("live") && f["live"].value("status", "") == "playing";
  });
  ASSERT_TRUE(casting) << events.data;
  EXPECT_EQ((*casting)["current_media"]["media_url"], media_url);
  EXPECT_EQ((*casting)["active_device"]["host"], NamespacePair::kPeerAddress);
  ASSERT_EQ(renderer("POST", "/test/stop").status, 200);
  auto idle = frame_where(events, parsed, [](const Json& f) { return f.value("status", "") == "idle"; });
  ASSERT_TRUE(idle) << events.data;
  EXPECT_TRUE((*idle)["current_media"].is_null());
  EXPECT_FALSE(idle->contains("live"));

  // The renderer's next request for the same URL finds nothing.
  at_host.reset();
  NamespacePair::Entered at_peer(pair.peer());
  const ProgramReply after = tt::http_at(NamespacePair::kHostAddress, kPort, "GET", media_path);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, R"({"detail":"Media not found"})");
}

}  // namespace
}  // namespace tessara::app::cast_lan
