// Web-video downloads through the play and status routes, with a fake yt-dlp first on PATH that
// replays scripted output and a fake frame-interpolation sidecar on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "core/log.h"
#include "routes/svp_web/svp_web_fixture.h"
#include "routes/svp_web/web_download.h"
#include "support/fake_http_server.h"

namespace tessara::routes::svp_web {
namespace {

namespace fs = std::filesystem;
using core::Json;
using directories::testing::eventually;
using directories::testing::Reply;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;
using tessara::testing::PathFirst;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using tessara::testing::write_script;
using testing::FakeYtDlp;
using testing::SvpWebServer;

// Client side of the play and status routes. A test plays a URL, keeps the returned id, and hands
// it to the other helpers, so the order is play first, then status, finished or folder.
struct Downloads : SvpWebServer {
  // The route answers before yt-dlp has ended, so the first status is "downloading" and the
  // outcome must be polled for. Any other HTTP status marks the test as failed and gives an empty
  // id, so that no download_id is read from an error body.
  std::string play(const Json& body) {
    Reply r = server.post("/api/settings/svp/web/play", body.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200) return {};
    EXPECT_EQ(r.json()["status"], "downloading");
    return r.json()["download_id"].get<std::string>();
  }
  Json status(const std::string& id) { return server.get("/api/settings/svp/web/status/" + id).json(); }
  // The status once the download has left "downloading".
  Json finished(const std::string& id) {
    // Declared outside the lambda so that the last polled answer outlives the wait. If the wait
    // gives up, the caller gets the last "downloading" answer and its own expectation fails with
    // it.
    Json last;
    eventually([&] {
      last = status(id);
      return last["status"] != "downloading";
    });
    return last;
  }
  // Where the server puts a download: a folder named after its id under the primary library's
  // root. Tests build expected file names from it.
  fs::path folder(const std::string& id) { return server.primary().root / "web_downloads" / id; }
};

// The arguments of every run after "--version", one per line.
std::vector<std::string> download_runs(const FakeYtDlp& fake) {
  // The fake ends each argument with a newline and each run with an empty line, so "\n\n"
  // separates the runs. For a log starting "--version\n\n--no-playlist\n", the first end is 9, the
  // run is "--version" and is dropped, and reading goes on at 11.
  std::vector<std::string> runs;
  std::string log = read_file(fake.log), run;
  for (std::size_t pos = 0; pos < log.size();) {
    const auto end = log.find("\n\n", pos);
    run = log.substr(pos, end - pos);
    if (run != "--version") runs.push_back(run);
    pos = end + 2;
  }
  return runs;
}

// Checks the pure helpers without a server or a process: the format chain for a quality, the file
// name in an output line, and the effect of a line on a download record.
TEST(WebDownloadPieces, FormatChainsAndFileNames) {
  EXPECT_EQ(format_chain("720p"), "bestvideo[height<=720]+bestaudio/best[height<=720]/best");
  EXPECT_EQ(format_chain("4k"), "bestvideo[height<=2160]+bestaudio/best[height<=2160]/best");
  // Quality names are compared case-sensitively: "4k" is the same as "2160p", while "4K" is not
  // recognised and gets the chain without a height limit.
  EXPECT_EQ(format_chain("2160p"), format_chain("4k"));
  EXPECT_EQ(format_chain("4K"), "bestvideo+bestaudio/best");
  EXPECT_EQ(format_chain("360p"), "bestvideo[height<=360]+bestaudio/best[height<=360]/best");

  EXPECT_EQ(extract_download_filename(R"([Merger] Merging formats into "/d/a b.mp4")"), "/d/a b.mp4");
  // Two quotes with nothing between them still give a name, the empty one; a single quote gives no
  // name at all. Callers can therefore tell the two apart.
  EXPECT_EQ(extract_download_filename(R"(x "" y)"), "");
  EXPECT_EQ(extract_download_filename(R"(only "one quote)"), std::nullopt);
  // An unquoted destination runs to the end of the line with the blanks around it trimmed, and a
  // Windows path with its colon survives. When only blanks follow, there is no name.
  EXPECT_EQ(extract_download_filename("[download] Destination:   C:\\V\\Clip-abc.f137.mp4  "),
            "C:\\V\\Clip-abc.f137.mp4");
  EXPECT_EQ(extract_download_filename("[download] Destination:   "), std::nullopt);

  // One record takes all the lines below in turn, so every expectation also depends on the lines
  // before it. Moving or removing a line can change what later ones should see.
  services::WebDownload record({"u", "720p", {}, {}, 0, {}});
  auto after = [&](std::string_view line) {
    apply_download_line(record, line);
    return record.read();
  };
  EXPECT_DOUBLE_EQ(after("[download]  42.7% of 120.50MiB at 3.10MiB/s ETA 00:31").progress, 42.7);
  // Percentages are held between 0 and 100: 150 becomes 100, and the next line brings that 100
  // down to 0, which shows that it was applied and not skipped.
  EXPECT_DOUBLE_EQ(after("[download] 150%").progress, 100);
  EXPECT_DOUBLE_EQ(after("[download] x% -3%%").progress, 0);
  EXPECT_DOUBLE_EQ(after("[info] 12%").progress, 0);  // not a download line
  EXPECT_EQ(after("[download] Destination: /d/Clip.f137.mp4").filename, "/d/Clip.f137.mp4");
  // The merged file replaces the name of the single-stream file announced earlier, because the
  // later announcement wins.
  EXPECT_EQ(after(R"([Merger] Merging formats into "/d/Clip.mp4")").filename, "/d/Clip.mp4");
  // Unquoted "already" lines change nothing.
  EXPECT_EQ(after("[download] /d/Other.mp4 has already been downloaded").filename, "/d/Clip.mp4");
  // A quoted "already" line both names the file and sets the progress to 100, since no percentage
  // lines need to follow for a file that is there.
  auto done = after(R"([download] "/d/Old.mp4" has already been downloaded)");
  EXPECT_EQ(done.filename, "/d/Old.mp4");
  EXPECT_DOUBLE_EQ(done.progress, 100);
  // NaN passes through the 0 to 100 limit and is stored as it is. It equals nothing, itself
  // included, hence isnan here instead of a comparison.
  EXPECT_TRUE(std::isnan(after("[download] NaN%").progress));
}

// Follows a whole download from the request to the final status, and checks the exact command line
// yt-dlp was given.
TEST(WebPlayRoute, RunsYtDlpWithTheChainAndFollowsItsOutput) {
  FakeYtDlp fake;
  Downloads s;
  // The single quotes are closed around "$DIR" so that the shell fills in the folder while the
  // rest of the line stays literal. The line on stderr must leave no trace in the status.
  fake.download(
      "echo '[download] Destination: '\"$DIR\"'/Clip-abc.f137.mp4'\n"
      "echo '[download]  42.7% of 120.50MiB at 3.10MiB/s ETA 00:31'\n"
      "echo 'progress noise' >&2\n"
      "echo '[Merger] Merging formats into \"'\"$DIR\"'/Clip-abc.mp4\"'\n"
      "exit 0\n");
  // The blanks around the URL are deliberate: the expected arguments below show that it reaches
  // yt-dlp untrimmed. No quality is sent, so the 720p chain is the default being tested.
  const std::string id = s.play(Json{{"url", " https://example.test/v?a=1 "}});
  const Json done = s.finished(id);
  const std::string dir = s.folder(id).string();
  // The last percentage printed was 42.7, yet a successful exit reports 100. The name is that of
  // the merged file, not of the .f137 stream before it.
  EXPECT_EQ(done, (Json{{"download_id", id}, {"status", "ready"}, {"progress", 100.0},
                        {"filename", dir + "/Clip-abc.mp4"}, {"error", nullptr}}));
  ASSERT_EQ(download_runs(fake).size(), 1u);
  // The "--" before the URL ends the options, so yt-dlp reads what follows as an address even if
  // it begins with a dash.
  EXPECT_EQ(download_runs(fake)[0],
            "--no-playlist\n--newline\n--progress\n-f\nbestvideo[height<=720]+bestaudio/best[height<=720]/best\n"
            "--merge-output-format\nmp4\n-o\n" + dir + "/%(title)s-%(id)s.%(ext)s\n--\n https://example.test/v?a=1 ");

  // Emptying the log lets the count start again at zero. Waiting for each download before starting
  // the next fixes which run is runs[0] and which is runs[1].
  write_file(fake.log, "");
  fake.download("exit 0\n");
  s.finished(s.play(Json{{"url", "http://example.test/w"}, {"quality", "4K"}}));
  s.finished(s.play(Json{{"url", "http://example.test/w"}, {"quality", "4k"}}));
  const auto runs = download_runs(fake);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("\n-f\nbestvideo+bestaudio/best\n"), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find("\n-f\nbestvideo[height<=2160]+bestaudio/best[height<=2160]/best\n"), std::string::npos);
}

// How a download's exit decides its final status, progress and error, and how the status route
// answers for a NaN and for an unknown id.
TEST(WebPlayRoute, EndsOfADownload) {
  FakeYtDlp fake;
  Downloads s;
  struct Case {
    const char* script;
    const char* status;
    Json progress;
    const char* error;
  };
  // A failure keeps the last progress seen, such as 42.7, while success sets 100 even after a NaN.
  // The fake sources download.sh, so $$ is the process the server started, and killing it gives an
  // end by signal instead of an exit code.
  const Case cases[] = {
      {"echo '[download]  42.7%'; exit 1\n", "failed", 42.7, "yt-dlp exited with status: 1"},
      {"echo '[download] NaN%'; exit 0\n", "ready", 100.0, nullptr},
      {"echo '[download] 10%'; kill -9 $$\n", "failed", 10.0, "yt-dlp exited with status: signal: 9"},
      // A line that is not UTF-8 ends the reading; the rest is drained, never read.
      {"echo '[download] 5%'; printf '\\377\\n'; echo '[download] 60%'; exit 3\n", "failed", 5.0,
       "yt-dlp exited with status: 3"},
  };
  for (const auto& c : cases) {
    fake.download(c.script);
    const Json done = s.finished(s.play(Json{{"url", "https://example.test/v"}}));
    EXPECT_EQ(done["status"], c.status) << c.script;
    EXPECT_EQ(done["progress"], c.progress) << c.script;
    EXPECT_EQ(done["error"], c.error ? Json(c.error) : Json(nullptr)) << c.script;
  }
  // A NaN while downloading answers null.
  fake.download("echo '[download] nan%'; sleep 30\n");
  // The sleep keeps the run alive long enough to be polled in the middle. JSON has no NaN, so the
  // status carries null instead.
  const std::string slow = s.play(Json{{"url", "https://example.test/v"}});
  EXPECT_TRUE(eventually([&] { return s.status(slow)["progress"].is_null(); }));
  // Ends the sleeping run with SIGKILL, which the status then reports as signal 9, and spares the
  // test the rest of the 30 seconds.
  s.server.state().web_downloads->kill_running_downloads();
  EXPECT_EQ(s.finished(slow)["error"], "yt-dlp exited with status: signal: 9");

  Reply unknown = s.server.get("/api/settings/svp/web/status/nope");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Download 'nope' not found");
}

TEST(WebPlayRoute, FolderScanSeesOnlyItsOwnDownload) {
  FakeYtDlp fake;
  Downloads s;
  // The first download writes its file and waits until the second has written a newer one.
  fake.download(
      "if [ -e '" + (fake.dir / "first").string() + "' ]; then\n"
      "  echo b > \"$DIR/b.mp4\"; touch '" + (fake.dir / "go").string() + "'\n"
      "else\n"
      "  touch '" + (fake.dir / "first").string() + "'; echo a > \"$DIR/a.mp4\"; mkdir \"$DIR/z-folder\"\n"
      "  while [ ! -e '" + (fake.dir / "go").string() + "' ]; do sleep 0.05; done\n"
      "  echo '[download] \"unquoted\" has already' ; echo '[download] other.mp4 has already been downloaded'\n"
      "fi\n");
  const std::string first = s.play(Json{{"url", "https://example.test/1"}});
  // The first run must have left its marker before the second starts. Otherwise both could take
  // the else branch and wait for a "go" that neither creates.
  ASSERT_TRUE(eventually([&] { return fs::exists(fake.dir / "first"); }));
  const std::string second = s.play(Json{{"url", "https://example.test/2"}});
  EXPECT_EQ(s.finished(second)["filename"], (s.folder(second) / "b.mp4").string());
  // The first download ends only after b.mp4 was written, so a search across the shared parent
  // folder could pick that newer file. Getting a.mp4 shows that the search stays in the download's
  // own folder.
  const Json a = s.finished(first);
  EXPECT_EQ(a["status"], "ready");
  EXPECT_EQ(a["filename"], (s.folder(first) / "a.mp4").string());
}

TEST(WebPlayRoute, HandsTheFileToARunningSvpSidecar) {
  FakeYtDlp fake;
  Downloads s;
  // The sidecar refuses every request with a 500, so the test also shows that a failed hand-over
  // leaves the download "ready".
  FakeHttpServer sidecar([](const FakeRequest&) { return FakeResponse{500, R"({"detail":"no"})", "X"}; });
  fake.download("echo \"[download] Destination: $DIR/v.mp4\"\n");

  // Stopped add-on: nothing is sent.
  const std::string quiet = s.play(Json{{"url", "https://example.test/v"}});
  EXPECT_EQ(s.finished(quiet)["status"], "ready");

  s.mark_svp_running(sidecar.port());
  // Capturing starts after the first download is ready, so the count of one message below is about
  // the second play.
  core::log::Capture log;
  const std::string id = s.play(Json{{"url", "https://example.test/v"}});
  EXPECT_EQ(s.finished(id)["status"], "ready");  // the sidecar's refusal changes nothing
  // The status can turn "ready" before the request arrives at the sidecar, hence the wait. A count
  // of exactly one also shows that the play with the stopped add-on sent nothing.
  ASSERT_TRUE(eventually([&] { return sidecar.requests().size() == 1; }));
  const auto seen = sidecar.requests();
  EXPECT_EQ(seen[0].target, "/svp/play");
  EXPECT_EQ(Json::parse(seen[0].body), (Json{{"file_path", (s.folder(id) / "v.mp4").string()}}));
  EXPECT_TRUE(log.contains("[SVP Web] Download complete, starting SVP stream for: " + (s.folder(id) / "v.mp4").string()));
  EXPECT_EQ(log.count("[SVP Web] Download complete"), 1u);
}

// Requests that are turned down before yt-dlp downloads anything, with the status and text for
// each reason.
TEST(WebPlayRoute, Refusals) {
  FakeYtDlp fake;
  Downloads s;
  struct Case {
    const char* url;
    const char* detail;
  };
  const Case cases[] = {
      {" ", "URL cannot be empty"},
      {"file:///etc/passwd", "URL must be an http or https address"},
      {"ftp://h/x", "URL must be an http or https address"},
      {"--exec=touch x", "URL must be an http or https address"},
  };
  for (const auto& c : cases) {
    Reply r = s.server.post("/api/settings/svp/web/play", Json{{"url", c.url}}.dump());
    EXPECT_EQ(r.status, 400u) << c.url;
    EXPECT_EQ(r.detail(), c.detail) << c.url;
  }
  // A refused address starts no download run and leaves no download folder behind. Runs of
  // "--version" are filtered out by download_runs, so this says nothing about them.
  EXPECT_TRUE(download_runs(fake).empty());
  EXPECT_FALSE(fs::exists(s.server.primary().root / "web_downloads"));
  EXPECT_EQ(s.server.post("/api/settings/svp/web/play", "{}").status, 422u);

  // The fake now exits with 1 for "--version", which the route treats the same as a missing
  // yt-dlp.
  write_file(fake.dir / "version_rc", "1");
  Reply broken = s.server.post("/api/settings/svp/web/play", R"({"url":"https://example.test/v"})");
  EXPECT_EQ(broken.status, 503u);
  EXPECT_EQ(broken.detail(), "yt-dlp is not installed or not found in PATH. Install it with: pip install yt-dlp");

  // The download folder cannot be made: no record.
  write_file(fake.dir / "version_rc", "0");
  // A regular file with the folder's name makes creating the directory fail. Only the start of the
  // message is compared below, as the rest comes from the system.
  write_file(s.server.primary().root / "web_downloads", "a file in the way");
  Reply io = s.server.post("/api/settings/svp/web/play", R"({"url":"https://example.test/v"})");
  EXPECT_EQ(io.status, 500u);
  EXPECT_EQ(io.detail().rfind("IO error: ", 0), 0u) << io.detail();
  EXPECT_EQ(s.server.state().web_downloads->size(), 0u);
}

TEST(WebPlayRoute, SpawnFailureIsRecorded) {
  // A yt-dlp that answers "--version" and then cannot be started again.
  TempDir dir;
  // The version check succeeds and takes away the script's own execute permission, so the next
  // start fails. chmod needs its full path because PATH holds nothing but this folder.
  write_script(dir / "yt-dlp", "[ \"$1\" = --version ] && /bin/chmod -x \"$0\"\nexit 0\n");
  PathFirst only(dir.path(), /*only=*/true);
  Downloads s;
  // The play request itself still answers 200 with an id, and the failure to start shows up only
  // in the status.
  const Json done = s.finished(s.play(Json{{"url", "https://example.test/v"}}));
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"].get<std::string>().rfind("Failed to spawn yt-dlp: ", 0), 0u) << done;
  EXPECT_EQ(done["progress"], 0.0);
}

TEST(WebPlayRoute, OtherMachinesNeedAWriteCredentialToPlay) {
  FakeYtDlp fake;
  Downloads s;
  // An address other than loopback makes the caller another machine. Without a credential it gets
  // 401, and with a read-only account 403; neither starts a download.
  s.server.set_caller("192.168.1.20");
  const std::string body = R"({"url":"https://example.test/v"})";
  EXPECT_EQ(s.server.post("/api/settings/svp/web/play", body).status, 401u);
  s.server.set_header("Authorization", "Bearer " + s.token(false));
  EXPECT_EQ(s.server.post("/api/settings/svp/web/play", body).status, 403u);
  EXPECT_TRUE(download_runs(fake).empty());
  s.server.set_header("Authorization", "Bearer " + s.token(true));
  const std::string id = s.play(Json::parse(body));
  // With the credential emptied, the same machine can still read the status, so write access is
  // asked for playing and not for following.
  s.server.set_header("Authorization", "");
  EXPECT_EQ(s.server.get("/api/settings/svp/web/status/" + id).status, 200u);
}

}  // namespace
}  // namespace tessara::routes::svp_web

namespace tessara::routes::svp_web {
namespace {

// Debian's yt-dlp against a clip served on loopback.
TEST(WebPlayRoute, RealYtDlpDownloadsALoopbackClip) {
  TempDir clips;
  ASSERT_TRUE(tessara::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt",
                                            "yuv420p", (clips / "clip.mp4").string()}));
  const std::string bytes = read_file(clips / "clip.mp4");
  // Answers any request with the same clip, whatever the path or method, so yt-dlp may ask more
  // than once.
  FakeHttpServer web([&](const FakeRequest&) { return FakeResponse{200, bytes, "OK", "video/mp4"}; });
  Downloads s;
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/clip.mp4";

  Reply check = s.check(url);
  ASSERT_EQ(check.status, 200u) << check.body;
  EXPECT_EQ(check.json(), (Json{{"drm", false}, {"live", false}, {"title", "clip"}}));

  const std::string id = s.play(Json{{"url", url}});
  Json done;
  // Polls here instead of through finished, so that a download that never ends stops the test at
  // this line.
  ASSERT_TRUE(eventually([&] {
    done = s.status(id);
    return done["status"] != "downloading";
  }));
  ASSERT_EQ(done["status"], "ready") << done;
  EXPECT_EQ(done["progress"], 100.0);
  const fs::path file = done["filename"].get<std::string>();
  // The reported name is made absolute before comparing, so a relative one would pass too. Equal
  // bytes show that the clip was stored without being converted.
  EXPECT_EQ(fs::absolute(file).parent_path(), s.folder(id));
  EXPECT_EQ(read_file(fs::absolute(file)), bytes);
}

}  // namespace
}  // namespace tessara::routes::svp_web
