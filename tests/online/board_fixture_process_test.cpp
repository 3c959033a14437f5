// The board fixture as its own process: scripted from a file, ready when it prints its address,
// logging each request as a JSON line, and gone when its standard input closes.
#include <unistd.h>

#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "online/remote_client.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace tessara::online {
namespace {

// Reads one byte at a time so that nothing after the newline is taken from the pipe. The newline
// is not returned. End of input or a read error ends the line early, so a child that dies before
// printing gives an empty string, which the JSON parser rejects with an exception.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(BoardFixtureProcess, ServesItsScriptAndLogsRequests) {
  testing::TempDir dir;
  testing::write_file(dir / "script.json", R"({"tls": true, "names": ["board.test"], "routes": {
      "/posts.json": {"headers": {"Content-Type": "application/json"}, "body": "[{\"id\":3}]"}}})");
  platform::ProcessOptions o;
  o.argv = {TESSARA_BOARD_FIXTURE, (dir / "script.json").string(), (dir / "log.jsonl").string()};
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  auto child = platform::Child::spawn(o);
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  // Blocks until the fixture prints its line; the port and the CA file used below are known only
  // from it.
  const auto ready = nlohmann::json::parse(read_line(out.get()));

  RemoteClientSettings settings;
  settings.ca_file = ready["ca_file"].get<std::string>();
  auto client = build_remote_client(settings);
  const std::string url = "https://board.test:" + std::to_string(ready["port"].get<int>()) + "/posts.json";
  // Sends whatever name it is asked for to loopback, so board.test needs no DNS entry while the
  // URL keeps the name listed in the script.
  const Resolver loopback = [](const std::string&, std::uint16_t) {
    return std::vector<IpAddress>{boost::asio::ip::make_address("127.0.0.1")};
  };
  const auto target = validate_source_url_blocking(*boost::urls::parse_uri(url), true, loopback);
  RemoteRequest req;
  req.url = url;
  remote_auth_headers(req, StoredCredential{"api_key_header", "k-1"});
  const RemoteResponse res = client->send(req, target, TransferKind::Document);
  EXPECT_EQ(res.body, R"([{"id":3}])");

  in = {};  // end of input: the fixture stops
  // The pipe must be closed first, since the fixture runs until its input ends and this would
  // otherwise keep waiting.
  EXPECT_TRUE(child.wait().success());
  // Parsing the whole log as one JSON value works because a single request was made; a second line
  // would make the parse throw.
  const auto line = nlohmann::json::parse(testing::read_file(dir / "log.jsonl"));
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["target"], "/posts.json");
  bool has_key = false;
  for (const auto& h : line["headers"]) has_key = has_key || (h[0] == "x-api-key" && h[1] == "k-1");
  EXPECT_TRUE(has_key) << line.dump();
}

}  // namespace
}  // namespace tessara::online
