// The transcoding routes on the real listener: play, stop and the stream files with fake tools
// first on PATH, and a real ffmpeg run over short clips made here, read back over loopback.
#include "routes/transcode/routes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/text.h"
#include "platform/process.h"
#include "routes/directories/directory_server.h"
#include "services/streaming/transcode_service.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"
#include "support/transcode_fakes.h"

namespace tessara::routes::transcode {
namespace {

namespace fs = std::filesystem;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::FakeTranscoder;
using tessara::testing::kPlaylist;
using tessara::testing::kStay;
using tessara::testing::segment_of;
using tessara::testing::write_file;

// Registers the routes under the prefix that all the paths in these tests begin with.
ExtraRoutes transcode_routes() {
  return {"/api/settings", [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
            register_transcode_routes(g, std::move(s));
          }};
}

// The path goes through the JSON writer, which quotes and escapes it. The extra text is pasted in
// raw and must begin with a comma, which lets a test send a null or a value of the wrong kind.
std::string play_body(const fs::path& file, const std::string& extra = "") {
  return "{\"file_path\":" + core::Json(file.string()).dump() + extra + "}";
}

namespace http = boost::beast::http;

// One GET with the whole answer, headers included.
http::response<http::string_body> get_full(std::uint16_t port, const std::string& target) {
  // Opens a new connection for the one request and blocks until the whole answer has been read.
  // The 11 is how Beast writes HTTP/1.1. A connection or read error throws and so fails the test.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res;
}

// Puts the name into the path unescaped, so a test can pass percent-encoded characters through to
// the server.
std::string stream_path(const std::string& id, const std::string& name) {
  return "/api/settings/transcode/stream/" + id + "/" + name;
}

// A server whose transcoder writes into the fake's temporary root with no GPU.
struct TranscodeServer {
  // The order of these members matters: the folder is made by the server and the clip's path is
  // built from the folder.
  DirectoryServer server{transcode_routes()};
  fs::path watched = server.make_folder("videos");
  fs::path clip = watched / "clip.mkv";

  explicit TranscodeServer(const services::TranscodeServiceOptions& options) {
    // Swaps in a transcode service with the test's options before any request is sent, so plays
    // use its temporary root.
    server.state().transcode = std::make_shared<services::TranscodeService>(options);
    // The content need not be a video, since the fake tools answer without decoding it. The row
    // below is what allows files in this folder to be played.
    write_file(clip, "not really a video");
    server.exec(server.primary(), "INSERT INTO watch_directories (path, enabled) VALUES ('" + watched.string() + "', 1)");
  }
  Reply play(const std::string& body) { return server.post("/api/settings/transcode/play", body); }
};

// The life of a stream: it starts, serves its files, is replaced by a second play, and is gone
// after a stop, with its folder and process.
TEST(TranscodeRoutes, PlayServesTheStreamUntilStopped) {
  // The script writes a segment, the playlist and an extra file, and then stays running like a
  // transcode in progress. The second argument is the answer to the probe, from which the 1280 by
  // 720 size and the 8.5 seconds in the reply come.
  FakeTranscoder fake(segment_of(1500) + kPlaylist + "printf 'init' > \"$out/init.MP4\"\n" + kStay,
                      "1280,720,25/1,8.500");
  TranscodeServer t(fake.options());
  Reply r = t.play(play_body(t.clip, ",\"start_position\":3.5"));
  ASSERT_EQ(r.status, 200u) << r.body;
  core::Json j = r.json();
  const std::string id = j["stream_id"];
  // Compares the whole body, so a missing, added or renamed field fails here. The keys come in
  // alphabetical order.
  EXPECT_EQ(r.body, "{\"duration\":8.5,\"message\":\"Transcoding started\",\"source_resolution\":{\"height\":720,"
                    "\"width\":1280},\"start_position\":3.5,\"stream_id\":\"" + id +
                        "\",\"stream_url\":\"/api/settings/transcode/stream/" + id +
                        "/playlist.m3u8\",\"success\":true}");
  // The transcoder got the canonical path.
  EXPECT_NE(fake.lines("calls").at(0).find(" -i " + fs::canonical(t.clip).string() + " "), std::string::npos);

  // A name that was never written, an unknown ending and a step to the parent folder get the same
  // 404, so the answer does not tell them apart. The encoded name decodes to
  // "../hls/playlist.m3u8".
  struct Case {
    std::string name;
    unsigned status;
    std::string content_type_or_detail;
  } cases[] = {
      {"playlist.m3u8", 200, "application/vnd.apple.mpegurl"},
      {"segment_0.ts", 200, "video/mp2t"},
      {"init.MP4", 200, "application/octet-stream"},  // the ending is compared case-sensitively
      {"segment_7.ts", 404, "HLS file not found"},
      {"segment_0.TS", 404, "HLS file not found"},
      {"notes.txt", 404, "HLS file not found"},
      {"%2E%2E%2Fhls%2Fplaylist.m3u8", 404, "HLS file not found"},
      {"..", 404, "HLS file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply f = t.server.get(stream_path(id, c.name));
    EXPECT_EQ(f.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(f.body.size(), c.name == "segment_0.ts" ? 1500u : f.body.size());
    } else {
      EXPECT_EQ(f.detail(), c.content_type_or_detail);
    }
  }
  // A well-formed id that belongs to no stream has its own message, different from that of a
  // missing file in a known stream.
  Reply unknown = t.server.get(stream_path("00000000-0000-4000-8000-000000000000", "playlist.m3u8"));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Stream not found");

  // A second play ends the first: its stream is gone with its folder and its ffmpeg.
  const fs::path first_work = fake.temp / ("transcode_" + id.substr(0, 8));
  ASSERT_TRUE(fs::exists(first_work));
  Reply again = t.play(play_body(t.clip));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(t.server.get(stream_path(id, "playlist.m3u8")).detail(), "Stream not found");
  EXPECT_FALSE(fs::exists(first_work));
  // Signal 0 sends nothing and just asks whether the process exists; a result other than 0 means
  // the first ffmpeg is gone.
  EXPECT_NE(::kill(std::stoi(fake.lines("pids").at(0)), 0), 0);

  // The stop takes no stream id and ends whatever is running. The checks after it cover the
  // stream, the processes and the temporary files.
  Reply stop = t.server.post("/api/settings/transcode/stop", "");
  EXPECT_EQ(stop.status, 200u);
  EXPECT_EQ(stop.body, "{\"message\":\"All transcode streams stopped\",\"success\":true}");
  EXPECT_EQ(t.server.get(stream_path(again.json()["stream_id"], "playlist.m3u8")).detail(), "Stream not found");
  EXPECT_TRUE(fake.all_ffmpeg_gone());
  EXPECT_TRUE(fake.temp_empty());
  // Nothing running: still 200.
  EXPECT_EQ(t.server.post("/api/settings/transcode/stop", "").status, 200u);
}

// Reads the answers with get_full because this test is about the headers: the content types, and
// on a segment also the caching and cross-origin ones.
TEST(TranscodeRoutes, StreamHeaders) {
  FakeTranscoder fake(segment_of(1500) + kPlaylist + kStay);
  TranscodeServer t(fake.options());
  Reply r = t.play(play_body(t.clip));
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = r.json()["stream_id"];
  auto playlist = get_full(t.server.port(), stream_path(id, "playlist.m3u8"));
  // The body is exactly what the fake wrote, so the playlist is passed on unchanged.
  EXPECT_EQ(playlist.body(), "#EXTM3U\n");
  EXPECT_EQ(playlist[http::field::content_type], "application/vnd.apple.mpegurl");
  auto segment = get_full(t.server.port(), stream_path(id, "segment_0.ts"));
  EXPECT_EQ(segment.result_int(), 200u);
  EXPECT_EQ(segment.body().size(), 1500u);
  EXPECT_EQ(segment[http::field::content_type], "video/mp2t");
  // Segment names such as segment_0.ts come back in every new stream, so a cached copy could
  // belong to an earlier one.
  EXPECT_EQ(segment[http::field::cache_control], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(segment[http::field::access_control_allow_origin], "*");
}

TEST(TranscodeRoutes, PresetsReachTheCommandLine) {
  // Writes a segment of both kinds, so one script serves the remux case, whose segments are named
  // .m4s, and the others, which use .ts.
  FakeTranscoder fake(segment_of(1500, "segment_0.m4s") + segment_of(1500) + kPlaylist + kStay);
  TranscodeServer t(fake.options());
  // The extra JSON for the play request, the pieces its command line must contain, and one piece
  // it must not contain.
  struct Case {
    std::string extra;
    std::vector<std::string> has;
    std::string lacks;
  } cases[] = {
      {",\"quality_preset\":\"480p\"", {"-vf scale=854:-2:flags=lanczos,pad", " -b:v 1536K "}, "-crf"},
      {",\"quality_preset\":\"720p\"", {"-vf scale=1280:-2:flags=lanczos,pad", " -b:v 4M "}, "-crf"},
      {",\"quality_preset\":\"1080p\"", {"-vf scale=1920:-2:flags=lanczos,pad", " -b:v 8M "}, "-crf"},
      {",\"quality_preset\":\"1440p\"", {"-vf scale=2560:-2:flags=lanczos,pad", " -b:v 14M "}, "-crf"},
      {",\"quality_preset\":\"2160p\"", {"-vf scale=3840:-2:flags=lanczos,pad", " -b:v 25M "}, "-crf"},
      {",\"quality_preset\":\"4k\"", {"-vf scale=3840:-2:flags=lanczos,pad", " -b:v 25M "}, "-crf"},
      {",\"quality_preset\":\"1080p_enhanced\"", {"-vf scale=1920:-2:flags=lanczos,pad", " -b:v 20M "}, "-crf"},
      {",\"quality_preset\":\"4K\"", {" -crf 23 "}, "scale="},
      {",\"quality_preset\":null", {" -crf 23 "}, "scale="},
      {",\"quality_preset\":\"apple_remux\"", {" -c copy ", "segment_%d.m4s"}, "-b:v"},
      {"", {" -r 30 -fps_mode cfr "}, "-b:v"},
      {",\"force_cfr\":false", {" -crf 23 "}, " -r 30 "},
  };
  // A known preset sets a width and a bit rate in place of the constant quality: "480p" scales to
  // 854 wide, where -2 makes ffmpeg pick an even height in proportion, at 1536K. "4K" in capitals
  // is unknown and acts like no preset. The fixed 30 frames per second is on unless force_cfr is
  // false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Counting before and after shows that each play starts ffmpeg exactly once, so the last line
    // of the log belongs to this case.
    std::size_t before = fake.lines("calls").size();
    Reply r = t.play(play_body(t.clip, c.extra));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto calls = fake.lines("calls");
    ASSERT_EQ(calls.size(), before + 1);
    for (const auto& part : c.has) EXPECT_NE(calls.back().find(part), std::string::npos) << part;
    EXPECT_EQ(calls.back().find(c.lacks), std::string::npos) << calls.back();
  }
  // Each play ended the one before: one session, one ffmpeg.
  EXPECT_EQ(t.server.state().transcode->session_count(), 1u);
  t.server.post("/api/settings/transcode/stop", "");
  EXPECT_TRUE(fake.all_ffmpeg_gone());
}

// The reasons a play is refused, in the order the route checks them: the file exists, its folder
// is watched, it is a file, and ffmpeg gets going.
TEST(TranscodeRoutes, PlayRefusals) {
  // ffmpeg fails at once with a line on stderr. The last case expects both that line and the exit
  // code in its message.
  FakeTranscoder fake("echo 'moov atom not found' >&2\nexit 1\n");
  TranscodeServer t(fake.options());
  // This folder is on disk but has no row in watch_directories, so a file in it exists without
  // being allowed.
  fs::path outside = t.server.make_folder("elsewhere") / "x.mkv";
  write_file(outside, "x");
  // A folder with a video's ending shows that the check looks at the file system and not at the
  // name.
  fs::create_directories(t.watched / "season 1.mkv");
  struct Case {
    std::string body;
    unsigned status;
    std::string detail;
  } cases[] = {
      // Existence is checked before the gate, also outside the watched folders.
      {play_body(t.server.temp() / "elsewhere" / "missing.mkv"), 404, "Video file not found"},
      {play_body(outside), 403, "Path is not within a watched directory"},
      // The gate admits folders; ffmpeg never gets one.
      {play_body(t.watched), 400, "Path is not a file"},
      {play_body(t.watched / "season 1.mkv"), 400, "Path is not a file"},
      {play_body(t.clip), 500,
       "Failed to start transcode: FFmpeg exited before HLS became ready (exit code: 1): moov atom not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = t.play(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(fake.lines("calls").size(), 1u);  // only the last one reached ffmpeg
  // A missing file_path fails while the body is being read, hence 422. A null start_position does
  // too, although the field may be left out; a null quality_preset is accepted.
  EXPECT_EQ(t.play("{\"start_position\":1}").status, 422u);
  EXPECT_EQ(t.play(play_body(t.clip, ",\"start_position\":null")).status, 422u);
}

// The gain route answers null for whatever it cannot or may not measure, instead of an error.
TEST(TranscodeRoutes, AudioGain) {
  FakeTranscoder fake(kStay);
  TranscodeServer t(fake.options());
  fs::path outside = t.server.make_folder("elsewhere") / "x.mkv";
  write_file(outside, "x");
  // Returns just the body, which is where the cases differ.
  auto gain = [&](const std::string& body) { return t.server.post("/api/settings/audio-gain", body).body; };
  // An empty object, a body that is not an object and a path that is not text all give the null
  // answer, as does a file outside the watched folders.
  EXPECT_EQ(gain("{}"), "{\"gain_db\":null}");
  EXPECT_EQ(gain("[1,2]"), "{\"gain_db\":null}");
  EXPECT_EQ(gain("{\"file_path\":5}"), "{\"gain_db\":null}");
  EXPECT_EQ(gain(play_body(outside)), "{\"gain_db\":null}");
  EXPECT_EQ(gain(play_body(t.clip)), "{\"gain_db\":-2.0}");  // the fake's peak is 0 dB
  t.server.set_caller("192.168.1.20");
  EXPECT_EQ(gain(play_body(t.clip)), "{\"gain_db\":-2.0}");
  // The same request from the same machine gave a number just before, so the changed flag alone
  // turns the answer into null.
  t.server.exec(t.server.primary(), "UPDATE watch_directories SET lan_visible = 0");
  EXPECT_EQ(gain(play_body(t.clip)), "{\"gain_db\":null}");
}

// What another machine on the network may play or read, as the visibility of a directory changes.
TEST(TranscodeRoutes, LanPeers) {
  FakeTranscoder fake(segment_of(1500) + kPlaylist + kStay);
  TranscodeServer t(fake.options());
  // Started by this machine; the caller changes afterwards, so the stream is read by someone other
  // than the one who began it.
  Reply r = t.play(play_body(t.clip));
  ASSERT_EQ(r.status, 200u) << r.body;
  t.server.set_caller("192.168.1.20");
  // The stream is read like any file a device was handed.
  EXPECT_EQ(t.server.get(stream_path(r.json()["stream_id"], "playlist.m3u8")).status, 200u);
  // A directory hidden from the network keeps its files from a play on another machine.
  t.server.exec(t.server.primary(), "UPDATE watch_directories SET lan_visible = 0");
  // The same file as in the first play, now refused with the words used for an unwatched folder,
  // so the answer does not reveal that the directory is hidden.
  Reply hidden = t.play(play_body(t.clip));
  EXPECT_EQ(hidden.status, 403u);
  EXPECT_EQ(hidden.detail(), "Path is not within a watched directory");
  // A mounted library's directory admits its files too.
  const std::string uuid = t.server.mount_library();
  fs::path other = t.server.make_folder("mounted_videos");
  write_file(other / "m.mkv", "x");
  // The row goes into the mounted library's own database and not the primary's, so the check has
  // to look through both.
  t.server.exec(*t.server.library(uuid), "INSERT INTO watch_directories (path, enabled) VALUES ('" + other.string() + "', 1)");
  EXPECT_EQ(t.play(play_body(other / "m.mkv")).status, 200u);
  // The directory is still marked as hidden from the network; only the caller changes, which is
  // what makes the next play succeed.
  t.server.set_caller("127.0.0.1");
  EXPECT_EQ(t.play(play_body(t.clip)).status, 200u);  // this machine sees every directory
  t.server.post("/api/settings/transcode/stop", "");
}

// ---- the real ffmpeg ---------------------------------------------------------------------------

// The distinct non-empty lines of a text (ffprobe lists an HLS stream's streams once per program too).
std::set<std::string> distinct_lines(const std::string& text) {
  // A set drops both the repeats and the order, so results can be compared without knowing how
  // often ffprobe lists a stream.
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// Gives back what ffprobe prints on its standard output and drops its error text. The exit code is
// not looked at, so a failed probe shows up as missing lines in the caller's comparison.
std::string ffprobe_text(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(120);
  o.stderr_mode = platform::Stdio::Null;
  auto r = platform::run_process(o);
  return r.stdout_text;
}

// One generated source and what should come out of it. The output path is left out of the
// arguments, since it depends on the server's folder and is added in the loop.
struct RealClip {
  const char* name;
  std::vector<std::string> make;  // ffmpeg arguments before the output file
  const char* preset;             // quality preset, or nullptr
  std::set<std::string> codecs;   // what ffprobe finds in the playlist
  double duration;
};

// Uses the installed ffmpeg and ffprobe from start to finish, with no fakes: it makes a clip,
// plays it, and lets ffprobe read the stream over HTTP as a player would.
TEST(TranscodeRoutesRealFfmpeg, ClipsPlayOverLoopback) {
  tessara::testing::TempDir temp;
  services::TranscodeServiceOptions options;
  options.caps = services::HwCaps{};  // no GPU here
  options.temp_root = temp.path();
  TranscodeServer t(options);
  // The Opus sound has to come out as AAC, so that clip must be re-encoded. The HEVC clip keeps
  // its codec, because the remux preset copies the streams instead.
  const RealClip clips[] = {
      {"plain.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "5",
        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
       nullptr, {"h264", "aac"}, 5},
      {"opus.mkv",
       {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=24", "-f", "lavfi", "-i", "sine=frequency=300", "-t", "5",
        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libopus"},
       "480p", {"h264", "aac"}, 5},
      {"hd60.mp4",
       {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-f", "lavfi", "-i", "sine", "-t", "3", "-c:v",
        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
       nullptr, {"h264", "aac"}, 3},
      {"hevc.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine", "-t", "5", "-c:v", "libx265",
        "-x265-params", "log-level=error", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-c:a", "aac"},
       "apple_remux", {"hevc", "aac"}, 5},
  };
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    fs::path file = t.watched / c.name;
    std::vector<std::string> make = c.make;
    make.push_back(file.string());
    ASSERT_TRUE(tessara::testing::run_ffmpeg(make));
    // Without a preset the field is left out altogether, not sent as null.
    std::string extra = c.preset ? std::string(",\"quality_preset\":\"") + c.preset + "\"" : "";
    Reply r = t.play(play_body(file, extra));
    ASSERT_EQ(r.status, 200u) << r.body;
    core::Json j = r.json();
    EXPECT_EQ(j["message"], "Transcoding started");
    // Allows 0.2 seconds because sound and picture are stored in whole frames and seldom end
    // exactly on the requested second.
    EXPECT_NEAR(j["duration"].get<double>(), c.duration, 0.2);
    EXPECT_EQ(j["start_position"], 0.0);
    const std::string url = "http://127.0.0.1:" + std::to_string(t.server.port()) + j["stream_url"].get<std::string>();
    EXPECT_EQ(distinct_lines(ffprobe_text({"-show_entries", "stream=codec_name", "-of", "csv=p=0", url})), c.codecs);
    // Once ffmpeg is done the playlist is complete and holds the whole source, within a segment.
    const std::string id = j["stream_id"];
    // ffmpeg writes this closing tag when it has finished. Before that the playlist lists just the
    // segments made so far, and a duration read from it would be too short.
    ASSERT_TRUE(directories::testing::eventually([&] {
      return t.server.get(stream_path(id, "playlist.m3u8")).body.find("#EXT-X-ENDLIST") != std::string::npos;
    }));
    // The duration can be printed more than once but always with the same value, so the first
    // distinct line is enough.
    double played = std::stod(*distinct_lines(ffprobe_text({"-show_entries", "format=duration", "-of", "csv=p=0", url})).begin());
    EXPECT_NEAR(played, c.duration, 2.0);
    // The remux uses fragmented MP4 segments, which cannot be played without the separate init
    // file, so that has to be served too.
    if (std::string(c.preset ? c.preset : "") == "apple_remux") {
      EXPECT_EQ(t.server.get(stream_path(id, "init.mp4")).status, 200u);
    }
  }
  // Stopping removes the last stream's folder, and earlier ones went when the next play began. The
  // clips themselves are in the server's watched folder, so nothing should be left in this root.
  t.server.post("/api/settings/transcode/stop", "");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace tessara::routes::transcode
