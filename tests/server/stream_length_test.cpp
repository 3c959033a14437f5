// Streamed bodies whose length is known in advance go out with Content-Length, not chunked; a
// source that breaks that promise ends the connection instead of desynchronising it.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using testing::HttpClient;
using testing::TestServer;

// Yields one piece per call and then nullopt. It knows nothing of the announced length, so the two
// can be made to disagree.
class Pieces final : public ChunkSource {
 public:
  explicit Pieces(std::vector<std::string> p) : pieces_(p.begin(), p.end()) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (pieces_.empty()) co_return std::nullopt;
    // Moved out before pop_front, which destroys the element; a reference to it would dangle.
    std::string p = std::move(pieces_.front());
    pieces_.pop_front();
    co_return p;
  }

 private:
  std::deque<std::string> pieces_;
};

struct StreamLengthCase {
  const char* name;
  std::optional<std::uint64_t> length;
  std::vector<std::string> pieces;
  std::string wire_body;  // what follows the head on the wire
  bool closed;            // the server ends the connection after it
};

TEST(StreamLength, KnownLengthsFrameTheBodyAndBrokenPromisesEndTheConnection) {
  // "short" promises 10 bytes and delivers 5, so the client can tell only by the close. "long"
  // promises 3 and has 6, of which "abc" alone may be sent. "unknown" goes out as chunks of 2 and
  // 1 bytes and the closing chunk of size 0.
  const StreamLengthCase cases[] = {
      {"exact", 10, {"01234", "56789"}, "0123456789", false},
      {"short", 10, {"01234"}, "01234", true},
      {"long", 3, {"abcdef"}, "abc", true},
      {"unknown", std::nullopt, {"ab", "c"}, "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", false},
  };
  tessara::testing::TempDir dir;
  TestServer server(testing::config_with(dir.path(), [&](Router& r) {
    for (const auto& c : cases) {
      r.get(std::string("/") + c.name, [c](Request&) -> asio::awaitable<Response> {
        Response res(200);
        // A new source for each request; a shared one would already be emptied by the GET when the
        // HEAD arrives.
        res.body = StreamBody{std::make_shared<Pieces>(c.pieces), c.length};
        co_return res;
      });
    }
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server.port());
    client.send_raw(std::string("GET /") + c.name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!c.closed) {
      // A HEAD after it on the same connection proves the framing held.
      client.send_raw(std::string("HEAD /") + c.name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    // Reads until the server closes: for the open cases because the HEAD asks for it, for the
    // others because of the broken length alone.
    const std::string wire = client.read_to_end();
    const auto head_end = wire.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = wire.substr(0, head_end);
    if (c.length) {
      EXPECT_NE(head.find("Content-Length: " + std::to_string(*c.length)), std::string::npos) << head;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    }
    // The 4 skips the blank line that ends the head.
    std::string rest = wire.substr(head_end + 4);
    if (!c.closed) {
      // No piece contains this text, so the first match is the status line of the HEAD answer and
      // whatever stands before it is the GET body.
      const auto second = rest.find("HTTP/1.1 200");
      ASSERT_NE(second, std::string::npos) << rest;
      const std::string second_head = rest.substr(second);
      rest = rest.substr(0, second);
      if (c.length) {
        EXPECT_NE(second_head.find("Content-Length: " + std::to_string(*c.length)), std::string::npos);
      }
      // Ending in the blank line means that not one body byte follows the second head.
      EXPECT_TRUE(second_head.ends_with("\r\n\r\n")) << "a HEAD answer carries no body";
    }
    EXPECT_EQ(rest, c.wire_body);
  }
}

}  // namespace
}  // namespace tessara::server
