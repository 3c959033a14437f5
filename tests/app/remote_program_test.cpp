// Two real programs, headless, each with its own data folder and port: the first one's /remote
// target is the second, set at start through the desktop command, and the second watches a folder
// with enough pictures for a second page of 50.
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/json.h"
#include "support/image_fixtures.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::eventually;
using tessara::testing::free_port;
using tessara::testing::Program;
using tessara::testing::ProgramReply;
using tessara::testing::TempDir;

// Asks an upstream program directly and a second program through /remote for the same things, then
// compares status, body and headers. The upstream has to be ready first because its URL is part of
// the second program's start-up environment, and the comparisons wait until the import has
// settled. Reply heads are split into lower-case name and value pairs by one helper, on which the
// header lookup and the comparison are built. The second program is a separate binary expected
// beside the running test, found through /proc/self/exe and therefore on Linux only.
fs::path remote_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "brindlehub-remote-test"; }

// Sends an empty body; extra headers are whole "Name: value" lines.
ProgramReply remote_program_get(std::uint16_t port, const std::string& target,
                                const std::vector<std::string>& headers = {}, const std::string& method = "GET") {
  return tessara::testing::http_at("127.0.0.1", port, method, target, "", headers);
}

// The header lines of a reply head as (lower-case name, value), in order.
std::vector<std::pair<std::string, std::string>> remote_program_headers(const ProgramReply& r) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starting at the first line break skips the status line. A head without a line break gives an
  // empty list.
  std::size_t at = r.head.find("\r\n");
  // At the top of each round, at is the position of the line break just before the line to be
  // read.
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    at = r.head.find("\r\n", start);
    // The last line may have no line break after it; it then runs to the end of the head.
    const std::string line = r.head.substr(start, at == std::string::npos ? std::string::npos : at - start);
    const auto colon = line.find(':');
    // Skips lines that are not headers, such as the empty line that ends a head.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The cast matters: tolower is undefined for negative values, which a plain char can hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // "Content-Length: 40" becomes "content-length" and "40". For an empty or blank value the
    // search gives npos, and erase then clears it all.
    value.erase(0, value.find_first_not_of(' '));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The last value of a header (the proxy keeps only the last of a repeated one).
std::optional<std::string> remote_program_header(const ProgramReply& r, std::string_view name) {
  // The name must be given in lower case. The result stays empty when the header is absent, which
  // differs from a header with an empty value.
  std::optional<std::string> value;
  for (const auto& [n, v] : remote_program_headers(r))
    if (n == name) value = v;
  return value;
}

// Every end-to-end header of the direct answer comes back through /remote with the same value;
// only the date and the per-connection framing may differ.
void expect_same_headers(const ProgramReply& direct, const ProgramReply& relayed) {
  // Walks the direct answer only, so an extra header on the relayed side goes unreported, apart
  // from the transfer-encoding check at the end.
  for (const auto& header : remote_program_headers(direct)) {
    const std::string& name = header.first;
    if (name == "date" || name == "connection" || name == "keep-alive" || name == "transfer-encoding") continue;
    EXPECT_EQ(remote_program_header(relayed, name), remote_program_header(direct, name)) << name << "\n" << relayed.head;
  }
  // Holds even if the direct answer was chunked, since that header is skipped in the loop.
  EXPECT_FALSE(remote_program_header(relayed, "transfer-encoding")) << relayed.head;
}

TEST(RemoteProgram, SecondProgramAnswersThroughRemoteAsItDoesDirectly) {
  ASSERT_TRUE(fs::exists(remote_program())) << "program not built: " << remote_program();
  TempDir tmp;
  const fs::path pictures = tmp / "pictures";
  fs::create_directories(pictures);
  // With 50 to a page, 60 pictures leave exactly 10 on page 2.
  constexpr int kPictures = 60;
  // Width and red value change with i, so no two pictures are alike. The largest red value is 4 *
  // 59 = 236, which still fits in a byte.
  for (int i = 0; i < kPictures; ++i)
    tessara::testing::write_solid(pictures / fmt::format("p{:02}.png", i), 24 + static_cast<std::uint32_t>(i), 16,
                                  {static_cast<std::uint8_t>(4 * i), 90, 200, 255});

  Program upstream(tmp / "upstream-data", free_port());
  ASSERT_TRUE(upstream.ready()) << upstream.output();
  const auto created = tessara::testing::http(upstream.port(), "POST", "/api/directories",
                                              Json{{"path", pictures.string()}, {"name", "Pictures"}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string page = "/api/images?page=2&per_page=50";
  // The total has to reach 60 before anything is compared; until then page 2 may be empty or
  // short.
  ASSERT_TRUE(eventually(
      [&] {
        const Json j = Json::parse(remote_program_get(upstream.port(), page).body, nullptr, false);
        return j.is_object() && j.value("total", 0) == kPictures;
      },
      std::chrono::seconds(120)))
      << upstream.output();

  const std::string upstream_url = "http://127.0.0.1:" + std::to_string(upstream.port());
  Program local(tmp / "local-data", free_port(),
                {{"TESSARA_TEST_SET_REMOTE_PROXY", Json{{"url", upstream_url}}.dump()}}, {}, remote_program());
  ASSERT_TRUE(local.ready()) << local.output();
  // The setting is applied by a command during start-up, so readiness alone is not enough; its
  // result is awaited in the program's output.
  ASSERT_TRUE(eventually([&] { return local.count("set_remote_proxy: ok null") == 1; })) << local.output();
  EXPECT_EQ(local.count("[Proxy] Setting remote proxy to: Some(\"" + upstream_url + "\") (fallback: None)"), 1u);

  // The listing, once the import has settled (the same answer directly before and after).
  ProgramReply direct, relayed;
  // Asks directly, through the relay, then directly again. Equal bodies in all three mean the
  // listing did not change in between, and the last round's replies stay in direct and relayed for
  // the checks below.
  ASSERT_TRUE(eventually(
      [&] {
        direct = remote_program_get(upstream.port(), page);
        relayed = remote_program_get(local.port(), "/remote" + page);
        return direct.status == 200 && remote_program_get(upstream.port(), page).body == direct.body &&
               relayed.body == direct.body;
      },
      std::chrono::seconds(60)))
      << relayed.status << " " << relayed.body;
  EXPECT_EQ(relayed.status, 200);
  expect_same_headers(direct, relayed);
  const Json listed = Json::parse(direct.body);
  ASSERT_EQ(listed["images"].size(), 10u) << direct.body;

  // An item's file: whole, a range of it, and HEAD.
  const Json& item = listed["images"][0];
  // The types are checked first because the get calls below would throw on a null id.
  ASSERT_TRUE(item["directory_id"].is_number_integer() && item["library_id"].is_string()) << item.dump();
  const std::string file =
      fmt::format("/api/images/{}/file?directory_id={}&library_id={}", item["id"].get<std::int64_t>(),
                  item["directory_id"].get<std::int64_t>(), item["library_id"].get<std::string>());
  const ProgramReply whole = remote_program_get(upstream.port(), file);
  ASSERT_EQ(whole.status, 200) << whole.body;
  const std::string bytes = whole.body;
  // Makes sure the range used below lies wholly inside the file.
  ASSERT_GT(bytes.size(), 60u);
  const ProgramReply relayed_whole = remote_program_get(local.port(), "/remote" + file);
  EXPECT_EQ(relayed_whole.status, 200);
  EXPECT_EQ(relayed_whole.body, bytes);
  expect_same_headers(whole, relayed_whole);
  EXPECT_EQ(remote_program_header(relayed_whole, "content-length"), std::to_string(bytes.size()));

  // Both ends of a byte range are included: 10 to 49 is 40 bytes, hence substr(10, 40) and a
  // content-length of 40.
  const std::vector<std::string> range = {"Range: bytes=10-49"};
  const ProgramReply part = remote_program_get(upstream.port(), file, range);
  const ProgramReply relayed_part = remote_program_get(local.port(), "/remote" + file, range);
  ASSERT_EQ(part.status, 206) << part.head;
  EXPECT_EQ(relayed_part.status, 206) << relayed_part.head;
  EXPECT_EQ(relayed_part.body, bytes.substr(10, 40));
  expect_same_headers(part, relayed_part);
  EXPECT_EQ(remote_program_header(relayed_part, "content-length"), "40");
  // The number after the slash is the size of the whole file, not of the part.
  EXPECT_EQ(remote_program_header(relayed_part, "content-range"), fmt::format("bytes 10-49/{}", bytes.size()));

  // HEAD must give the headers of a full GET without the body, so content-length is still the
  // whole file's size.
  const ProgramReply head = remote_program_get(upstream.port(), file, {}, "HEAD");
  const ProgramReply relayed_head = remote_program_get(local.port(), "/remote" + file, {}, "HEAD");
  EXPECT_EQ(relayed_head.status, 200);
  EXPECT_TRUE(relayed_head.body.empty());
  expect_same_headers(head, relayed_head);
  EXPECT_EQ(remote_program_header(relayed_head, "content-length"), std::to_string(bytes.size()));
}

}  // namespace
}  // namespace tessara::app
