// Subtitle generation, stop and the VTT and event relays on the real listener behind the
// access-control layer, against a scripted subtitle sidecar on loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "addons/addon_manager.h"
#include "routes/settings/routes.h"
#include "routes/settings/settings_fixture.h"
#include "services/net/http_client.h"
#include "support/fake_http_server.h"
#include "support/stream_reader.h"
#include "support/test_env.h"

namespace tessara::routes::settings {
namespace {

namespace fs = std::filesystem;
using core::Json;
using directories::testing::Reply;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;
using tessara::testing::StreamReader;
using tessara::testing::unchunked;
using tessara::testing::write_file;

// An event frame ends with a blank line. The same constants are what the fake sends and what the
// client must receive, so the relay is compared byte for byte.
constexpr const char* kFirstFrame =
    "data: {\"type\": \"cue\", \"stream_id\": \"s\", \"start\": 0.0, \"end\": 2.0, \"text\": \"tone\"}\n\n";
// The line starting with a colon is a comment in the event-stream format. It must be relayed too,
// even though it carries no event.
constexpr const char* kLastFrames = ": keepalive\n\ndata: {\"type\": \"completed\", \"stream_id\": \"s\"}\n\n";

// A subtitle sidecar whose answers the test scripts; an event stream can be held after its first
// frame until the test releases it.
struct WhisperFakeSidecar {
  // Guards `hold_events` and the two scripted answers. Tests take it directly when they change an
  // answer, because the handler may read them at the same time.
  std::mutex mu;
  std::condition_variable cv;
  bool hold_events = false;
  // The `stream_id` is deliberately "theirs", so a test can see that the program answers with the
  // id it made and not with the sidecar's.
  FakeResponse generate_answer{200, R"({"stream_id":"theirs","cached":false,"completed":false,)"
                                    R"("cue_path":"/tmp/whisper_x/subtitles.vtt","cue_format":"vtt","source_type":"whisper"})"};
  FakeResponse vtt_answer{404, R"({"detail":"VTT not found"})", "Not Found"};
  // Declared last, so the fields its handler uses are ready before it starts and are destroyed
  // after it has gone.
  FakeHttpServer http{[this](const FakeRequest& r) { return answer(r); }};

  FakeResponse answer(const FakeRequest& r) {
    if (r.target == "/whisper/generate") {
      std::lock_guard lock(mu);
      return generate_answer;
    }
    if (r.target == "/whisper/stop") return FakeResponse{200, R"({"success":true,"message":"All streams stopped"})"};
    if (r.target.starts_with("/whisper/vtt/")) {
      std::lock_guard lock(mu);
      return vtt_answer;
    }
    if (r.target == "/whisper/events/known") {
      // The whole stream is prepared at once, but `hold_at` is the length of the first frame, so
      // the hold comes exactly between that frame and the keepalive. With no length sent, the end
      // of the connection marks the end of the body.
      FakeResponse res{200, std::string(kFirstFrame) + kLastFrames, "OK", "text/event-stream"};
      res.omit_length = true;
      res.hold_at = std::string(kFirstFrame).size();
      // Returns at once unless `hold_events` is set. Waiting gives up the mutex, so `release` can
      // take it, and the 120 second limit keeps a test that never releases from hanging for good.
      res.hold = [this] {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return !hold_events; });
      };
      return res;
    }
    return FakeResponse{404, R"({"detail":"Stream not found"})", "Not Found"};
  }
  // The flag changes under the mutex, so the waiter cannot miss the notification between testing
  // the flag and going to sleep.
  void release() {
    std::lock_guard lock(mu);
    hold_events = false;
    cv.notify_all();
  }
  // Copies the recorded requests whose target starts with `prefix`, in the order the server lists
  // them. "/whisper/" therefore matches every route of the sidecar.
  std::vector<FakeRequest> calls(const std::string& prefix) {
    std::vector<FakeRequest> out;
    for (auto& r : http.requests())
      if (r.target.starts_with(prefix)) out.push_back(r);
    return out;
  }
};

// The real settings server with its add-on port pointed at the fake sidecar. `server` comes first
// because both folder initialisers call it, and the constructor body needs the sidecar's port as
// well.
struct WhisperServer {
  testing::SettingsServer server;
  WhisperFakeSidecar sidecar;
  fs::path watched = server.make_folder("videos");
  fs::path outside = server.make_folder("elsewhere");

  WhisperServer() {
    auto& st = server.state();
    st.addon_manager = std::make_shared<addons::AddonManager>(server.temp() / "addons-root");
    st.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
    const auto port = sidecar.http.port();
    st.addon_manager->sidecar_config().port = [port](const addons::AddonDescriptor&) -> std::optional<std::uint16_t> {
      return port;
    };
    set_running(true);
    write_file(watched / "clip.mp4", "x");
    write_file(outside / "clip.mp4", "x");
    server.exec(server.primary(), "INSERT INTO watch_directories (path, enabled) VALUES ('" + watched.string() + "', 1)");
  }
  // Changes only the recorded state; the fake keeps listening. A 503 after `set_running(false)`
  // thus comes from the state check and not from a failed connection.
  void set_running(bool running) {
    server.state().addon_manager->update_entry("whisper-subtitles", [running](addons::AddonRunEntry& e) {
      e.state = addons::AddonRunState::of(running ? addons::AddonRunState::Kind::Running
                                                  : addons::AddonRunState::Kind::Installed);
    });
  }
  Reply generate(const Json& body) { return server.post("/api/settings/whisper/generate", body.dump()); }
};

TEST(WhisperGenerateRoute, SendsTheCanonicalPathTheStoredSectionAndOnlyTheGivenFields) {
  WhisperServer s;
  // The stored section has only `model_size`, so the other `config` values checked below have to
  // come from the defaults.
  write_file(s.server.primary().root / "settings.json", Json{{"whisper", {{"model_size", "small"}}}}.dump());
  // The folder must exist for "sub/.." to resolve on disk. The request then names the clip by a
  // detour that the canonical path no longer shows.
  fs::create_directories(s.watched / "sub");
  Reply first = s.generate(Json{{"file_path", (s.watched / "sub" / ".." / "clip.mp4").string()}, {"size", 3}});
  ASSERT_EQ(first.status, 200u) << first.body;
  const Json answer = first.json();
  const std::string id = answer["stream_id"];
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Comparing the whole object shows that the sidecar's fields are carried over, that `stream_id`
  // is replaced, and that nothing is added but the two URLs built from the new id.
  EXPECT_EQ(answer, (Json{{"stream_id", id},
                          {"cached", false},
                          {"completed", false},
                          {"cue_path", "/tmp/whisper_x/subtitles.vtt"},
                          {"cue_format", "vtt"},
                          {"source_type", "whisper"},
                          {"vtt_url", "/api/settings/whisper/vtt/" + id + "/subtitles.vtt"},
                          {"events_url", "/api/settings/whisper/events/" + id}}));

  ASSERT_EQ(s.sidecar.calls("/whisper/generate").size(), 1u);
  const Json sent = Json::parse(s.sidecar.calls("/whisper/generate")[0].body);
  EXPECT_EQ(sent["file_path"], (fs::canonical(s.watched) / "clip.mp4").string());
  EXPECT_EQ(sent["stream_id"], id);
  EXPECT_EQ(sent["config"]["model_size"], "small");
  EXPECT_EQ(sent["config"]["language"], "ja");  // the defaults fill the section
  EXPECT_EQ(sent["config"]["cache_subtitles"], true);
  // Optional fields the client left out must be missing altogether, not sent as null. `size` was
  // given, but it is not a field of this request and is dropped.
  for (const char* key : {"language", "task", "image_id", "start_position", "size"}) EXPECT_FALSE(sent.contains(key)) << key;

  Reply second = s.generate(Json{{"file_path", (s.watched / "clip.mp4").string()},
                                 {"image_id", 7},
                                 {"language", "de"},
                                 {"task", "transcribe"},
                                 {"start_position", 12.5}});
  ASSERT_EQ(second.status, 200u) << second.body;
  // The same file gets a new id on each request, so two generations never share their VTT and
  // event URLs.
  EXPECT_NE(second.json()["stream_id"], id);
  const Json sent2 = Json::parse(s.sidecar.calls("/whisper/generate")[1].body);
  EXPECT_EQ(sent2["image_id"], 7);
  EXPECT_EQ(sent2["language"], "de");
  EXPECT_EQ(sent2["task"], "transcribe");
  EXPECT_EQ(sent2["start_position"], 12.5);

  // A request of the wrong shape is refused before anything else.
  EXPECT_EQ(s.generate(Json{{"language", "de"}}).status, 422u);
  // A `file_path` of the wrong type is treated like a missing one.
  EXPECT_EQ(s.generate(Json{{"file_path", 5}}).status, 422u);
}

TEST(WhisperGenerateRoute, RefusalsAndSidecarErrors) {
  WhisperServer s;
  const std::string clip = (s.watched / "clip.mp4").string();
  struct Case {
    std::string file;
    unsigned status;
    const char* detail;
  };
  // The missing file lies inside the watched folder and the forbidden one does exist, so each row
  // can fail for one reason only.
  const Case refused[] = {
      {(s.watched / "missing.mp4").string(), 404, "Video file not found"},
      {(s.outside / "clip.mp4").string(), 403, "Path is not within a watched directory"},
  };
  for (const auto& c : refused) {
    Reply r = s.generate(Json{{"file_path", c.file}});
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.detail(), c.detail) << c.file;
  }
  EXPECT_TRUE(s.sidecar.calls("/whisper/generate").empty());

  // The sidecar's error status is not carried: its detail comes back as 500.
  struct Answer {
    FakeResponse sidecar;
    const char* detail;
  };
  // The three sidecar statuses differ, yet each must come back as 500. In the last row `detail` is
  // a list and not a string, so the fixed fallback text takes its place.
  const Answer answers[] = {
      {FakeResponse{500, R"({"detail":"No audio stream found in video"})", "Internal Server Error"},
       "No audio stream found in video"},
      {FakeResponse{422, R"({"detail":"Invalid language code"})", "Unprocessable Entity"}, "Invalid language code"},
      {FakeResponse{404, R"({"detail":["a"]})", "Not Found"}, "Unknown whisper addon error"},
  };
  for (const auto& a : answers) {
    {
      // The inner block drops the lock before the request is made. The sidecar's handler takes the
      // same mutex, so holding it across `generate` would leave the call waiting for an answer
      // that cannot come.
      std::lock_guard lock(s.sidecar.mu);
      s.sidecar.generate_answer = a.sidecar;
    }
    Reply r = s.generate(Json{{"file_path", clip}});
    EXPECT_EQ(r.status, 500u) << a.detail;
    EXPECT_EQ(r.detail(), a.detail);
  }
  {
    std::lock_guard lock(s.sidecar.mu);
    s.sidecar.generate_answer = FakeResponse{200, "not json"};
  }
  Reply invalid = s.generate(Json{{"file_path", clip}});
  EXPECT_EQ(invalid.status, 500u);
  // Only the prefix is compared; what follows it is not pinned.
  EXPECT_TRUE(invalid.detail().starts_with("Invalid response from whisper addon: ")) << invalid.detail();

  // With the add-on stopped every route answers 503, before the file is looked at.
  s.set_running(false);
  const char* kNotRunning = "Whisper addon is not running. Install and start it first.";
  // With the add-on running, a file that does not exist gives 404, so a 503 here shows that the
  // state is checked first.
  Reply missing = s.generate(Json{{"file_path", "/nowhere/missing.mp4"}});
  EXPECT_EQ(missing.status, 503u);
  EXPECT_EQ(missing.detail(), kNotRunning);
  for (const auto& target : {std::string("/api/settings/whisper/vtt/a/subtitles.vtt"),
                             std::string("/api/settings/whisper/events/a")}) {
    Reply r = s.server.get(target);
    EXPECT_EQ(r.status, 503u) << target;
    EXPECT_EQ(r.detail(), kNotRunning) << target;
  }
  EXPECT_EQ(s.server.post("/api/settings/whisper/stop", "", std::nullopt).detail(), kNotRunning);
}

TEST(WhisperRelays, VttAndStopPassTheSidecarsAnswers) {
  WhisperServer s;
  Reply unknown = s.server.get("/api/settings/whisper/vtt/nobody/subtitles.vtt");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"detail":"VTT not found"})");
  // The route sets its headers itself, whatever the sidecar answers: even this JSON error body
  // goes out as `text/vtt`.
  EXPECT_EQ(unknown.header("content-type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(unknown.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(unknown.header("access-control-allow-origin"), "*");

  const std::string vtt = "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\ntone 440 Hz\n\n";
  {
    std::lock_guard lock(s.sidecar.mu);
    s.sidecar.vtt_answer = FakeResponse{200, vtt, "OK", "text/vtt"};
  }
  // An id with reserved characters reaches the sidecar as one encoded segment.
  Reply known = s.server.get("/api/settings/whisper/vtt/a%20b%2F..%3F/subtitles.vtt");
  EXPECT_EQ(known.status, 200u);
  EXPECT_EQ(known.body, vtt);
  // The slash and the question mark have to stay encoded; decoded, one would split the id into two
  // segments and the other would start a query.
  EXPECT_EQ(s.sidecar.calls("/whisper/vtt/").back().target, "/whisper/vtt/a%20b%2F..%3F/subtitles.vtt");
  // An id that is nothing but ".." has its dots encoded as well, or the path could be read as a
  // step up. The dots inside the longer id above went through as they were.
  s.server.get("/api/settings/whisper/vtt/%2E%2E/subtitles.vtt");
  EXPECT_EQ(s.sidecar.calls("/whisper/vtt/").back().target, "/whisper/vtt/%2E%2E/subtitles.vtt");

  Reply stop = s.server.post("/api/settings/whisper/stop", R"({"ignored":1})");
  EXPECT_EQ(stop.status, 200u);
  EXPECT_EQ(stop.json(), (Json{{"success", true}, {"message", "All streams stopped"}}));
  // The client's body is not passed on: the sidecar gets an empty object.
  EXPECT_EQ(s.sidecar.calls("/whisper/stop").back().body, "{}");
}

// The VTT goes on as it arrives, so a sidecar failing midway can no longer turn into an error
// status: the client gets the announced length and the connection ends short of it.
TEST(WhisperRelays, VttCutMidwayEndsShortOfItsLength) {
  WhisperServer s;
  const std::string vtt = "WEBVTT\n\n" + std::string(200000, 'x');
  {
    std::lock_guard lock(s.sidecar.mu);
    s.sidecar.vtt_answer = FakeResponse{200, vtt, "OK", "text/vtt"};
    // The body is 8 + 200000 = 200008 bytes, but the head announces 201008, so the connection
    // closes 1000 bytes early.
    s.sidecar.vtt_answer.declared_length = vtt.size() + 1000;
  }
  tessara::testing::StreamReader reader(s.server.port(), "/api/settings/whisper/vtt/s/subtitles.vtt");
  // The text searched for never occurs, so the reader collects everything up to the close and
  // returns false.
  EXPECT_FALSE(reader.read_until("never sent"));  // until the connection ends
  const std::size_t end = reader.data.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << reader.data.substr(0, 200);
  std::string head = reader.data.substr(0, end);
  // Header names may come in any case, so the head is lowered before it is searched. The cast to
  // `unsigned char` is needed because `tolower` is undefined for negative values other than EOF.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(head.find("http/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("content-length: " + std::to_string(vtt.size() + 1000)), std::string::npos) << head;
  // Everything the sidecar did send must arrive, here 200008 bytes. The 4 skips the blank line
  // that ends the head.
  EXPECT_EQ(reader.data.substr(end + 4), vtt);
}

// A sidecar that fails before the first byte of its file still gets an error answer; one that
// fails after it cuts the relayed file, in a way no client can take for a whole file.
TEST(WhisperRelays, VttFailureBeforeTheFirstByteAnswers500) {
  WhisperServer s;
  {
    std::lock_guard lock(s.sidecar.mu);
    s.sidecar.vtt_answer = FakeResponse{200, "", "OK", "text/vtt"};
    // A good status with 100 bytes announced and none sent: the transfer fails before the relay
    // has anything to pass on, so it can still choose its own status.
    s.sidecar.vtt_answer.declared_length = 100;
  }
  Reply r = s.server.get("/api/settings/whisper/vtt/s/subtitles.vtt");
  EXPECT_EQ(r.status, 500u) << r.body;
  // The end of the message is libcurl's own text, and its 100 is the length declared above.
  EXPECT_EQ(r.detail(), "Failed to read VTT response from whisper addon: transfer closed with 100 bytes remaining to read");
}

// The sidecar's chunked answer breaks off after its first chunk.
FakeResponse vtt_cut_after_first_chunk() {
  // The size line is hexadecimal: "WEBVTT" and its newline are 7 bytes. A complete chunked body
  // would end with a chunk of size 0, which is left out here.
  FakeResponse res{200, "7\r\nWEBVTT\n\r\n", "OK", "text/vtt"};
  // Without this the answer could carry a length beside the chunked encoding, and the two would
  // contradict each other.
  res.omit_length = true;
  res.extra_headers = "Transfer-Encoding: chunked\r\n";
  return res;
}

TEST(WhisperRelays, VttCutAfterItsFirstByteEndsWithoutTheLastChunk) {
  WhisperServer s;
  {
    std::lock_guard lock(s.sidecar.mu);
    s.sidecar.vtt_answer = vtt_cut_after_first_chunk();
  }
  StreamReader reader(s.server.port(), "/api/settings/whisper/vtt/s/subtitles.vtt");
  EXPECT_FALSE(reader.read_until("never sent"));  // until the connection ends
  const std::size_t end = reader.data.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << reader.data.substr(0, 200);
  std::string head = reader.data.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(head.find("http/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
  // The first chunk arrives whole and the closing zero-size chunk does not. That absence is how an
  // HTTP/1.1 client knows the file is incomplete.
  EXPECT_EQ(reader.data.substr(end + 4), "7\r\nWEBVTT\n\r\n") << "no last chunk";
}

// Write callback for libcurl, which may deliver the body in several pieces, so each is appended.
// It must return the full byte count: any other value makes libcurl abort with a write error,
// which would hide the error the test looks for.
std::size_t whisper_collect(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

TEST(WhisperRelays, VttCutAfterItsFirstByteResetsTheHttp2Stream) {
  WhisperServer s;
  {
    std::lock_guard lock(s.sidecar.mu);
    s.sidecar.vtt_answer = vtt_cut_after_first_chunk();
  }
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(s.server.port()) + "/api/settings/whisper/vtt/s/subtitles.vtt";
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Speaks HTTP/2 from the first byte, with no upgrade from HTTP/1.1, since the URL is plain http.
  // The cast is there because `curl_easy_setopt` is variadic and reads a `long` for this option.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  // The asterisk turns proxies off for every host, so a proxy set in the environment cannot get
  // between the client and the loopback listener.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, whisper_collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
  const CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no response head arrived, which is one of the two outcomes allowed below.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // The reset may overtake the head and the first bytes still queued for the stream: the client
  // sees at most what had arrived, and always a failed transfer.
  EXPECT_TRUE(status == 200 || status == 0) << status;
  // HTTP/2 has no closing chunk to leave out, so the cut has to show as a stream error. A mere
  // timeout would give another code and fail here.
  EXPECT_EQ(rc, CURLE_HTTP2_STREAM) << curl_easy_strerror(rc);
  // The received body must be a prefix of the one chunk: an empty body passes, and so does the
  // whole line, but anything longer or different does not.
  EXPECT_TRUE(std::string_view("WEBVTT\n").starts_with(body)) << body;
}

TEST(WhisperRelays, EventsPassFrameByFrameAndUnknownStreamsFail) {
  WhisperServer s;
  Reply unknown = s.server.get("/api/settings/whisper/events/nobody");
  EXPECT_EQ(unknown.status, 500u);
  // A sidecar status other than success becomes a 500, with the original status and body kept in
  // the detail.
  EXPECT_EQ(unknown.detail(), R"(Whisper addon SSE endpoint returned 404: {"detail":"Stream not found"})");

  {
    std::lock_guard lock(s.sidecar.mu);
    // Set before the stream is opened; otherwise the fake would send all the frames at once and
    // the test could not see whether they are buffered.
    s.sidecar.hold_events = true;
  }
  StreamReader reader(s.server.port(), "/api/settings/whisper/events/known");
  // The first frame arrives while the sidecar still holds the rest: nothing is buffered.
  const bool first = reader.read_until(kFirstFrame);
  // The result is kept and the sidecar released before the assertion. A failing `ASSERT_TRUE`
  // leaves the test at once, and the held handler would then wait out its 120 seconds.
  s.sidecar.release();
  ASSERT_TRUE(first) << reader.data;
  // The zero-size chunk marks a regular end of the stream, in contrast to the cut VTT files above.
  ASSERT_TRUE(reader.read_until("\r\n0\r\n\r\n")) << reader.data;
  // The chunk framing is removed first, so only the bytes of the frames count and not how the
  // relay divided them after the first one.
  EXPECT_EQ(unchunked(reader.data), std::string(kFirstFrame) + kLastFrames);
  std::string head = reader.data.substr(0, reader.data.find("\r\n\r\n"));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(head.find("http/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-cache, no-store, must-revalidate"), std::string::npos) << head;
  const auto calls = s.sidecar.calls("/whisper/events/known");
  ASSERT_EQ(calls.size(), 1u);
  // The relay has to ask the sidecar for an event stream in its own request headers.
  EXPECT_NE(calls[0].headers.find("text/event-stream"), std::string::npos) << calls[0].headers;
}

TEST(WhisperRelays, OtherMachinesNeedAWriteCredentialToStartOrStop) {
  WhisperServer s;
  // The two accounts differ only in name and in the last argument, the right to write, so the
  // different answers below come from that right.
  const std::string read_only = s.server.account_token("lan_r", "local_network", false);
  const std::string writer = s.server.account_token("lan_w", "local_network", true);
  s.server.set_caller("192.168.1.20");
  const std::string clip = Json{{"file_path", (s.watched / "clip.mp4").string()}}.dump();
  for (const char* path : {"/api/settings/whisper/generate", "/api/settings/whisper/stop"}) {
    // An empty value stands for no credential and gives 401. The read-only token is recognised but
    // not sufficient, which gives 403.
    s.server.set_header("Authorization", "");
    EXPECT_EQ(s.server.post(path, clip).status, 401u) << path;
    s.server.set_header("Authorization", "Bearer " + read_only);
    EXPECT_EQ(s.server.post(path, clip).status, 403u) << path;
  }
  // Checked before the writer's request, the first one that may reach the sidecar.
  EXPECT_TRUE(s.sidecar.calls("/whisper/").empty());
  s.server.set_header("Authorization", "Bearer " + writer);
  EXPECT_EQ(s.server.post("/api/settings/whisper/generate", clip).status, 200u);
  // The folder stays watched but is hidden from the local network. Even the writer is now refused,
  // with the same message as for an unwatched folder, and the call count below stays at 1.
  s.server.exec(s.server.primary(), "UPDATE watch_directories SET lan_visible = 0");
  Reply hidden = s.server.post("/api/settings/whisper/generate", clip);
  EXPECT_EQ(hidden.status, 403u);
  EXPECT_EQ(hidden.detail(), "Path is not within a watched directory");
  EXPECT_EQ(s.sidecar.calls("/whisper/generate").size(), 1u);

  // The subtitle file and the events are reads anyone on the network may make.
  s.server.set_header("Authorization", "");
  EXPECT_EQ(s.server.get("/api/settings/whisper/vtt/nobody/subtitles.vtt").status, 404u);  // the sidecar's answer
  Reply events = s.server.get("/api/settings/whisper/events/nobody");
  // The 500 wraps the sidecar's 404, so the request did pass the access-control layer without a
  // credential.
  EXPECT_EQ(events.status, 500u);
  EXPECT_TRUE(events.detail().starts_with("Whisper addon SSE endpoint returned 404")) << events.detail();
}

}  // namespace
}  // namespace tessara::routes::settings
