// The tagger model status routes on the real listener, over a primary library whose folder is the
// data directory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "core/json.h"
#include "routes/directories/directory_server.h"
#include "routes/models/routes.h"
#include "services/tagger_models/model_downloads.h"
#include "support/test_env.h"

namespace tessara::routes::models {
namespace {

namespace fs = std::filesystem;
namespace tm = services::tagger_models;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::write_file;

// Uses the default download options and no fake hub, which is enough because these tests read
// states and do not start a download.
struct Models {
  DirectoryServer s{ExtraRoutes{"/api/settings", [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
                                  register_model_routes(g, std::move(state));
                                }}};
  // The service must be in the shared state before the first request, as the routes combine its
  // recorded states with what is on disk.
  Models() { s.state().model_downloads = std::make_shared<services::ModelDownloads>(); }
  fs::path dir(const std::string& folder) const { return s.primary().root / "models" / folder; }
  core::Json progress(const std::string& name) {
    const Reply r = s.get("/api/settings/models/" + name + "/progress");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json();
  }
};

TEST(ModelRoutes, ListsTheCatalogueInOrderWithSortedKeys) {
  Models h;
  // The age detector needs this one file, so it shows as downloaded while the other models do not.
  write_file(h.dir("age-detector") / "model.onnx", "x");
  const Reply r = h.s.get("/api/settings/models");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string vit_dir = h.dir("tagger/vit-v3").string();
  // Cuts the body at the first border between two objects; adding one keeps the closing brace of
  // the first entry. Comparing text and not parsed JSON also checks the key order.
  EXPECT_EQ(r.body.substr(0, r.body.find("},{") + 1),
            R"({"models":[{"description":"WD14 ViT V3 image tagger","display_name":"ViT V3","error":null,)"
            R"("files":["model.onnx","selected_tags.csv"],"model_dir":")" +
                vit_dir + R"(","name":"vit-v3","on_disk":false,"progress":0.0,"status":"not_downloaded"})");
  const core::Json models = r.json()["models"];
  ASSERT_EQ(models.size(), 4u);
  const char* order[] = {"vit-v3", "eva02-large-v3", "swinv2-v3", "age-detector"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(models[i]["name"], order[i]);
  EXPECT_EQ(models[3]["status"], "downloaded");
  // Searched in the raw text so that 100.0 has to be written with its decimal point.
  EXPECT_NE(r.body.find(R"("on_disk":true,"progress":100.0,"status":"downloaded")"), std::string::npos) << r.body;
}

TEST(ModelRoutes, OnlyRegularFilesCountAndARecordedStateWins) {
  Models h;
  const fs::path vit = h.dir("tagger/vit-v3");
  fs::create_directories(vit / "model.onnx");  // a folder is no file
  write_file(vit / "selected_tags.csv", "t\n");
  EXPECT_EQ(h.progress("vit-v3")["on_disk"], false);

  const fs::path swin = h.dir("tagger/swinv2-v3");
  // The real file lies outside the model folder, so the link alone makes the model complete.
  write_file(h.s.temp() / "real.onnx", "x");
  fs::create_directories(swin);
  fs::create_symlink(h.s.temp() / "real.onnx", swin / "model.onnx");  // a link to one is
  write_file(swin / "selected_tags.csv", "t\n");
  EXPECT_EQ(h.progress("swinv2-v3")["status"], "downloaded");

  tm::ModelDownloadState failed;
  failed.status = tm::ModelDownloadStatus::Failed;
  failed.progress = 50.0;
  failed.error = "HTTP 404 Not Found downloading selected_tags.csv";
  // Both files are present, yet the recorded failure sets the status, progress and error. The
  // on_disk flag still tells what is in the folder.
  h.s.state().model_downloads->insert("swinv2-v3", failed);
  const core::Json got = h.progress("swinv2-v3");
  EXPECT_EQ(got["status"], "failed");
  EXPECT_EQ(got["on_disk"], true);
  EXPECT_EQ(got["progress"], 50.0);
  EXPECT_EQ(got["error"], "HTTP 404 Not Found downloading selected_tags.csv");

  // JSON has no form for NaN, so the reply must carry null to stay readable. This insert replaces
  // the failure recorded above under the same name.
  failed.progress = std::numeric_limits<double>::quiet_NaN();
  h.s.state().model_downloads->insert("swinv2-v3", failed);
  EXPECT_TRUE(h.progress("swinv2-v3")["progress"].is_null());
}

TEST(ModelRoutes, NamesAreExact) {
  Models h;
  const Reply r = h.s.get("/api/settings/models/VIT-V3/progress");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.detail(), "Unknown model 'VIT-V3'");
  // A refused name must not leave a folder behind.
  EXPECT_FALSE(fs::exists(h.s.primary().root / "models"));
}

}  // namespace
}  // namespace tessara::routes::models
