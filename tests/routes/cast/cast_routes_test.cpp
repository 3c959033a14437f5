// The /api/cast routes and the cast-media route on the real listener, with a scripted cast add-on
// and SVP add-on on loopback, fake ffprobe and ffmpeg first on PATH, over real watched folders.
#include "routes/cast/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "addons/addon_manager.h"
#include "core/settings.h"
#include "routes/directories/directory_server.h"
#include "services/streaming/cast_media_registry.h"
#include "services/streaming/transcode_service.h"
#include "support/fake_http_server.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"
#include "support/transcode_fakes.h"

namespace tessara::routes::cast {
namespace {

namespace fs = std::filesystem;
using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;
using K = addons::AddonRunState::Kind;

// A scripted add-on: answers by "METHOD /path", recording every request.
class ScriptedAddon {
 public:
  ScriptedAddon() : server_([this](const FakeRequest& r) { return answer(r); }) {}
  // Replaces the whole answer for the key. The lock is needed because the test changes the script
  // while the fake server may be answering a request.
  void on(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    script_[key] = FakeResponse{status, std::move(body)};
  }
  // Answers `key` only after `wait`, as a busy add-on would.
  void slow(const std::string& key, std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    waits_[key] = wait;
  }
  // The key must equal the method and the full target, so a request with a query string is not
  // found by its path alone.
  std::vector<FakeRequest> requests(const std::string& key) const {
    std::vector<FakeRequest> out;
    for (auto& r : server_.requests())
      if (r.method + " " + r.target == key) out.push_back(r);
    return out;
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  FakeResponse answer(const FakeRequest& r) {
    std::chrono::milliseconds wait{0};
    {
      // The delay is looked up under the lock but slept out without it; otherwise one slow answer
      // would hold up every other request and any call to on(). The script is read after the
      // sleep, so an answer changed during the wait is the one sent.
      std::lock_guard lock(mu_);
      if (auto w = waits_.find(r.method + " " + r.target); w != waits_.end()) wait = w->second;
    }
    std::this_thread::sleep_for(wait);
    std::lock_guard lock(mu_);
    auto it = script_.find(r.method + " " + r.target);
    // Anything not scripted gets a 404 with a JSON body, so a forgotten on() shows up as a refusal
    // and not as a hang.
    if (it == script_.end()) return {404, R"({"detail":"Not Found"})"};
    return it->second;
  }
  mutable std::mutex mu_;
  std::map<std::string, FakeResponse> script_;
  std::map<std::string, std::chrono::milliseconds> waits_;
  // Declared last so that it is destroyed first, while the mutex and maps its handler uses still
  // exist.
  FakeHttpServer server_;
};

ExtraRoutes cast_routes(CastRouteOptions options) {
  // The options are captured by value because the registration function outlives this call.
  ExtraRoutes extra{"/api/cast", [options](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                      register_cast_routes(g, std::move(s), options);
                    }};
  extra.more.push_back({"/api/cast-media", [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                          register_cast_media_routes(g, std::move(s));
                        }});
  return extra;
}

// Status frames come every 50 ms to keep the tests short. The LAN address is fixed to loopback so
// that media URLs can be fetched from the test itself and match the origin that local_path strips.
CastRouteOptions fast_options() {
  CastRouteOptions o;
  o.status_interval = std::chrono::milliseconds(50);
  o.lan_ip = [] { return std::optional<std::string>("127.0.0.1"); };
  return o;
}

// The routes over a library with one watched folder, the add-ons on loopback ports of their own.
class CastServer : public DirectoryServer {
 public:
  explicit CastServer(CastRouteOptions options = fast_options()) : DirectoryServer(cast_routes(options)) {
    // The port is known only once the base class is listening, and the media URLs handed to
    // devices are built with it.
    state().port = port();
    state().addon_manager = std::make_shared<addons::AddonManager>(primary().root);
    // The port numbers are copied, so the callback holds no reference to the two add-ons, which
    // are destroyed before the base server is.
    const std::uint16_t cast_port = cast.port(), svp_port = svp.port();
    state().addon_manager->sidecar_config().port =
        [cast_port, svp_port](const addons::AddonDescriptor& d) -> std::optional<std::uint16_t> {
      if (d.id == "cast") return cast_port;
      if (d.id == "svp") return svp_port;
      return std::nullopt;
    };
    // Only files under this folder may be played; the refusal test relies on everything else lying
    // outside.
    watched = make_folder("watched");
    add(watched);
  }
  void mark(const std::string& id, K kind) {
    state().addon_manager->update_entry(id, [kind](addons::AddonRunEntry& e) { e.state = addons::AddonRunState::of(kind); });
  }
  fs::path media(const std::string& name, std::size_t bytes = 1000) {
    std::string data(bytes, '\0');
    // The content cycles through a to z, so byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a'
    // again. A partial reply can thus be compared with the matching slice of the file.
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>('a' + i % 26);
    tessara::testing::write_file(watched / name, data);
    return watched / name;
  }
  Reply play(const std::string& device, const fs::path& file, std::int64_t image_id = 7) {
    return post("/api/cast/play",
                Json{{"device_id", device}, {"file_path", file.string()}, {"image_id", image_id}}.dump());
  }
  // Runs `change` on the session under its write lock, as the routes do.
  void with_session(const std::function<void(services::CastState&)>& change) {
    boost::asio::io_context io;
    auto session = state().cast_session;
    // The closure is a named local on purpose: the coroutine uses its captures after suspending,
    // so it has to live until io.run() returns. That call blocks until the job is finished, which
    // also keeps the reference to `change` valid.
    auto job = [session, &change]() -> boost::asio::awaitable<void> {
      auto guard = co_await session->lock().lock();
      change(session->state());
    };
    boost::asio::co_spawn(io, job(), boost::asio::detached);
    io.run();
  }
  // Hands out a copy taken under the lock, so a test can inspect it while status streams go on
  // changing the real session.
  services::CastState session() {
    services::CastState copy;
    with_session([&](services::CastState& s) { copy = s; });
    return copy;
  }
  std::size_t registered() { return state().cast_session->media_registry().size(); }
  // The path part of a media URL of this server.
  std::string local_path(const std::string& url) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port());
    EXPECT_EQ(url.rfind(origin, 0), 0u) << url;
    return url.substr(origin.size());
  }

  ScriptedAddon cast;
  ScriptedAddon svp;
  fs::path watched;
};

// A status stream read as it comes, on its own connection.
class StatusReader {
 public:
  // A plain socket is used because the stream has no end to wait for, and because the tests want
  // to see the raw bytes between frames.
  explicit StatusReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    const std::string req = "GET /api/cast/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StatusReader() { ::close(fd_); }
  StatusReader(const StatusReader&) = delete;
  StatusReader& operator=(const StatusReader&) = delete;

  // The next frame's data text (waits, bounded); empty when none came.
  std::string next() {
    // Polling in steps of at most 500 ms lets the 60-second limit be checked even when the server
    // stays silent.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (auto at = buffer_.find("data: "); at != std::string::npos) {
        if (auto nl = buffer_.find("\n\n", at); nl != std::string::npos) {
          // The marker "data: " is 6 characters long. For "data: {}\n\n" at is 0 and nl is 8, so
          // the frame is the 2 characters from offset 6, and erasing up to nl + 2 removes all 10.
          std::string frame = buffer_.substr(at + 6, nl - at - 6);
          // Whatever came before the frame is kept, not thrown away: the response head, chunk
          // sizes and keep-alive lines are what the tests later search for in head().
          head_ += buffer_.substr(0, at);
          buffer_.erase(0, nl + 2);
          return frame;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // A closed connection or a read error ends the wait; an unfinished frame in the buffer is
      // not returned.
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return {};
  }
  // Frames until one satisfies `pred` (bounded); that frame, or null.
  Json until(const std::function<bool(const Json&)>& pred) {
    // At the 50 ms interval of fast_options, 400 frames are about 20 seconds, so a condition that
    // never comes true ends in a failed check.
    for (int i = 0; i < 400; ++i) {
      const std::string text = next();
      if (text.empty()) break;
      Json frame = Json::parse(text);
      if (pred(frame)) return frame;
    }
    // The null value makes is_object() false, which is how callers notice that no frame matched.
    return nullptr;
  }
  // What came before the frames: the answer's head and chunk-size lines.
  const std::string& head() const { return head_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::string head_;
};

// The session of a running cast whose media is a registered file.
void start_direct_cast(CastServer& s, const fs::path& file) {
  // Leaves exactly one file registered and the session casting. The ASSERT below only returns from
  // this helper, so a failed play is recorded but the calling test carries on.
  s.cast.on("POST /play", 200, R"({"success":true,"device_name":"Den TV","device_type":"dlna","device_host":"10.1.2.3"})");
  ASSERT_EQ(s.play("dlna-uuid:1", file).status, 200u);
}

TEST(CastRoutes, WithTheAddonStoppedOnlyTheDeviceListAndStopAnswer) {
  CastServer s;
  const fs::path file = s.media("clip.mp4");
  s.mark("cast", K::Running);
  start_direct_cast(s, file);
  ASSERT_EQ(s.registered(), 1u);
  // The cast was started while the add-on ran, so there is a session and a registered file left
  // for the stop request to clean up.
  s.mark("cast", K::Stopped);

  Reply r = s.get("/api/cast/devices");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"devices":[],"addon_status":"not_running"})");
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/cast/devices/refresh", ""},
           {"/api/cast/control", R"({"action":"Pause"})"},
           {"/api/cast/play", Json{{"device_id", "dlna-1"}, {"file_path", file.string()}, {"image_id", 1}}.dump()}}) {
    // "Pause" is not a valid action and would get a 400 from a running add-on. Here it gets the
    // 503, so the running check comes first.
    r = s.post(path, body);
    EXPECT_EQ(r.status, 503u) << path;
    EXPECT_EQ(r.detail(), "Cast addon is not running") << path;
  }
  r = s.post("/api/cast/stop", "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"success":true,"status":"idle"})");
  EXPECT_EQ(s.session().status, "idle");
  EXPECT_FALSE(s.session().current_media);
  EXPECT_EQ(s.registered(), 0u);
  // Stop ends the session on this side alone; nothing is sent to an add-on that is marked stopped.
  EXPECT_TRUE(s.cast.requests("POST /stop").empty());
}

TEST(CastRoutes, DeviceListsAndControlsAreRelayedAsTheAddonSentThem) {
  CastServer s;
  s.mark("cast", K::Running);
  const std::string devices = R"({"devices":[{"name":"Den","id":"dlna-1","device_type":"dlna"}],"scanned":true})";
  s.cast.on("GET /devices", 200, devices);
  // The keys are deliberately out of order: a reply that was parsed and written again with sorted
  // keys would put "a" first, so an equal body means the text was passed through.
  s.cast.on("POST /devices/refresh", 200, R"({"devices":[],"z":1,"a":2})");
  EXPECT_EQ(s.get("/api/cast/devices").body, devices);
  Reply r = s.post("/api/cast/devices/refresh", "");
  EXPECT_EQ(r.body, R"({"devices":[],"z":1,"a":2})");
  // The caller's empty body reaches the add-on as an empty JSON object.
  EXPECT_EQ(s.cast.requests("POST /devices/refresh").at(0).body, "{}");

  // Actions are matched with case, so "Pause" is unknown and gets 400. A body without any action
  // is malformed and gets 422.
  r = s.post("/api/cast/control", R"({"action":"Pause"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.detail(), "Invalid action 'Pause'. Must be one of: play, resume, pause, seek, volume");
  EXPECT_EQ(s.post("/api/cast/control", R"({"value":1})").status, 422u);

  start_direct_cast(s, s.media("clip.mp4"));
  s.cast.on("POST /control", 200, R"({"success":true,"action":"seek"})");
  r = s.post("/api/cast/control", R"({"action":"seek","value":"12"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"success":true,"action":"seek"})");
  // The value is relayed with its type unchanged, but only a number moves the session: the text
  // "12" leaves the position at 0, and the number 12 sets it to 12.
  EXPECT_EQ(Json::parse(s.cast.requests("POST /control").back().body), (Json{{"action", "seek"}, {"value", "12"}}));
  EXPECT_EQ(s.session().current_media->position, 0.0);
  s.post("/api/cast/control", R"({"action":"seek","value":12})");
  EXPECT_EQ(s.session().current_media->position, 12.0);
  // An explicit null is passed on as null and not left out.
  s.post("/api/cast/control", R"({"action":"volume","value":null})");
  EXPECT_EQ(Json::parse(s.cast.requests("POST /control").back().body), (Json{{"action", "volume"}, {"value", nullptr}}));
  // The scripted answer still says "seek", so the new status comes from the action that was
  // requested and not from the reply.
  s.post("/api/cast/control", R"({"action":"pause"})");
  EXPECT_EQ(s.session().status, "paused");

  // A refusal is relayed with 200 and changes nothing.
  s.cast.on("POST /control", 409, R"({"detail":"No active cast session"})");
  r = s.post("/api/cast/control", R"({"action":"resume"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"detail":"No active cast session"})");
  EXPECT_EQ(s.session().status, "paused");

  // An add-on that answers something that is not JSON, and one that is gone.
  s.cast.on("POST /control", 200, "<html>");
  r = s.post("/api/cast/control", R"({"action":"play"})");
  EXPECT_EQ(r.status, 500u);
  // rfind with start 0 can match only at the beginning, so this is a prefix test; the parser's own
  // message follows.
  EXPECT_EQ(r.detail().rfind("Invalid JSON from cast addon: ", 0), 0u) << r.body;
  s.mark("cast", K::Running);
  s.state().addon_manager->sidecar_config().port = [](const addons::AddonDescriptor&) -> std::optional<std::uint16_t> {
    return tessara::testing::free_loopback_port();
  };
  r = s.get("/api/cast/devices");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.detail().rfind("Failed to reach cast addon: ", 0), 0u) << r.body;
  // Neither the unreadable answer nor the unreachable add-on has altered the session.
  EXPECT_EQ(s.session().status, "paused");
}

TEST(CastRoutes, DirectPlayServesTheFileToTheDeviceUntilStopped) {
  tessara::testing::TempDir tools;
  tessara::testing::write_script(tools.path() / "ffprobe", "echo probed >> '" + (tools.path() / "runs").string() + "'\n");
  tessara::testing::PathFirst path(tools.path());
  CastServer s;
  s.mark("cast", K::Running);
  const fs::path file = s.media("Holiday Clip.MP4", 1000);
  s.cast.on("POST /play", 200, R"({"success":true,"device_name":"Den TV","device_type":"dlna","device_host":"10.1.2.3"})");

  Reply r = s.play("dlna-uuid:1", file, 7);
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json reply = r.json();
  const std::string url = reply["media_url"];
  // The pattern is a random version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b. The file's extension keeps its upper case in the URL.
  EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(s.port()) +
                                               "/api/cast-media/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                               "[0-9a-f]{12}/file/media\\.MP4")))
      << url;
  // The add-on's answer has no duration, so the reply reports 0.0.
  EXPECT_EQ(r.body, Json({{"duration", 0.0}, {"file_path", file.string()}, {"media_url", url}, {"status", "casting"},
                          {"success", true}})
                        .dump());
  const Json sent = Json::parse(s.cast.requests("POST /play").at(0).body);
  // The content type is found without regard to case, so ".MP4" gives video/mp4. The title joins
  // the image id and the file name without its extension.
  EXPECT_EQ(sent, (Json{{"device_id", "dlna-uuid:1"}, {"media_url", url}, {"content_type", "video/mp4"},
                        {"title", "BrindleHub #7 - Holiday Clip"}, {"image_id", 7}}));
  EXPECT_FALSE(fs::exists(tools.path() / "runs"));  // DLNA devices are never probed

  const services::CastState session = s.session();
  EXPECT_EQ(session.status, "casting");
  EXPECT_EQ(session.active_device->name, "Den TV");
  EXPECT_EQ(session.active_device->device_type, "dlna");
  EXPECT_EQ(session.active_device->host, "10.1.2.3");
  EXPECT_EQ(session.current_media->image_id, 7);

  // The device fetches it whatever the last segment says, in part too.
  std::string media_path = s.local_path(url);
  // The id alone picks the file; the last segment can be anything, even with a different
  // extension.
  const std::string other_name = media_path.substr(0, media_path.rfind('/') + 1) + "anything.mkv";
  r = s.get(other_name);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, tessara::testing::read_file(file));
  // The range includes both ends, so 0-99 is 100 bytes. The header is cleared afterwards because
  // it would otherwise apply to the following requests.
  s.set_header("Range", "bytes=0-99");
  r = s.get(media_path);
  s.set_header("Range", "");
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(r.body, tessara::testing::read_file(file).substr(0, 100));

  // A file gone from disk, then the end of the cast.
  fs::rename(file, s.watched / "moved.MP4");
  r = s.get(media_path);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "File not found on disk");
  // The file is put back so that the 404 after the stop can only come from the removed
  // registration.
  fs::rename(s.watched / "moved.MP4", file);
  // Stopping succeeds for the caller even when the add-on answers with an error that is not JSON:
  // the session goes idle and the file is released all the same.
  s.cast.on("POST /stop", 500, "not json");
  r = s.post("/api/cast/stop", "");
  EXPECT_EQ(r.body, R"({"success":true,"status":"idle"})");
  EXPECT_EQ(s.cast.requests("POST /stop").size(), 1u);
  r = s.get(media_path);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Media not found");
  EXPECT_EQ(s.session().status, "idle");
  EXPECT_FALSE(s.session().active_device);

  // No extension: ".mp4" in the URL, no known type; a device answer without names.
  const fs::path bare = s.media("noext");
  s.cast.on("POST /play", 200, R"({"success":true,"duration":12.5})");
  r = s.play("dlna-2", bare, 9);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(r.json()["media_url"].get<std::string>().ends_with("/file/media.mp4"));
  EXPECT_EQ(r.json()["duration"], 12.5);
  const Json second = Json::parse(s.cast.requests("POST /play").back().body);
  EXPECT_EQ(second["content_type"], "application/octet-stream");
  EXPECT_EQ(second["title"], "BrindleHub #9 - noext");
  // Missing fields are filled in: the name falls back to the device id, the type to "chromecast"
  // even for this "dlna-2" id, and the host to an empty text.
  EXPECT_EQ(s.session().active_device->name, "dlna-2");
  EXPECT_EQ(s.session().active_device->device_type, "chromecast");
  EXPECT_EQ(s.session().active_device->host, "");
  EXPECT_EQ(s.registered(), 1u);
}

TEST(CastRoutes, RefusedPlaysKeepOrEndTheCastAsTheyShould) {
  CastServer s;
  s.mark("cast", K::Running);
  const fs::path file = s.media("clip.mp4");
  start_direct_cast(s, file);
  // Kept for comparison, so that the refusals below can be shown to leave the first cast
  // untouched.
  const std::string first_url = s.session().current_media->media_url;

  // Refusals before anything is released leave the cast alone.
  tessara::testing::TempDir outside;
  tessara::testing::write_file(outside.path() / "x.mp4", "x");
  struct Case {
    fs::path file;
    unsigned status;
    const char* detail;
  };
  // Existence is checked before location: a missing file outside the watched folder gets 404, and
  // only one that exists there gets 403.
  for (const auto& c : {Case{s.watched / "absent.mp4", 404, "File not found on disk"},
                        Case{outside.path() / "absent.mp4", 404, "File not found on disk"},
                        Case{outside.path() / "x.mp4", 403, "Path is not within a watched directory"}}) {
    Reply r = s.play("dlna-1", c.file);
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.detail(), c.detail) << c.file;
  }
  EXPECT_EQ(s.post("/api/cast/play", R"({"device_id":"d","file_path":"/x","image_id":null})").status, 422u);
  EXPECT_EQ(s.session().current_media->media_url, first_url);
  EXPECT_EQ(s.registered(), 1u);

  // The add-on refuses the play: its status and text, the old cast released and the session idle.
  s.cast.on("POST /play", 404, R"({"detail":"Device not found: dlna-9"})");
  Reply r = s.play("dlna-9", file);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Device not found: dlna-9");
  // By the time the add-on refuses, the old cast has already been released, so a failed play
  // leaves nothing running and no file registered, neither the old one nor the new.
  EXPECT_EQ(s.registered(), 0u);
  EXPECT_EQ(s.session().status, "idle");
  EXPECT_FALSE(s.session().current_media);

  // A cut-off JSON answer counts as a failed play too, so the file registered for this attempt
  // must be gone afterwards.
  s.cast.on("POST /play", 200, "{");
  r = s.play("dlna-9", file);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.detail().rfind("Invalid JSON from cast addon: ", 0), 0u);
  EXPECT_EQ(s.registered(), 0u);
}

TEST(CastRoutes, ChromecastFilesThatFailTheTestAreTranscoded) {
  tessara::testing::FakeTranscoder fake(tessara::testing::segment_of(1500) + tessara::testing::kPlaylist +
                                        tessara::testing::kStay);
  // The direct-play probes see a Matroska file; the transcoder's own probes its usual answers.
  tessara::testing::write_script(
      fake.tools / "ffprobe",
      "echo \"$*\" >> '" + (fake.tools / "probes").string() + "'\n"
      "case \"$*\" in\n"
      "  *format=format_name*) echo '" + std::string(R"({"format":{"format_name":"FORMAT"},"streams":[{"codec_name":"h264","profile":"High","level":40,"pix_fmt":"yuv420p","width":1280,"height":720,"avg_frame_rate":"25/1"}]})") + "' | sed \"s/FORMAT/$(cat '" + (fake.tools / "format").string() + "')/\" ;;\n"
      "  *csv=p=0*) echo aac ;;\n"
      "  *stream=width*) echo '640,480,30/1,4.000' ;;\n"
      "  *codec_type*) echo audio ;;\n"
      "esac\n");
  // The fake ffprobe reads this file on every run, so rewriting it later changes the verdict. The
  // video details it reports stay the same, which leaves the container format as the only reason
  // for transcoding.
  tessara::testing::write_file(fake.tools / "format", "matroska,webm");
  CastServer s;
  s.state().transcode = std::make_shared<services::TranscodeService>(fake.options());
  s.mark("cast", K::Running);
  const fs::path file = s.media("film.mkv");
  s.cast.on("POST /play", 200, R"({"success":true,"device_name":"Living Room"})");

  Reply r = s.play("chromecast-abc", file);
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string url = r.json()["media_url"];
  EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(s.port()) +
                                               "/api/settings/transcode/stream/[^/]+/playlist\\.m3u8")))
      << url;
  const Json sent = Json::parse(s.cast.requests("POST /play").at(0).body);
  EXPECT_EQ(sent["content_type"], "application/x-mpegURL");
  EXPECT_EQ(sent["media_url"], url);
  const auto probes = fake.lines("probes");
  ASSERT_GE(probes.size(), 1u);
  // The first probe is the direct-play check. Its arguments are compared in full, and the file is
  // named by its canonical path.
  EXPECT_EQ(probes[0], "-v error -show_entries format=format_name:stream=codec_name,profile,level,pix_fmt,width,height,"
                       "avg_frame_rate -select_streams v:0 -of json " + fs::canonical(file).string());
  const auto calls = fake.lines("calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("5M"), std::string::npos) << calls[0];
  EXPECT_EQ(s.state().transcode->session_count(), 1u);
  // The device fetches the transcode through its own playlist route, so nothing is added to the
  // cast media registry.
  EXPECT_EQ(s.registered(), 0u);

  // A file that passes plays directly; the new play ends the transcode of the last one.
  tessara::testing::write_file(fake.tools / "format", "mov,mp4,m4a,3gp,3g2,mj2");
  // The format now passes, so the file is registered and played as it is. Starting this play has
  // to end the previous transcode, which the session count of 0 confirms.
  r = s.play("chromecast-abc", s.media("ok.mp4"));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.json()["media_url"].get<std::string>().find("/api/cast-media/"), std::string::npos);
  EXPECT_EQ(s.state().transcode->session_count(), 0u);
  EXPECT_EQ(s.registered(), 1u);
  // The ffmpeg processes may take a moment to disappear, so this is polled and not checked once.
  EXPECT_TRUE(directories::testing::eventually([&] { return fake.all_ffmpeg_gone(); }));
}


TEST(CastRoutes, StatusStreamsShowTheSessionAndEndTheCastOnce) {
  CastServer s;
  s.mark("cast", K::Running);
  s.mark("svp", K::Running);
  s.svp.on("POST /svp/stop", 200, R"({"stopped":true})");

  // Idle: frames at once and then on every tick, without asking the add-on.
  StatusReader idle(s.port());
  const std::string idle_frame =
      R"({"active_device":null,"addon_running":true,"current_media":null,"status":"idle"})";
  // Read twice because the first frame comes at once and the second only with a tick; both must be
  // identical while nothing is playing.
  EXPECT_EQ(idle.next(), idle_frame);
  EXPECT_EQ(idle.next(), idle_frame);
  EXPECT_NE(idle.head().find("text/event-stream"), std::string::npos) << idle.head();
  EXPECT_NE(idle.head().find("no-cache"), std::string::npos) << idle.head();
  // An idle session has nothing to ask about, so the add-on is left alone.
  EXPECT_TRUE(s.cast.requests("GET /status").empty());

  // A cast on an SVP stream (so its release shows as one stop request to the SVP add-on).
  start_direct_cast(s, s.media("clip.mp4"));
  // The stream id is set directly on the session, which spares the test a real SVP play. JSON has
  // no infinity, so the infinite duration must appear as null in the frame.
  s.with_session([](services::CastState& session) {
    session.current_media->svp_stream_id = "svp-1";
    session.current_media->duration = std::numeric_limits<double>::infinity();
  });
  s.cast.on("GET /status", 200, R"({"status":"buffering","position":5,"volume":0.5})");
  // A tick copies the session before it asks the add-on: one that began before the change above
  // can still get the live answer.
  Json frame = idle.until([](const Json& f) {
    return f.contains("live") && f["current_media"].is_object() && f["current_media"]["svp_stream_id"] == "svp-1";
  });
  ASSERT_TRUE(frame.is_object());
  EXPECT_EQ(frame["status"], "casting");
  EXPECT_EQ(frame["current_media"]["duration"], nullptr);
  EXPECT_EQ(frame["current_media"]["svp_stream_id"], "svp-1");
  EXPECT_EQ(frame["current_media"]["transcode_stream_id"], nullptr);
  EXPECT_EQ(frame["active_device"], (Json{{"device_type", "dlna"}, {"host", "10.1.2.3"}, {"id", "dlna-uuid:1"}, {"name", "Den TV"}}));
  // The position in the add-on's answer is taken over into the session, so the test reads on until
  // a frame shows it.
  frame = idle.until([](const Json& f) { return f["current_media"].is_object() && f["current_media"]["position"] == 5.0; });
  ASSERT_TRUE(frame.is_object());
  EXPECT_EQ(frame["status"], "casting");  // "buffering" changes nothing
  EXPECT_EQ(s.session().status, "casting");

  // The add-on gone: the frame says so and the cast goes on.
  s.cast.on("GET /status", 200, "oops");
  // An answer that is not JSON yields an error field in place of "live", and the cast is not ended
  // by it.
  frame = idle.until([](const Json& f) { return f.contains("live_status_error"); });
  EXPECT_EQ(frame["live_status_error"], "Failed to query live status from addon");
  EXPECT_FALSE(frame.contains("live"));

  // The device stopped, seen by two streams: the cast ends and is released once.
  StatusReader second(s.port());
  // Waiting for a first frame makes sure the second stream is running before the add-on reports
  // the stop, so that both streams can see it.
  ASSERT_FALSE(second.next().empty());
  s.cast.on("GET /status", 200, R"({"status":"stopped","position":9})");
  EXPECT_TRUE(idle.until([](const Json& f) { return f["status"] == "idle"; }).is_object());
  EXPECT_TRUE(second.until([](const Json& f) { return f["status"] == "idle"; }).is_object());
  EXPECT_EQ(s.session().status, "idle");
  EXPECT_FALSE(s.session().active_device);
  EXPECT_EQ(s.registered(), 0u);
  // Two streams noticed the stop, yet the SVP add-on got one request: whichever comes second must
  // find the cast already ended.
  EXPECT_EQ(s.svp.requests("POST /svp/stop").size(), 1u);
  EXPECT_EQ(s.svp.requests("POST /svp/stop").at(0).body, "{}");

  // With the add-on stopped the frames say so.
  s.mark("cast", K::Stopped);
  frame = idle.until([](const Json& f) { return f["addon_running"] == false; });
  EXPECT_EQ(frame.dump(), R"({"active_device":null,"addon_running":false,"current_media":null,"status":"idle"})");
}

TEST(CastRoutes, AStreamWaitingForASlowAddonKeepsTheConnectionAlive) {
  CastRouteOptions options = fast_options();
  // The add-on takes 1500 ms to answer, which is 15 keep-alive intervals, so lines must be sent
  // while the first frame is still pending.
  options.keep_alive = std::chrono::milliseconds(100);
  CastServer s(options);
  s.mark("cast", K::Running);
  start_direct_cast(s, s.media("clip.mp4"));
  s.cast.on("GET /status", 200, R"({"status":"playing","position":1})");
  s.cast.slow("GET /status", std::chrono::milliseconds(1500));
  StatusReader reader(s.port());
  const Json frame = Json::parse(reader.next());
  EXPECT_EQ(frame["live"]["position"], 1);
  // A line holding just a colon is a comment in an event stream and is ignored by clients. It
  // arrives before the first frame, so the reader has put it into head().
  EXPECT_NE(reader.head().find("\n:\n\n"), std::string::npos) << reader.head();
}

TEST(CastRoutes, ChromecastPlaysTheSvpStreamWhenTheAddonGivesOne) {
  tessara::testing::TempDir tools;
  // This ffprobe records its run and then fails, so it shows whether probing took place and also
  // makes any direct play impossible.
  tessara::testing::write_script(tools.path() / "ffprobe", "echo probed >> '" + (tools.path() / "runs").string() + "'\nexit 1\n");
  tessara::testing::PathFirst path(tools.path());
  CastServer s;
  s.state().transcode = std::make_shared<services::TranscodeService>();
  s.mark("cast", K::Running);
  s.mark("svp", K::Running);
  // The stored settings are read and extended, so the other keys survive. The file is written
  // before the first play so that the play can pick it up.
  Json stored = core::read_settings_or_empty(s.primary().root);
  stored["svp"] = {{"enabled", true}, {"target_fps", "24"}, {"shader", 13}};
  tessara::testing::write_file(s.primary().root / "settings.json", stored.dump());
  s.svp.on("POST /svp/play", 200, R"({"success":true,"stream_url":"/svp/stream/abc/stream.m3u8","duration":33})");
  s.cast.on("POST /play", 200, R"({"success":true})");
  const fs::path file = s.media("film.mkv");

  Reply r = s.play("chromecast-1", file);
  ASSERT_EQ(r.status, 200u) << r.body;
  // The add-on's relative "/svp/stream/abc/stream.m3u8" is turned into a URL on this server, under
  // "/api/settings", that the device can reach.
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/api/settings/svp/stream/abc/stream.m3u8";
  EXPECT_EQ(r.json()["media_url"], url);
  EXPECT_EQ(r.json()["duration"], 33.0);
  const Json asked = Json::parse(s.svp.requests("POST /svp/play").at(0).body);
  EXPECT_EQ(asked["file_path"], fs::canonical(file).string());
  EXPECT_EQ(asked["target_resolution"], "1080p");
  EXPECT_EQ(asked["target_bitrate"], "8M");
  EXPECT_EQ(asked["shader"], 13);
  EXPECT_EQ(Json::parse(s.cast.requests("POST /play").at(0).body)["content_type"], "application/x-mpegURL");
  EXPECT_EQ(s.session().current_media->svp_stream_id, "abc");
  // With an SVP stream at hand the file is not probed at all.
  EXPECT_FALSE(fs::exists(tools.path() / "runs"));

  // No stream in the answer, or one that cannot be rewritten: the probes decide (here they fail,
  // and so does the transcode of a file the fake tools cannot read).
  struct Case {
    const char* answer;
    std::size_t stops;  // SVP stop requests the attempt adds
  };
  // The stop counts are compared as running totals. The first attempt releases stream "abc" from
  // the earlier play, making 1; the second has no old stream but stops the new one whose URL could
  // not be rewritten, making 2.
  for (const auto& c : {Case{R"({"success":true,"skipped":true})", 1}, Case{R"({"stream_url":"/svp/stream//x"})", 2}}) {
    s.svp.on("POST /svp/play", 200, c.answer);
    r = s.play("chromecast-1", file);
    EXPECT_EQ(r.status, 500u) << c.answer;
    EXPECT_EQ(r.detail().rfind("Failed to transcode for Chromecast: ", 0), 0u) << r.body;
    EXPECT_TRUE(fs::exists(tools.path() / "runs")) << c.answer;
    // The first play's SVP stream was released; a failed rewrite stops the new one too.
    EXPECT_EQ(s.svp.requests("POST /svp/stop").size(), c.stops) << c.answer;
    EXPECT_EQ(s.session().status, "idle");
  }
}

TEST(CastRoutes, SvpBodiesAndStreamUrls) {
  struct Fps {
    Json value;
    const char* resolution;
    const char* bitrate;
  };
  // Whole numbers from 0 to 30, also as text such as "24" or "+30", give 1080p at 8M. The rest
  // give 720p at 5M: 60, any fraction type even when it is 30.0, negatives, a missing value, and
  // "4294967296", which is too large for 32 bits.
  for (const auto& c : {Fps{30, "1080p", "8M"}, Fps{"24", "1080p", "8M"}, Fps{"+30", "1080p", "8M"},
                        Fps{0, "1080p", "8M"}, Fps{60, "720p", "5M"}, Fps{60.0, "720p", "5M"}, Fps{30.0, "720p", "5M"},
                        Fps{-1, "720p", "5M"}, Fps{"-1", "720p", "5M"}, Fps{"4294967296", "720p", "5M"},
                        Fps{nullptr, "720p", "5M"}}) {
    Json settings = {{"enabled", true}, {"preset", "film"}, {"custom_super", nullptr}};
    // A null in the table stands for a setting that is absent, so the key is left out and must not
    // appear in the body either.
    if (!c.value.is_null()) settings["target_fps"] = c.value;
    const Json body = svp_play_body("/m/a.mp4", settings);
    EXPECT_EQ(body["target_resolution"], c.resolution) << c.value;
    EXPECT_EQ(body["target_bitrate"], c.bitrate) << c.value;
    // Compared as text because 0 and 0.0 are equal as JSON numbers; the add-on is to be sent the
    // floating-point form.
    EXPECT_EQ(body["start_position"].dump(), "0.0");
    EXPECT_EQ(body["preset"], "film");
    EXPECT_EQ(body["custom_super"], nullptr);
    // "enabled" is dropped, while the other settings are copied into the body, a null one
    // included.
    EXPECT_FALSE(body.contains("enabled"));
    EXPECT_EQ(body.contains("target_fps"), !c.value.is_null());
  }
  std::string id;
  // Scheme, host and port of the add-on's own address are replaced by those given, and the id
  // between "/svp/stream/" and the next slash is handed back through the pointer.
  EXPECT_EQ(rewrite_svp_stream_url("http://127.0.0.1:18008/svp/stream/s1/stream.m3u8", "10.0.0.2", 8790, &id),
            "http://10.0.0.2:8790/api/settings/svp/stream/s1/stream.m3u8");
  EXPECT_EQ(id, "s1");
  // A usable URL needs a non-empty id and something after it. The id pointer may be null when the
  // caller doesn't want it.
  for (const char* bad : {"/svp/stream/", "/svp/stream/s1", "/svp/stream//stream.m3u8", "/svp/stream/s1/", "/other/s1/x"})
    EXPECT_EQ(rewrite_svp_stream_url(bad, "h", 1, nullptr), std::nullopt) << bad;

  services::CastMediaRegistry registry;
  const std::string media_id = registry.register_cast_media("/m/a.mp4");
  // A URL that ends at the id lacks the "/file/" part and is not recognised, so the entry stays;
  // the full form below removes it.
  registry.unregister_cast_media_url("http://h:1/api/cast-media/" + media_id);
  EXPECT_EQ(registry.lookup_cast_media(media_id), fs::path("/m/a.mp4"));
  registry.unregister_cast_media_url("http://h:1/api/cast-media/" + media_id + "/file/media.mp4");
  EXPECT_EQ(registry.lookup_cast_media(media_id), std::nullopt);
}

}  // namespace
}  // namespace tessara::routes::cast
