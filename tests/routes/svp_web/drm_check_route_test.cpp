// The web-video check route on the real listener behind the access-control layer, with a fake
// yt-dlp first on PATH that records its arguments and replays a scripted answer.
#include "routes/svp_web/routes.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "routes/directories/directory_server.h"
#include "server/jwt.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"
#include "routes/svp_web/svp_web_fixture.h"

namespace tessara::routes::svp_web {
namespace {

namespace fs = std::filesystem;
using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::PathFirst;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using testing::FakeYtDlp;
using DrmServer = testing::SvpWebServer;

// Each row scripts the JSON that yt-dlp prints on success and gives the summary the route must
// derive from it.
TEST(DrmCheckRoute, ReadsTheReport) {
  FakeYtDlp fake;
  DrmServer s;
  struct Case {
    const char* report;
    const char* answer;
  };
  // The key drm_style marks the item as protected even when its value is null, and a title that is
  // not a string becomes null. Upcoming items count as live; post_live does not, unless is_live is
  // true. A report that is an array gives the defaults, whatever its elements say.
  const Case cases[] = {
      {R"({"title":"clip","live_status":"not_live"})", R"({"drm":false,"live":false,"title":"clip"})"},
      {R"({"drm_style":null,"title":5})", R"({"drm":true,"live":false,"title":null})"},
      {R"({"drm":true})", R"({"drm":true,"live":false,"title":null})"},
      {R"({"drm":"yes","_has_drm":true})", R"({"drm":true,"live":false,"title":null})"},
      {R"({"live_status":"is_upcoming"})", R"({"drm":false,"live":true,"title":null})"},
      {R"({"live_status":"post_live"})", R"({"drm":false,"live":false,"title":null})"},
      {R"({"live_status":"post_live","is_live":true})", R"({"drm":false,"live":true,"title":null})"},
      {R"([{"drm":true,"is_live":true,"title":"x"}])", R"({"drm":false,"live":false,"title":null})"},
  };
  for (const auto& c : cases) {
    fake.answer(0, c.report);
    Reply r = s.check("https://example.test/v");
    ASSERT_EQ(r.status, 200u) << c.report << r.body;
    EXPECT_EQ(r.json(), Json::parse(c.answer)) << c.report;
  }
  // The address goes as sent, after the end-of-options marker.
  write_file(fake.log, "");
  EXPECT_EQ(s.check(" http://example.test/a?b=1 ").status, 200u);
  // The log has one argument per line and a blank line after each run: first the version check,
  // then the real call. The spaces around the address survive, so blanks are not trimmed before it
  // is handed over.
  EXPECT_EQ(read_file(fake.log), "--version\n\n--dump-json\n--no-playlist\n--\n http://example.test/a?b=1 \n\n");
}

// A failed run is not always an error answer: when its error text mentions DRM, in upper or lower
// case, the route answers 200 with drm set and the trimmed text in error. Other failures and
// unreadable output give 500.
TEST(DrmCheckRoute, Failures) {
  FakeYtDlp fake;
  DrmServer s;
  struct Case {
    int rc;
    const char* out;
    const char* err;
    unsigned status;
    const char* body;  // whole answer, or the start of "detail"
  };
  const Case cases[] = {
      {1, "", "ERROR: This video is DRM protected\n", 200,
       R"({"drm":true,"live":false,"title":null,"error":"ERROR: This video is DRM protected"})"},
      {1, "", "  has drm  ", 200, R"({"drm":true,"live":false,"title":null,"error":"has drm"})"},
      {2, "", " ERROR: Unsupported URL \n", 500, "yt-dlp failed: ERROR: Unsupported URL"},
      {0, "not json", "", 500, "Failed to parse yt-dlp JSON output: "},
  };
  for (const auto& c : cases) {
    fake.answer(c.rc, c.out, c.err);
    Reply r = s.check("https://example.test/v");
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    // Successful rows are compared as whole objects. For the others just the start of the detail
    // is checked, since the parse failure may be followed by the parser's own message.
    if (c.status == 200)
      EXPECT_EQ(r.json(), Json::parse(c.body));
    else
      EXPECT_EQ(r.detail().rfind(c.body, 0), 0u) << r.detail();
  }
}

// The tool check comes before the address check, so even a refused address leaves one --version
// run in the log, but no --dump-json run.
TEST(DrmCheckRoute, RefusalsRunNothingButTheVersionCheck) {
  FakeYtDlp fake;
  DrmServer s;
  struct Case {
    const char* url;
    const char* detail;
  };
  const Case cases[] = {
      {" ", "URL cannot be empty"},
      {"file:///etc/passwd", "URL must be an http or https address"},
      {"ftp://h/x", "URL must be an http or https address"},
      {"--exec=touch x", "URL must be an http or https address"},
      {"example.test/v", "URL must be an http or https address"},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so the log shows what this one request started.
    write_file(fake.log, "");
    Reply r = s.check(c.url);
    EXPECT_EQ(r.status, 400u) << c.url;
    EXPECT_EQ(r.detail(), c.detail) << c.url;
    EXPECT_EQ(read_file(fake.log), "--version\n\n") << c.url;
  }
  // Leaving out the address altogether is also answered with 400.
  EXPECT_EQ(s.server.get("/api/settings/svp/web/drm-check").status, 400u);

  // Makes the fake fail its version check. An installed tool that does not work gets the same 503
  // as a missing one.
  write_file(fake.dir / "version_rc", "1");
  Reply broken = s.check("https://example.test/v");
  EXPECT_EQ(broken.status, 503u);
  EXPECT_EQ(broken.detail(), "yt-dlp is not installed or not found in PATH");

  TempDir empty;
  // Leaves only an empty directory on PATH, so neither the fake nor a real yt-dlp can be found.
  // The object is named so that the setting lasts through the request below.
  PathFirst none(empty.path(), /*only=*/true);
  Reply missing = s.check("https://example.test/v");
  EXPECT_EQ(missing.status, 503u);
  EXPECT_EQ(missing.detail(), "yt-dlp is not installed or not found in PATH");
}

// Access control comes before the route: without a credential not even the version check runs,
// unlike a refused address, which still logs one.
TEST(DrmCheckRoute, OtherMachinesNeedACredential) {
  FakeYtDlp fake;
  DrmServer s;
  s.server.set_caller("192.168.1.20");
  Reply anonymous = s.check("https://example.test/v");
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(read_file(fake.log), "");  // refused before anything ran
  // The caller's address stays the same, so the credential alone turns the 401 into a 200.
  s.server.set_header("Authorization", "Bearer " + s.token(false));
  EXPECT_EQ(s.check("https://example.test/v").status, 200u);
}

}  // namespace
}  // namespace tessara::routes::svp_web
