/*
 * Checks the app-update routes on a real listener: whether a package is offered, what the download
 * sends, and which client versions are told to update. The fixture supplies two places where a
 * package may lie, an "updates" folder beside the library root and a temporary program folder, and
 * the route test fills them step by step, so its checks depend on their order. The version rule is
 * tested apart, as a plain function without a server.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "routes/app_update/routes.h"
#include "routes/directories/directory_server.h"
#include "support/test_env.h"

namespace tessara::routes::app_update {
namespace {

namespace fs = std::filesystem;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;

class AppUpdateRoutesTest : public ::testing::Test {
 protected:
  AppUpdateRoutesTest()
      : srv(ExtraRoutes{"/api/app-update", [this](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                             register_app_update_routes(g, std::move(s), {exe_dir.path()});
                           }}) {}
  fs::path updates() const { return srv.primary().root.parent_path() / "updates"; }

  // Declared before srv because the route registration reads its path, and the folder must outlast
  // the server.
  tessara::testing::TempDir exe_dir;
  DirectoryServer srv;
};

TEST_F(AppUpdateRoutesTest, OffersOnlyARegularPackageFileUnderTheOneName) {
  auto check = [&](const std::string& query = "") { return srv.get("/api/app-update/check" + query); };
  EXPECT_EQ(check().body, R"({"apk_available":false,"update_available":true,"version":"2.1.0"})");
  auto missing = srv.get("/api/app-update/download");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"detail":"APK file not found"})");

  // A folder of the package's name does not count.
  fs::create_directories(updates() / "BrindleHub.apk");
  EXPECT_EQ(check().json()["apk_available"], false);
  EXPECT_EQ(srv.get("/api/app-update/download").status, 404u);

  tessara::testing::write_file(updates() / "Tessara.apk", "apk-in-updates");
  // The two files hold different text, so the downloaded body shows which one was served.
  tessara::testing::write_file(exe_dir.path() / "BrindleHub.apk", "apk-beside-program");
  EXPECT_EQ(check("?platform=android").json()["apk_available"], true);
  // The platform is compared with case: "android" is offered the package, "Android" is not.
  for (const char* other : {"iOS", "Android"}) EXPECT_EQ(check(std::string("?platform=") + other).json()["apk_available"], false);
  auto download = srv.get("/api/app-update/download");
  EXPECT_EQ(download.status, 200u);
  EXPECT_EQ(download.body, "apk-in-updates");
  EXPECT_EQ(download.header("content-type"), "application/vnd.android.package-archive");
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"BrindleHub.apk\"");
  EXPECT_EQ(download.header("content-length"), "14");

  // A repeated parameter is refused even when both values agree.
  EXPECT_EQ(check("?platform=android&platform=android").status, 400u);
  EXPECT_EQ(check("?current_version=1&current_version=2").status, 400u);
}

TEST(AppUpdateVersion, OnlyALowerOrUnparsableVersionIsOffered) {
  struct Case {
    const char* version;
    bool update;
  };
  // Numbers compare as numbers, so 10.0.0 is above 2.1.0. A pre-release ranks below its release,
  // build metadata is ignored, and a malformed version such as "2.1" or "02.1.0" is offered the
  // update.
  const Case cases[] = {{"2.1.0", false},  {"2.1.1", false},        {"3.0.0", false}, {"2.1.0+build.7", false},
                        {"2.0.9", true},   {"0.0.0", true},         {"2.1.0-rc.1", true}, {"1.99.99", true},
                        {"2.1", true},     {"v2.1.0", true},        {"02.1.0", true}, {"", true},
                        {"2.1.0-", true},  {"10.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(update_available_for(c.version), c.update) << c.version;
}

}  // namespace
}  // namespace tessara::routes::app_update
