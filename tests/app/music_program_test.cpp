// The music API in the real program: tracks made with ffmpeg in a folder added through the API,
// a second library mounted at start from its mounted_libraries row, and callers on another
// machine (a network namespace joined to the program's by a veth pair).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "platform/process.h"
#include "server/jwt.h"
#include "services/accounts/signing_secret.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::app::music_program {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::eventually;
using tessara::testing::Program;
using tessara::testing::program_path;
using tessara::testing::run_ffmpeg;
using tessara::testing::TempDir;

// status stays 0 when no usable reply came, so a failed connection shows up as a wrong status.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
  // Falls back to the raw body in angle brackets, so a reply without a detail field does not match
  // an expected text and the failure message still shows it.
  std::string detail() const {
    Json j = json();
    return j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : "<" + body + ">";
  }
};

// One HTTP/1.0 request to `ip`:`port` with extra header lines.
Answer music_program_request(const std::string& ip, std::uint16_t port, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers = {}, const std::string& body = {}) {
  Answer out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // Bounds a single recv to 60 s: a server that falls silent ends the read loop instead of hanging
  // the test.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  // HTTP/1.0 without keep-alive: the server is expected to close the connection after its reply,
  // and the read loop below takes that close as the end of the body.
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: " + ip + ":" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return out;
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // In 'HTTP/1.1 200' the status is the three characters from offset 9, so 12 characters is the
  // least that can be parsed.
  if (raw.rfind("HTTP/", 0) != 0 || raw.size() < 12) return out;
  out.status = std::stoi(raw.substr(9, 3));
  auto split = raw.find("\r\n\r\n");
  out.head = raw.substr(0, split);
  if (split != std::string::npos) out.body = raw.substr(split + 4);
  return out;
}

// The command acts on the network namespace of the thread that starts it. The test uses this to
// configure both ends of the veth pair: one from its own thread, the other from the peer thread.
bool run_ip(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(120);
  return platform::run_process(o).success();
}

using Meta = std::vector<std::pair<std::string, std::string>>;

void make_audio(const fs::path& out, const std::string& codec, const Meta& meta,
                const std::optional<fs::path>& picture = std::nullopt) {
  std::vector<std::string> args = {"-f", "lavfi", "-t", "1", "-i", "sine=frequency=440:sample_rate=8000"};
  // The picture is a second input and is stored unchanged as cover art. Once one stream is mapped
  // by hand ffmpeg stops choosing streams itself, so the audio needs its own -map.
  if (picture)
    args.insert(args.end(), {"-i", picture->string(), "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-disposition:v",
                             "attached_pic"});
  args.insert(args.end(), {"-c:a", codec});
  for (const auto& [k, v] : meta) args.insert(args.end(), {"-metadata", k + "=" + v});
  args.push_back(out.string());
  ASSERT_TRUE(run_ffmpeg(args)) << out;
}

// Prepares the whole data folder before the program runs: media files, then library B, whose uuid
// the primary library's mounted_libraries row needs, then the primary with its users and settings.
class MusicProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
    music = tmp / "music";
    fs::create_directories(music);
    const fs::path cover = tmp / "cover.png";
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", cover.string()}));
    // This track is the seed of the related check: two.flac shares its artist and album, three.ogg
    // its genre Pop. Of the three files this one alone gets the cover, so artwork is expected for
    // it and not for the others.
    make_audio(music / "one.mp3", "libmp3lame",
               {{"title", "First Light"}, {"artist", "Ann"}, {"album", "Dawn"}, {"genre", "Rock; Pop"}, {"date", "2001"},
                {"track", "1"}},
               cover);
    make_audio(music / "two.flac", "flac",
               {{"title", "Second Wind"}, {"artist", "Ann"}, {"album", "Dawn"}, {"genre", "rock"}, {"date", "2003"},
                {"track", "2"}});
    make_audio(music / "three.ogg", "libvorbis",
               {{"title", "Third Eye"}, {"artist", "Bob"}, {"genre", "Pop"}, {"date", "1990"}});

    // A second library with one catalogued track, mounted at start from its row.
    lib_b = tmp / "lib-b";
    fs::create_directories(lib_b);
    {
      db::LibraryContext b = db::open_library(lib_b, "B");
      uuid_b = b.uuid;
      fs::copy_file(music / "one.mp3", tmp / "far.mp3");
      auto c = b.pool.get();
      // Its folder's row (not watched, so nothing rescans it): callers from elsewhere see the
      // tracks of folders they may see.
      fs::create_directories(tmp / "b-folder");
      c->execute("INSERT INTO watch_directories (id, path, enabled) VALUES (1, ?1, 0)", (tmp / "b-folder").string());
      // The first album row and the first track row both get id 1: the track names that album by
      // it, and the route checks below ask for track 1 of this library.
      c->execute("INSERT INTO music_albums (album_key, title, artist) VALUES ('far', 'Far', 'Dee')");
      c->execute("INSERT INTO music_tracks (path, directory_id, album_id, title, artist, genre, duration) VALUES "
                 "(?1, 1, 1, 'Away', 'Dee', 'Rock', 60)",
                 (tmp / "far.mp3").string());
    }
    data = tmp / "data";
    fs::create_directories(data);
    {
      db::LibraryContext primary = db::open_library(data, "Local Library");
      uuid_a = primary.uuid;
      auto c = primary.pool.get();
      c->execute("INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) VALUES (?1, 'B', ?2, 1, 0)",
                 uuid_b, lib_b.string());
      // Ids 7 and 8 are the ones the tokens carry. Apart from their names the users differ in
      // can_write alone, so a different answer to the same request comes from the write
      // permission. The password hash is a filler: the test signs its tokens itself and never logs
      // in.
      c->execute("INSERT INTO users (id, username, password_hash, access_level, can_write) VALUES "
                 "(7, 'reader', 'x', 'local_network', 0), (8, 'writer', 'x', 'local_network', 1)");
    }
    // The data folder was empty before, so this relies on open_library having written
    // settings.json. Its other fields are kept and the network section is replaced.
    Json settings = Json::parse(tessara::testing::read_file(data / "settings.json"));
    settings["network"] = {{"local_network_enabled", true}};
    tessara::testing::write_file(data / "settings.json", settings.dump());
  }

  TempDir tmp;
  fs::path music, lib_b, data;
  std::string uuid_a, uuid_b;
};

TEST_F(MusicProgram, EveryRouteAnswersOnBothLibrariesAndRemoteCallersNeedTheirCredential) {
  tessara::testing::LoopbackNamespace ns;
  if (!ns.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << ns.error();
  const std::uint16_t port = tessara::testing::free_port();
  Program p(data, port);
  ASSERT_TRUE(p.ready()) << p.output();
  auto lo = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return music_program_request("127.0.0.1", port, method, target, {}, body);
  };
  ASSERT_EQ(lo("POST", "/api/directories", Json{{"path", music.string()}}.dump()).status, 200);
  // The folder's tracks are indexed in the background, so the test polls until the three of them
  // are listed.
  ASSERT_TRUE(eventually([&] { return lo("GET", "/api/music/tracks").json().value("total", 0) == 3; },
                         std::chrono::seconds(120)))
      << lo("GET", "/api/music/tracks").body << p.output();

  // The catalogue the indexer made: tags, the embedded cover, durations.
  Json tracks = lo("GET", "/api/music/tracks").json()["tracks"];
  std::map<std::string, Json> by_title;
  for (const auto& t : tracks) by_title[t["title"]] = t;
  ASSERT_EQ(by_title.size(), 3u);
  EXPECT_EQ(by_title["First Light"]["album"], "Dawn");
  EXPECT_EQ(by_title["First Light"]["year"], 2001);
  EXPECT_TRUE(by_title["First Light"]["artwork_url"].is_string());
  EXPECT_TRUE(by_title["Third Eye"]["artwork_url"].is_null());
  EXPECT_TRUE(by_title["Second Wind"]["duration"].is_number_float());
  const std::int64_t first = by_title["First Light"]["id"];
  const std::int64_t second = by_title["Second Wind"]["id"];

  Answer cover = lo("GET", by_title["First Light"]["artwork_url"]);
  EXPECT_EQ(cover.status, 200);
  EXPECT_NE(cover.head.find("image/png"), std::string::npos) << cover.head;
  // Bytes 0 to 3 are four bytes, and a FLAC file starts with the marker fLaC, so the body shows
  // that the range came from the start of the right file.
  Answer part = music_program_request("127.0.0.1", port, "GET", by_title["Second Wind"]["stream_url"], {"Range: bytes=0-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "fLaC");
  EXPECT_NE(part.head.find("audio/flac"), std::string::npos);

  // Related: the seed's genres and artist; the seed itself never.
  Json related = lo("GET", "/api/music/tracks/" + std::to_string(first) + "/related").json();
  EXPECT_EQ(related["tracks"].size(), 2u);

  // Every route on both libraries: each object carries its library's uuid.
  struct Lib {
    std::string query, uuid;
    std::int64_t track;
  };
  // No library_id and the alias 'primary' both mean the first library, and both must answer with
  // its real uuid. The two tracks used there belong to an album; Third Eye has none, and the loop
  // reads album_id as a number.
  const std::vector<Lib> libs = {{"", uuid_a, first}, {"?library_id=primary", uuid_a, second},
                                 {"?library_id=" + uuid_b, uuid_b, 1}};
  for (const auto& lib : libs) {
    SCOPED_TRACE(lib.query);
    const std::string t = "/api/music/tracks/" + std::to_string(lib.track);
    Json one = lo("GET", t + lib.query).json();
    EXPECT_EQ(one["track"]["library_id"], lib.uuid);
    const std::int64_t album = one["track"]["album_id"];
    EXPECT_EQ(lo("GET", "/api/music/tracks" + lib.query).json()["tracks"][0]["library_id"], lib.uuid);
    EXPECT_EQ(lo("GET", "/api/music/albums" + lib.query).json()["albums"][0]["library_id"], lib.uuid);
    EXPECT_EQ(lo("GET", "/api/music/albums/" + std::to_string(album) + lib.query).json()["album"]["library_id"], lib.uuid);
    EXPECT_EQ(lo("GET", "/api/music/facets" + lib.query).json()["genres"].size(), lib.uuid == uuid_a ? 3u : 1u);
    EXPECT_EQ(lo("GET", t + "/related" + lib.query).status, 200);
    EXPECT_EQ(lo("GET", t + "/file" + lib.query).status, 200);
    EXPECT_EQ(lo("PATCH", t + "/favorite" + lib.query, R"({"is_favorite":true})").body,
              R"({"id":)" + std::to_string(lib.track) + R"(,"is_favorite":true})");
    // Made and deleted within one pass. The first two passes share the primary library, so a
    // collection left behind could be the one found at index 0 in the next.
    Json c = lo("POST", "/api/music/collections" + lib.query, R"({"name":"Mix"})").json()["collection"];
    EXPECT_EQ(c["library_id"], lib.uuid);
    const std::string cpath = "/api/music/collections/" + std::to_string(c["id"].get<std::int64_t>());
    Json added = lo("POST", cpath + "/items" + lib.query,
                    R"({"item_type":"track","item_id":)" + std::to_string(lib.track) + "}")
                     .json()["collection"];
    // The collection takes its artwork link from the track just added, and the link names the
    // library by uuid even when the request gave none or 'primary'.
    EXPECT_EQ(added["artwork_url"], "/api/music/tracks/" + std::to_string(lib.track) + "/artwork?library_id=" + lib.uuid);
    EXPECT_EQ(lo("GET", cpath + lib.query).json()["tracks"][0]["library_id"], lib.uuid);
    EXPECT_EQ(lo("PATCH", cpath + lib.query, "{}").status, 200);
    EXPECT_EQ(lo("GET", "/api/music/collections" + lib.query).json()["collections"][0]["library_id"], lib.uuid);
    EXPECT_EQ(lo("DELETE", cpath + "/items" + lib.query, R"({"item_type":"track","item_id":1})").status, 200);
    EXPECT_EQ(lo("DELETE", cpath + lib.query).status, 200);
    // Of the three tracks in the loop First Light alone has artwork, so the second and third
    // passes expect 404.
    EXPECT_EQ(lo("GET", t + "/artwork" + lib.query).status, lib.uuid == uuid_a && lib.track == first ? 200 : 404);
    EXPECT_EQ(lo("GET", "/api/music/tracks" + lib.query).body.find("\"primary\""), std::string::npos);
  }
  // A duration stored as a whole number is still sent as a floating-point number.
  EXPECT_NE(lo("GET", "/api/music/tracks?library_id=" + uuid_b).body.find("\"duration\":60.0"), std::string::npos);
  Answer unknown = lo("GET", "/api/music/facets?library_id=nowhere");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), "Library 'nowhere' not found or not mounted");

  // A LAN peer: a namespace of its own joined to the program's by a veth pair.
  const std::string secret = *services::read_protected_text(data / ".credentials" / "jwt-signing-secret");
  // Signs a token with the program's own secret, which is read from its data folder after the
  // start. The program therefore accepts it as if it had issued it, with no login or pairing.
  auto token = [&](std::int64_t id, const char* name, bool write) {
    return "Authorization: Bearer " +
           server::encode_access_token({}, server::Claims{id, name, "local_network", write, {}, {}, {}},
                                       server::HmacKey::from_secret(secret));
  };
  const std::string ro = token(7, "reader", false), rw = token(8, "writer", true);
  // The two promises order the threads: the peer reports its thread id once it is in its own
  // namespace, the test moves mvb there, and moved then lets the peer configure it.
  std::promise<pid_t> peer_tid;
  std::promise<void> moved;
  auto peer = std::async(std::launch::async, [&]() -> std::vector<Answer> {
    if (::unshare(CLONE_NEWNET) != 0) {
      peer_tid.set_value(-1);
      return {};
    }
    // The thread id, not the process id: unshare moved this thread alone, and the process id would
    // name the main thread's namespace.
    peer_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    moved.get_future().wait();
    if (!run_ip({"addr", "add", "10.231.7.2/24", "dev", "mvb"}) || !run_ip({"link", "set", "mvb", "up"})) return {};
    const std::string fav = "/api/music/tracks/" + std::to_string(second) + "/favorite";
    auto at = [&](const std::string& method, const std::string& target, const std::vector<std::string>& h,
                  const std::string& body = {}) { return music_program_request("10.231.7.1", port, method, target, h, body); };
    std::vector<Answer> out;
    // The link may take a moment to carry traffic, so a request known to be allowed is repeated
    // until it succeeds; the answers that count are collected after it.
    eventually([&] { return at("GET", "/api/music/facets", {ro}).status == 200; });
    out.push_back(at("GET", "/api/music/tracks", {}));
    out.push_back(at("GET", "/api/music/tracks/" + std::to_string(first) + "/file", {}));
    out.push_back(at("GET", "/api/music/tracks?library_id=" + uuid_b, {ro}));
    out.push_back(at("PATCH", fav, {ro}, R"({"is_favorite":false})"));
    out.push_back(at("POST", "/api/music/collections", {ro}, R"({"name":"x"})"));
    out.push_back(at("PATCH", fav, {rw}, R"({"is_favorite":false})"));
    return out;
  });
  const pid_t tid = peer_tid.get_future().get();
  if (tid < 0) {
    moved.set_value();
    TESSARA_NAMESPACE_UNAVAILABLE() << "no second network namespace";
  }
  // The order matters: the pair must exist before mvb can be moved, and the peer thread has to be
  // alive for its id to name a namespace, which its wait on moved ensures.
  const bool linked = run_ip({"link", "add", "mva", "type", "veth", "peer", "name", "mvb"}) &&
                      run_ip({"link", "set", "mvb", "netns", std::to_string(tid)}) &&
                      run_ip({"addr", "add", "10.231.7.1/24", "dev", "mva"}) && run_ip({"link", "set", "mva", "up"});
  // Set even when linking failed, or peer.get() would wait for ever.
  moved.set_value();
  const auto answers = peer.get();
  ASSERT_TRUE(linked);
  ASSERT_EQ(answers.size(), 6u);
  const std::string auth_required =
      R"({"detail":"Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.","error":"Authentication required"})";
  const std::string write_required = R"({"detail":"This credential is read-only.","error":"Write access required"})";
  // The indexes follow the push_back calls: without a token 401, with the reader's token 200 for
  // reading and 403 for writing. Index 5 repeats the request of index 3 with the writer's token,
  // so the token makes the difference.
  EXPECT_EQ(answers[0].status, 401);
  EXPECT_EQ(answers[0].body, auth_required);
  EXPECT_EQ(answers[1].status, 401);
  EXPECT_EQ(answers[2].status, 200);
  EXPECT_EQ(answers[2].json()["tracks"][0]["library_id"], uuid_b);
  EXPECT_EQ(answers[3].status, 403);
  EXPECT_EQ(answers[3].body, write_required);
  EXPECT_EQ(answers[4].status, 403);
  EXPECT_EQ(answers[4].body, write_required);
  EXPECT_EQ(answers[5].status, 200) << answers[5].body;
}

}  // namespace
}  // namespace tessara::app::music_program
