/*
 * Checks over HTTP that a registered file is served whole or in part with a content type matching
 * its extension, and that registering another file ends the first one's URL. The order matters:
 * the first id is fetched before the second registration and again after it.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "routes/direct_files/routes.h"
#include "routes/directories/directory_server.h"
#include "services/desktop/direct_file.h"
#include "support/test_env.h"

namespace tessara::routes::direct_files {
namespace {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;

TEST(DirectFileRoute, ServesOnlyTheLatestRegistrationWithRangesAndTheSharedTypes) {
  DirectoryServer server(ExtraRoutes{"/api/direct-files", register_direct_file_routes, true});
  server.state().direct_files = std::make_shared<services::DirectFiles>();
  auto& files = *server.state().direct_files;
  // The upper-case extension also checks that the type lookup ignores case.
  const auto clip = server.temp() / "Clip.M2TS";
  tessara::testing::write_file(clip, "0123456789");
  const auto still = server.temp() / "still.png";
  tessara::testing::write_file(still, "png-bytes");

  const std::string first = services::register_direct_file(files, clip);
  auto whole = server.get("/api/direct-files/" + first);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("content-type"), "video/vnd.dlna.mpeg-tts");
  // Both ends of a byte range are inclusive, so 2-4 selects three bytes, "234".
  server.set_header("Range", "bytes=2-4");
  auto part = server.get("/api/direct-files/" + first);
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "234");
  // Cleared so that the later requests ask for whole files again.
  server.set_header("Range", "");

  const std::string second = services::register_direct_file(files, still);
  auto gone = server.get("/api/direct-files/" + first);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, R"({"detail":"Direct media file is no longer available"})");
  auto image = server.get("/api/direct-files/" + second);
  EXPECT_EQ(image.status, 200u);
  EXPECT_EQ(image.header("content-type"), "image/png");

  // Only this machine may load the file.
  server.set_caller("192.168.1.20");
  // The same id answered 200 just above, so only the changed caller address can explain the
  // refusal.
  EXPECT_EQ(server.get("/api/direct-files/" + second).status, 403u);
}

}  // namespace
}  // namespace tessara::routes::direct_files
