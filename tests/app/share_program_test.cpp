// A shared video reached from another machine: the program in one network namespace (with a
// default route, so it finds its LAN address), a peer in a second one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "server/jwt.h"
#include "services/accounts/signing_secret.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

// Starts the program on a prepared library and moves the test thread between two network
// namespaces, so that the guard in force decides whether a request comes from the host or the
// peer. Each guard is released before the next is entered. The host side creates the first share
// and reads the signing secret; the peer side tries playback, library access and share creation.
// The ids come from polling the catalogue databases on disk. At the end one share is deleted and
// the program restarted, after which neither token may work.
constexpr std::uint16_t kShareProgramPort = 8790;  // the namespace is the program's own
// Each character stands for its own position, so a byte range can be checked by eye: bytes 3 to 8
// are "345678".
constexpr const char* kClip = "0123456789abcdefghijklmnopqrstuvwxyz";

// Two watched folders with one clip each: directory 1 is visible on the LAN, directory 2 is not.
void share_program_make_library(const fs::path& data) {
  // Closed when this function returns, which is before the program opens the same folder.
  db::LibraryContext primary = db::open_library(data, "Local Library");
  for (int dir : {1, 2}) {
    const fs::path folder = data / ("videos" + std::to_string(dir));
    fs::create_directories(folder);
    tessara::testing::write_file(folder / "clip.mp4", dir == 1 ? kClip : "a different clip");
    // The ids are set by hand because the requests below name directories 1 and 2. Only
    // lan_visible differs in their flags.
    primary.pool.get()->execute(
        "INSERT INTO watch_directories (id, path, lan_visible, family_safe) VALUES (?1, ?2, ?3, 1)", dir,
        folder.string(), dir == 1 ? 1 : 0);
  }
  // Id, name and access level must match the claims the test signs later. The password hash is a
  // dummy, as the test never logs in.
  primary.pool.get()->execute(
      "INSERT INTO users (id, username, password_hash, access_level, can_write) VALUES (8, 'writer', 'x', "
      "'local_network', 1)");
  // Carries the uuid of the library just created, so settings and database agree on it.
  tessara::testing::write_file(data / "settings.json",
                               R"({"library_uuid":")" + primary.uuid + R"(","network":{"local_network_enabled":true}})");
}

// The id the program's start-up scan gave the clip of a directory (0 until it is catalogued).
std::int64_t catalogued_id(const fs::path& data, int dir) {
  const fs::path file = db::directory_db_path(data / "directories", dir);
  if (!fs::exists(file)) return 0;
  try {
    // Read-only, since the program may be writing this database while the test polls it.
    auto conn = db::Connection::open(file, db::OpenMode::ReadOnly);
    return conn.query_optional<std::int64_t>("SELECT id FROM images WHERE original_filename = 'clip.mp4'").value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(ShareProgram, APeerWatchesByTokenAloneAndCreatesOnlyWhatItMaySee) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();
  tessara::testing::TempDir data;
  share_program_make_library(data.path());

  // Entered before the program starts, because a child process inherits the network namespace of
  // the thread that launches it.
  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  // Optional so that the test can stop the program and start it again on the same data.
  std::optional<tessara::testing::Program> program(std::in_place, data.path(), kShareProgramPort);
  ASSERT_TRUE(program->ready()) << program->output();
  std::int64_t visible = 0, hidden_id = 0;
  ASSERT_TRUE(tessara::testing::eventually([&] {
    visible = catalogued_id(data.path(), 1);
    hidden_id = catalogued_id(data.path(), 2);
    return visible > 0 && hidden_id > 0;
  })) << program->output();
  const std::string visible_body = R"({"image_id": )" + std::to_string(visible) + R"(, "directory_id": 1})";
  // Works without an account from the host itself; the same body sent by the peer without one gets
  // 401 below.
  ProgramReply made = tessara::testing::http(kShareProgramPort, "POST", "/api/share/create", visible_body);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = Json::parse(made.body)["token"];
  const Json net = Json::parse(tessara::testing::http(kShareProgramPort, "GET", "/api/share/network-info").body);
  // Asked over loopback, yet the answer must be the address other machines can reach.
  EXPECT_EQ(net["local_ip"], NamespacePair::kHostAddress);
  EXPECT_EQ(net["port"], kShareProgramPort);
  // Read from the running program's data folder, so the token signed with it is one the program
  // accepts.
  const std::string secret = *services::read_protected_text(data / ".credentials" / "jwt-signing-secret");
  const std::string writer =
      "Authorization: Bearer " +
      server::encode_access_token({}, server::Claims{8, "writer", "local_network", true, {}, {}, {}},
                                  server::HmacKey::from_secret(secret));
  at_host.reset();

  std::optional<NamespacePair::Entered> at_peer(std::in_place, pair.peer());
  ASSERT_TRUE(at_peer->ok());
  // The time limit can be set per call because the event stream does not end by itself.
  auto peer = [&](const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::string>& headers = {},
                  std::chrono::milliseconds bound = std::chrono::seconds(180)) {
    return tessara::testing::http_at(NamespacePair::kHostAddress, kShareProgramPort, method, target, body, headers, bound);
  };
  const std::string base = "/api/share/" + token;

  ProgramReply info = peer("GET", base + "/info");
  ASSERT_EQ(info.status, 200) << info.body;
  ASSERT_FALSE(Json::parse(info.body)["image"].is_null()) << program->output();
  const Json item = Json::parse(info.body)["image"];
  // The host created this share over loopback; the peer's own share further down must show the
  // peer's address instead.
  EXPECT_EQ(Json::parse(info.body)["created_by_ip"], "127.0.0.1");
  // "media" is a relative name, so a player resolves it next to the playlist, to /hls/media. The
  // end marker straight after it closes the list.
  EXPECT_NE(peer("GET", base + "/hls/playlist.m3u8").body.find(",\nmedia\n#EXT-X-ENDLIST\n"), std::string::npos);
  ProgramReply part = peer("GET", base + "/hls/media", "", {"Range: bytes=3-8"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "345678");
  // The stream stays open: read what arrives within a moment.
  ProgramReply events = peer("GET", base + "/events", "", {}, std::chrono::milliseconds(1500));
  EXPECT_EQ(events.status, 200);
  EXPECT_NE(events.body.find(R"("type":"connected")"), std::string::npos) << events.body;

  // The token opens the session, not the library.
  EXPECT_EQ(peer("GET", item["url"]).status, 401);
  EXPECT_EQ(peer("GET", "/api/images/" + std::to_string(hidden_id) + "/file?directory_id=2&library_id=primary").status,
            401);
  // A well-formed but unknown token is answered with 404, not 401.
  EXPECT_EQ(peer("GET", "/api/share/00000000-0000-4000-8000-000000000000/info").status, 404);

  EXPECT_EQ(peer("POST", "/api/share/create", visible_body).status, 401);
  // A valid writer gets the answer for a directory that does not exist, so the reply does not
  // reveal that directory 2 is there.
  ProgramReply hidden = peer("POST", "/api/share/create", R"({"image_id": )" + std::to_string(hidden_id) + R"(, "directory_id": 2})",
                             {writer});
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, R"({"detail":"Directory not found"})");
  // A second session for the same clip, used below to show that deleting the first leaves others
  // alone.
  ProgramReply own = peer("POST", "/api/share/create", visible_body, {writer});
  ASSERT_EQ(own.status, 200) << own.body;
  const std::string peer_token = Json::parse(own.body)["token"];
  EXPECT_EQ(Json::parse(peer("GET", "/api/share/" + peer_token + "/info").body)["created_by_ip"],
            NamespacePair::kPeerAddress);

  at_peer.reset();
  at_host.emplace(pair.host());
  EXPECT_EQ(tessara::testing::http(kShareProgramPort, "DELETE", base).status, 200);
  at_host.reset();
  at_peer.emplace(pair.peer());
  EXPECT_EQ(peer("GET", base + "/info").status, 404);
  EXPECT_EQ(peer("GET", "/api/share/" + peer_token + "/info").status, 200);

  // Sessions live in memory only: after a restart no token opens anything.
  at_peer.reset();
  at_host.emplace(pair.host());
  // The old program has to be gone first: both use the same port and data folder.
  program.reset();
  program.emplace(data.path(), kShareProgramPort);
  ASSERT_TRUE(program->ready()) << program->output();
  at_host.reset();
  at_peer.emplace(pair.peer());
  // The first token was already deleted; peer_token still worked just before the restart, so it is
  // the one that proves sessions are not kept.
  for (const std::string& t : {token, peer_token}) {
    for (const std::string route : {"/info", "/hls/playlist.m3u8", "/hls/media", "/events"}) {
      SCOPED_TRACE(route);
      ProgramReply r = peer("GET", "/api/share/" + t + route);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"detail":"Share session ')" + t + R"(' not found"})");
    }
    EXPECT_EQ(peer("POST", "/api/share/" + t + "/sync", R"({"is_playing": true, "current_time": 1})").status, 404);
  }
  at_peer.reset();
  at_host.emplace(pair.host());
  // Stopped while the host guard is in force. That guard was declared after the pair, so it is
  // released before the namespaces are torn down.
  program.reset();
}

}  // namespace
}  // namespace tessara::app
