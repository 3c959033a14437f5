// The media-fact routes on the real listener behind the access-control layer, with a fake ffprobe
// first on PATH that records every run: the path gate decides before any probe, per caller.
#include <gtest/gtest.h>

#include "core/text.h"
#include "routes/settings/settings_fixture.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::routes::settings::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::PathFirst;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using tessara::testing::write_script;

// Members are initialised in declaration order, and the order matters: the two folders are made by
// server, while runs and path need fakes to exist. Destruction runs backwards, so path is undone
// before the folder it names is removed.
struct MediaFactsServer {
  SettingsServer server;
  TempDir fakes;
  fs::path runs = fakes / "runs.log";
  fs::path watched = server.make_folder("videos");
  fs::path outside = server.make_folder("elsewhere");
  PathFirst path{fakes.path()};

  MediaFactsServer() {
    // The script logs its ninth argument, which is where the probe's command line carries the
    // file, and then prints a fixed answer. A change in the number or order of the ffprobe
    // arguments would put something else in the log.
    write_script(fakes / "ffprobe",
                 "echo \"$9\" >> '" + runs.string() + "'\n"
                 "echo '{\"streams\":[{\"codec_name\":\"h264\",\"width\":640,\"height\":360,"
                 "\"r_frame_rate\":\"25/1\",\"avg_frame_rate\":\"25/1\"}]}'\n");
    // The log exists from the start, so "no probe ran" can be checked as an empty file.
    write_file(runs, "");
    // Both folders get the same clip, so a refusal for the outside one is due to its location and
    // not to a missing file.
    for (const auto& dir : {watched, outside}) write_file(dir / "clip.mp4", "x");
    server.exec(server.primary(), "INSERT INTO watch_directories (path, enabled) VALUES ('" + watched.string() + "', 1)");
  }
  Reply info(const fs::path& file) {
    return server.post("/api/settings/video-info", Json{{"file_path", file.string()}}.dump());
  }
  Reply dimensions(const fs::path& file) {
    return server.get("/api/settings/util/dimensions?file_path=" + core::percent_encode(file.string()));
  }
};

TEST(MediaFactsRoutes, AnswersForWatchedFilesOnly) {
  MediaFactsServer t;
  Reply info = t.info(t.watched / "clip.mp4");
  ASSERT_EQ(info.status, 200u) << info.body;
  EXPECT_EQ(info.json()["codec"], "h264");
  // The frame rate arrives as the fraction "25/1" and is answered as the number 25.0.
  EXPECT_EQ(info.json()["r_fps"], 25.0);
  Reply dims = t.dimensions(t.watched / "clip.mp4");
  ASSERT_EQ(dims.status, 200u) << dims.body;
  EXPECT_EQ(dims.json(), Json::parse(R"({"success":true,"width":640,"height":360,"fps":25.0})"));
  // The probe is handed the canonical path, not the spelling the caller sent.
  EXPECT_EQ(t.info(t.watched / "." / "clip.mp4").status, 200u);
  const std::string canonical = (fs::canonical(t.watched) / "clip.mp4").string();
  // Three accepted requests so far, two by plain path and one through "/./", must have logged the
  // same line three times.
  EXPECT_EQ(read_file(t.runs), canonical + "\n" + canonical + "\n" + canonical + "\n");

  write_file(t.runs, "");
  for (Reply r : {t.info(t.outside / "clip.mp4"), t.dimensions(t.outside / "clip.mp4")}) {
    EXPECT_EQ(r.status, 403u) << r.body;
    EXPECT_EQ(r.detail(), "Path is not within a watched directory");
  }
  EXPECT_EQ(read_file(t.runs), "");  // refused before any probe

  EXPECT_EQ(t.server.get("/api/settings/util/dimensions").status, 400u);
  EXPECT_EQ(t.server.post("/api/settings/video-info", "{}").status, 422u);
  EXPECT_EQ(read_file(t.runs), "");
}

TEST(MediaFactsRoutes, LanReadersSeeOnlyTheirDirectories) {
  MediaFactsServer t;
  t.server.set_caller("192.168.1.20");
  EXPECT_EQ(t.info(t.watched / "clip.mp4").status, 200u);
  EXPECT_EQ(t.dimensions(t.watched / "clip.mp4").status, 200u);
  // Without a WHERE clause this hides every watched directory from the LAN. The requests above
  // succeeded with the column left at its default.
  t.server.exec(t.server.primary(), "UPDATE watch_directories SET lan_visible = 0");
  // Emptied because the two accepted requests above have already logged their runs.
  write_file(t.runs, "");
  for (Reply r : {t.info(t.watched / "clip.mp4"), t.dimensions(t.watched / "clip.mp4")}) {
    EXPECT_EQ(r.status, 403u) << r.body;
    // The text is the same as for an unwatched path, so the answer does not reveal that the
    // directory is watched but hidden.
    EXPECT_EQ(r.detail(), "Path is not within a watched directory");
  }
  EXPECT_EQ(read_file(t.runs), "");
  // This machine sees every directory.
  t.server.set_caller("127.0.0.1");
  EXPECT_EQ(t.info(t.watched / "clip.mp4").status, 200u);
}

}  // namespace
}  // namespace tessara::routes::settings::testing
