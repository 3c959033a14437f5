/*
 * Sends picture addresses through copy_image_to_clipboard and checks either the pixels that reach
 * the clipboard or the wording of the failure. A test puts an answer under a path of the local
 * server, calls copy with its url, and then looks at what the host's clipboard callback stored.
 * The callback and the server's handler both take mu for the state they share with the test, so a
 * test must not hold it during a copy. The download limit is tested on the loader directly,
 * without a dispatcher.
 */
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "services/desktop/clipboard_image.h"
#include "support/fake_http_server.h"
#include "support/image_fixtures.h"

namespace tessara::commands::testing {
namespace {

using core::Json;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;

class ClipboardCommandsTest : public CommandFixture {
 protected:
  ClipboardCommandsTest() {
    host.write_clipboard_image = [this](std::shared_ptr<const platform::ClipboardImage> image,
                                        platform::ClipboardDone done) {
      {
        // The lock ends before done is called, so whatever the reply sets off runs without mu
        // held. A refusal leaves the stored picture as it was.
        std::lock_guard lock(mu);
        if (!refusal) clipboard = image;
      }
      done(refusal);
    };
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer.port()) + path; }
  std::optional<CommandReply> copy(const std::string& address) {
    return call("copy_image_to_clipboard", Json{{"imageUrl", address}});
  }
  std::string bytes_of(const std::string& name, int channels, std::array<std::uint8_t, 4> colour) {
    const auto p = dir.path() / name;
    tessara::testing::write_solid(p, 3, 2, colour, channels);
    return tessara::testing::read_file(p);
  }

  std::mutex mu;
  std::shared_ptr<const platform::ClipboardImage> clipboard;
  std::optional<std::string> refusal;
  std::map<std::string, FakeResponse> answers;
  // Declared after the mutex and the map, so it is destroyed before the members its handler uses.
  // A path without an answer gets the 404 that the error test relies on.
  FakeHttpServer peer{[this](const FakeRequest& r) {
    std::lock_guard lock(mu);
    auto it = answers.find(r.target);
    return it == answers.end() ? FakeResponse{404, "missing", "Not Found", "text/plain"} : it->second;
  }};
};

TEST_F(ClipboardCommandsTest, PicturesLandAsRgbaWhateverTheirContentType) {
  struct Case {
    std::string name;
    int channels;
    std::array<std::uint8_t, 4> colour;
    std::array<std::uint8_t, 4> expected;
  };
  // Colours are given in the file's own channels, with unused places left at zero. Grey spreads
  // over red, green and blue, and a missing alpha becomes 255; with two channels the second value
  // is the alpha, so {90, 60} must arrive as {90, 90, 90, 60}.
  const std::vector<Case> cases = {
      {"rgb.png", 3, {10, 200, 30, 0}, {10, 200, 30, 255}},
      {"grey.png", 1, {77, 0, 0, 0}, {77, 77, 77, 255}},
      {"alpha.png", 4, {1, 2, 3, 128}, {1, 2, 3, 128}},
      {"grey-alpha.webp", 2, {90, 60, 0, 0}, {90, 90, 90, 60}},
      {"photo.tif", 3, {5, 6, 7, 0}, {5, 6, 7, 255}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      // Served under a misleading type: the signature decides.
      answers["/" + c.name] = FakeResponse{200, bytes_of(c.name, c.channels, c.colour), "OK", "text/html"};
    }
    EXPECT_EQ(copy(url("/" + c.name)), ok(R"({"success":true})")) << c.name;
    std::lock_guard lock(mu);
    ASSERT_TRUE(clipboard) << c.name;
    EXPECT_EQ(clipboard->width, 3);
    EXPECT_EQ(clipboard->height, 2);
    // 3 x 2 pixels of 4 bytes make 24, with no padding between rows. Offset 20 is the sixth and
    // last pixel, so the check below also shows that the buffer is filled to its end.
    ASSERT_EQ(clipboard->rgba.size(), 24u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(clipboard->rgba[20 + i], c.expected[i]) << c.name << " channel " << i;
    // Emptied so that the next case cannot pass on this picture.
    clipboard.reset();
  }
}

// An answer that arrives but is an HTTP error or no picture settles the command normally with
// success false; an address that cannot be fetched rejects the command itself.
TEST_F(ClipboardCommandsTest, ErrorAnswersAreRepliesAndTransportFailuresRejections) {
  {
    std::lock_guard lock(mu);
    answers["/page"] = FakeResponse{200, "<html><body>hi</body></html>", "OK", "text/html"};
    answers["/pic.png"] = FakeResponse{200, bytes_of("pic.png", 3, {1, 1, 1, 0}), "OK", "image/png"};
  }
  EXPECT_EQ(copy(url("/nothing.png")), ok(R"({"success":false,"error":"HTTP error: 404 Not Found"})"));
  auto page = copy(url("/page"));
  ASSERT_TRUE(page && page->ok);
  EXPECT_EQ(Json::parse(page->value)["error"].get<std::string>().rfind("Failed to decode image for clipboard: ", 0), 0u);

  // An address without scheme or host, a scheme other than HTTP, and a local port where no server
  // is expected.
  for (const std::string bad : {"/api/images/1/file", "file:///etc/hostname", "http://127.0.0.1:1/x.png"}) {
    auto r = copy(bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok) << bad;
    EXPECT_EQ(r->value.rfind("Failed to fetch image: ", 0), 0u) << r->value;
  }
  std::lock_guard lock(mu);
  EXPECT_FALSE(clipboard);
}

TEST_F(ClipboardCommandsTest, AClipboardRefusalIsReportedInTheReply) {
  {
    std::lock_guard lock(mu);
    answers["/pic.png"] = FakeResponse{200, bytes_of("pic.png", 3, {1, 1, 1, 0}), "OK", "image/png"};
  }
  // Set before the call because the callback reads it while answering; its text must come back
  // behind the command's own prefix.
  refusal = "no clipboard owner";
  EXPECT_EQ(copy(url("/pic.png")),
            ok(R"({"success":false,"error":"Failed to write image to clipboard: no clipboard owner"})"));
}

TEST(ClipboardLimits, ADownloadOverTheLimitFailsWhileReading) {
  // The body is 4096 bytes against a limit of 1024. The expected prefix belongs to reading the
  // data, which sets this apart from a failed fetch.
  FakeHttpServer big([](const FakeRequest&) { return FakeResponse{200, std::string(4096, 'x'), "OK", "image/png"}; });
  try {
    services::load_clipboard_picture("http://127.0.0.1:" + std::to_string(big.port()) + "/big.png", {std::chrono::seconds(30), 1024});
    ADD_FAILURE() << "loaded";
  } catch (const services::ClipboardFetchError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read image data: ", 0), 0u) << e.what();
  }
}

TEST_F(ClipboardCommandsTest, TheContextMenuOnlyAnswers) {
  for (const Json& options : {Json::object(), Json{{"imageUrl", "http://x/a.png"}, {"filePath", "/a.png"}, {"isVideo", true}},
                              Json::array({nullptr, nullptr, nullptr})})
    EXPECT_EQ(call("show_image_context_menu", Json{{"options", options}}), ok("null")) << options.dump();
}

}  // namespace
}  // namespace tessara::commands::testing
