/*
 * Drives an SVP manager bridge from both ends: tests push playback state straight into the bridge
 * object and speak line-based JSON to it over a Unix socket, as a manager would. The fixture
 * builds one bridge per test and collects the events it emits in a list under a mutex, because
 * they can arrive from the runtime while the test body runs. A test calls serve() before it
 * connects a client, and sets a different socket path, if it needs one, before that. Other tests
 * cover who may connect: one controlling process at a time, peers of the same user only, and a
 * socket file that is live or stale.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "services/desktop/svp_manager_bridge.h"
#include "services/desktop/svp_manager_pipe.h"
#include "support/manager_client.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::eventually;
using tessara::testing::ManagerClient;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// One request from a process of its own: its reply line, or "CLOSED" when the bridge hung up.
std::string request_from_another_process(const fs::path& socket, const std::string& line) {
  // The request line travels as an argument, so it needs no quoting inside the script. End of
  // stream gives an empty readline, and a refused, reset or timed-out socket raises an OSError;
  // both print CLOSED, so that word means "no reply" rather than one exact cause.
  const char* script =
      "import socket, sys\n"
      "try:\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    s.settimeout(60)\n"
      "    s.connect(sys.argv[1])\n"
      "    s.sendall(sys.argv[2].encode() + b'\\n')\n"
      "    line = s.makefile('rb').readline()\n"
      "except OSError:\n"
      "    line = b''\n"
      "print(line.decode().rstrip('\\n') if line else 'CLOSED')\n";
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-c", script, socket.string(), line};
  // Longer than the script's 60-second limit on a socket operation, so a silent bridge is normally
  // reported by the script as CLOSED before this limit is reached.
  o.timeout = std::chrono::seconds(90);
  auto result = platform::run_process(o);
  EXPECT_TRUE(result.success()) << result.stderr_text;
  // print ends the reply with a newline, which has to go before the text can be compared with a
  // whole reply line.
  std::string out = result.stdout_text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class SvpManagerBridgeTest : public ::testing::Test {
 protected:
  SvpManagerBridgeTest() {
    SvpWindowHost host;
    // Takes the same lock as events(), since this callback may run while the test thread is
    // reading the list.
    host.emit = [this](const std::string& event, const std::string& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, payload);
    };
    host.main_display_name = [] { return std::string("Display Model 27"); };
    // Taken at construction: a test that assigns another path to socket afterwards does not change
    // what the bridge reports here.
    host.ipc_server_path = socket.string();
    bridge->set_window_host(std::move(host));
  }

  // The server coroutine is detached, so nothing reports when it starts listening; connecting
  // until it works is the signal. The probing client is a temporary of this same process and is
  // gone before the test opens its own. A failed ASSERT here returns from serve() only, not from
  // the calling test.
  void serve() {
    boost::asio::co_spawn(runtime.executor(), svp_manager_pipe_server(bridge, socket), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return ManagerClient(socket).connected(); }));
  }

  // Returns a copy made under the lock, so a comparison never looks at a list that is still
  // growing.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Writes a manager script in a folder whose name holds a colon.
  fs::path script(const std::string& content) {
    // A colon also separates the fields of a vf argument, so each path made here checks where the
    // bridge ends the path and starts the options.
    fs::create_directories(dir / "SVP 4:graphs");
    fs::path p = dir / "SVP 4:graphs" / "ffdshow.vpy";
    write_file(p, content);
    return p;
  }

  // Reports a playing clip. A bridge with no update answers pause with true, so the false set here
  // is visible to a client, and media_key comes back as mediaKey in the emitted events.
  void enabled_playback(double fps, std::uint32_t width = 1920, std::uint32_t height = 1080) {
    SvpPlaybackUpdate u;
    u.enabled = true;
    u.path = "/videos/clip.mkv";
    u.fps = fps;
    u.duration = 90.5;
    u.width = width;
    u.height = height;
    u.paused = false;
    u.media_key = "item-7";
    bridge->update_playback(u);
  }

  // Declared ahead of socket and bridge because both are initialised from it, and members are
  // initialised in declaration order.
  TempDir dir;
  fs::path socket = dir / "mpvpipe";
  std::shared_ptr<SvpManagerBridge> bridge = std::make_shared<SvpManagerBridge>(dir / "snapshots");
  core::Runtime runtime{2};

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(SvpManagerBridgeTest, AnswersRequestLinesAsAPlayerWould) {
  serve();
  ManagerClient c(socket);
  struct Case {
    std::string line;
    std::string reply;
  };
  // Replies are compared as exact text, so key order counts: the id {"z":1,"a":[2]} comes back as
  // {"a":[2],"z":1}. A request without an id is answered with null, and an unavailable property
  // has an error but no data key. Valid JSON that is no command object, such as [1,2] or 5
  // followed by a carriage return, still gets a success reply, as does seek.
  const std::vector<Case> cases = {
      {R"({"command":["get_property","pause"],"request_id":7})", R"({"data":true,"error":"success","request_id":7})"},
      {R"({"command":["get_property","pause"]})", R"({"data":true,"error":"success","request_id":null})"},
      {R"({"command":["client_name"],"request_id":"a"})",
       R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":"a"})"},
      {R"({"command":["observe_property",1,"pause"],"request_id":{"z":1,"a":[2]}})",
       R"({"data":null,"error":"success","request_id":{"a":[2],"z":1}})"},
      {R"({"command":["get_property","path"],"request_id":[1]})", R"({"error":"property unavailable","request_id":[1]})"},
      {R"({"command":["get_property","no-such"],"request_id":2})", R"({"error":"property unavailable","request_id":2})"},
      {R"({"command":["seek",10],"request_id":3})", R"({"data":null,"error":"success","request_id":3})"},
      {R"([1,2])", R"({"data":null,"error":"success","request_id":null})"},
      {"5\r", R"({"data":null,"error":"success","request_id":null})"},
      {R"({"command":["get_property","mpv-version"],"request_id":4})",
       R"({"data":"mpv v0.41.0","error":"success","request_id":4})"},
      {R"({"command":["get_property","display-names"]})", R"({"data":["Display Model 27"],"error":"success","request_id":null})"},
      {R"({"command":["get_property","vf"]})", R"({"data":[],"error":"success","request_id":null})"},
      {R"({"command":["get_property","user-data"]})",
       R"({"data":{"osc":{"margins":{"b":0,"l":0,"r":0,"t":0},"visibility":"auto"}},"error":"success","request_id":null})"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.request(k.line), k.reply) << k.line;
  // Broken JSON and an empty line get no reply; the next request is answered first.
  c.send("{\"command\":\n\n");
  // A reply to either of the two lines before would be read here first and fail the comparison, so
  // the id 8 proves that both stayed unanswered.
  EXPECT_EQ(c.request(R"({"command":["get_property","pause"],"request_id":8})"),
            R"({"data":true,"error":"success","request_id":8})");
  EXPECT_EQ(c.property("input-ipc-server")["data"], socket.string());
  // The bridge runs inside the test process, so both share one working directory.
  EXPECT_EQ(c.property("working-directory")["data"], fs::current_path().string());
}

TEST_F(SvpManagerBridgeTest, LoadedOnlyPropertiesWaitForAnEnabledPlaybackWithAPath) {
  serve();
  ManagerClient c(socket);
  // Enabled alone is not enough: with no path set, the properties below must stay unavailable.
  SvpPlaybackUpdate no_path;
  no_path.enabled = true;
  bridge->update_playback(no_path);
  for (const char* name : {"path", "duration", "video-params", "container-fps", "estimated-vf-fps", "video-codec",
                           "video-format", "video-frame-info"})
    EXPECT_EQ(c.property(name)["error"], "property unavailable") << name;

  enabled_playback(24);
  EXPECT_EQ(c.property("path")["data"], "/videos/clip.mkv");
  EXPECT_EQ(c.property("duration")["data"], 90.5);
  EXPECT_EQ(c.property("container-fps")["data"], 24.0);
  // With no filter inserted, the estimated rate is just the source rate.
  EXPECT_EQ(c.property("estimated-vf-fps")["data"], 24.0);
  EXPECT_EQ(c.property("pause")["data"], false);
  Json params = c.property("video-params")["data"];
  EXPECT_DOUBLE_EQ(params["aspect"].get<double>(), 1920.0 / 1080.0);
  EXPECT_DOUBLE_EQ(params["sar"].get<double>(), 1920.0 / 1080.0);
  EXPECT_EQ(params["average-bpp"], 12);
  EXPECT_EQ(params["crop-w"], 1920);
  EXPECT_EQ(params["crop-h"], 1080);
  EXPECT_EQ(params["pixelformat"], "yuv420p");
  // A height of 0 gives no usable ratio, so the aspect falls back to 1.0 instead of dividing by
  // zero.
  enabled_playback(24, 640, 0);
  EXPECT_EQ(c.property("video-params")["data"]["aspect"], 1.0);

  // A disabled playback forgets the path again.
  bridge->update_playback(SvpPlaybackUpdate{});
  EXPECT_EQ(c.property("path")["error"], "property unavailable");
}

TEST_F(SvpManagerBridgeTest, FilterInsertionSnapshotsTheScriptAndTellsThePage) {
  serve();
  ManagerClient c(socket);
  enabled_playback(24);
  // The rate marker multiplies the source rate: 24 * 5 / 2 = 60, which is the estimate expected
  // once the filter is in.
  const fs::path graph = script("clip = core.svp2.SmoothFps(rate:{num:5,den:2})\n");
  // Sends a vf add command and returns the raw reply line. Building it through Json escapes
  // whatever the path contains.
  auto add = [&](const std::string& text) {
    return c.request(Json{{"command", {"vf", "add", text}}, {"request_id", 1}}.dump());
  };
  const std::string ok = R"({"data":null,"error":"success","request_id":1})";

  // Without its option fields the colon in the folder name cuts the path short.
  EXPECT_EQ(add("@svp:vapoursynth=" + graph.string()), R"({"error":"invalid parameter","request_id":1})");
  // The last two fields are split off as options, so the colon inside the folder name stays part
  // of the path. The filter prefix is given twice here and once further down; both forms are
  // accepted.
  EXPECT_EQ(add("@svp:vapoursynth=@svp:vapoursynth=" + graph.string() + ":4:25"), ok);
  EXPECT_EQ(c.property("estimated-vf-fps")["data"], 60.0);
  Json vf = c.property("vf")["data"];
  // The option values are reported as strings, and file names the manager's own script rather than
  // the copy in the snapshot folder. Comparing the dumps makes both the types and the text count.
  EXPECT_EQ(vf.dump(), Json::array({Json{{"label", "svp"},
                                         {"name", "vapoursynth"},
                                         {"params", {{"buffered-frames", "4"}, {"concurrent-frames", "25"},
                                                     {"file", graph.string()}}}}})
                           .dump());
  auto current = bridge->snapshots().current_snapshot();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->revision, 1u);
  EXPECT_EQ(fs::path(current->path).parent_path(), dir / "snapshots");

  // The same insertion again changes nothing; an edited script makes the next revision.
  EXPECT_EQ(add("@svp:vapoursynth=" + graph.string() + ":4:25"), ok);
  EXPECT_EQ(bridge->snapshots().current_snapshot()->revision, 1u);
  write_file(graph, "clip = core.std.BlankClip()\n");
  EXPECT_EQ(add("@svp:vapoursynth=" + graph.string() + ":4:25"), ok);
  EXPECT_EQ(bridge->snapshots().current_snapshot()->revision, 2u);
  EXPECT_EQ(c.property("estimated-vf-fps")["data"], 24.0);  // no rate marker: the source rate

  // Only the exact filter label removes it.
  EXPECT_EQ(c.request(R"({"command":["vf","del","@SVP"],"request_id":1})"), ok);
  // The reply to the wrong label was a success too, so only the bridge's own state shows that the
  // filter is still there.
  EXPECT_TRUE(bridge->playback().filter_active);
  // remove and del are two names for one action; this first call takes the filter out, and the
  // next finds nothing to do.
  EXPECT_EQ(c.request(R"({"command":["vf","remove","@svp"],"request_id":1})"), ok);
  EXPECT_EQ(c.request(R"({"command":["vf","del","@svp"],"request_id":1})"), ok);  // nothing active: no event
  EXPECT_FALSE(bridge->snapshots().current_snapshot());
  EXPECT_EQ(c.property("vf")["data"], Json::array());

  // Events are compared as text in this fixed key order. The path goes through Json so that it is
  // quoted and escaped as the bridge would write it.
  const std::string on1 = R"({"hostId":null,"hostEpoch":null,"hostRevision":null,"enabled":true,"scriptPath":)" +
                          Json(graph.string()).dump() + R"(,"graphRevision":1,"mediaKey":"item-7"})";
  const std::string on2 = R"({"hostId":null,"hostEpoch":null,"hostRevision":null,"enabled":true,"scriptPath":)" +
                          Json(graph.string()).dump() + R"(,"graphRevision":2,"mediaKey":"item-7"})";
  const std::string off = R"({"hostId":null,"hostEpoch":null,"hostRevision":null,"enabled":false,"scriptPath":null,)"
                          R"("graphRevision":null,"mediaKey":"item-7"})";
  using Event = std::pair<std::string, std::string>;
  // Seven vf commands leave three events: the first accepted insertion, the edited script and the
  // removal. The rejected path, the repeated insertion, the wrong label and the second removal add
  // none. The list is read without waiting, which relies on earlier requests being fully handled
  // once later ones are answered.
  EXPECT_EQ(events(), (std::vector<Event>{{"svp-manager-filter-changed", on1},
                                          {"svp-manager-filter-changed", on2},
                                          {"svp-manager-filter-changed", off}}));
}

TEST_F(SvpManagerBridgeTest, PauseFromTheManagerReachesThePageAndOnlyTrueMeansPaused) {
  serve();
  ManagerClient c(socket);
  enabled_playback(30);
  EXPECT_EQ(c.request(R"({"command":["set_property","pause",true]})"), R"({"data":null,"error":"success","request_id":null})");
  // Any value other than JSON true counts as not paused, so the string "yes" is passed on as
  // paused false. The volume request below is accepted but has no event.
  EXPECT_EQ(c.request(R"({"command":["set_property","pause","yes"]})"), R"({"data":null,"error":"success","request_id":null})");
  EXPECT_EQ(c.request(R"({"command":["set_property","volume",50]})"), R"({"data":null,"error":"success","request_id":null})");
  EXPECT_EQ(c.property("pause")["data"], false);
  const std::string head = R"({"hostId":null,"hostEpoch":null,"hostRevision":null,"paused":)";
  using Event = std::pair<std::string, std::string>;
  EXPECT_EQ(events(), (std::vector<Event>{{"svp-manager-set-paused", head + R"(true,"mediaKey":"item-7"})"},
                                          {"svp-manager-set-paused", head + R"(false,"mediaKey":"item-7"})"}}));
}

// Control belongs to a process, not to a connection, so a competitor has to be a real second
// process. The takeover at the end is polled because the server notices closed connections in its
// own time.
TEST_F(SvpManagerBridgeTest, OneClientProcessControlsTheBridgeAtATime) {
  core::log::Capture log;
  serve();
  const std::string pause = R"({"command":["get_property","pause"],"request_id":1})";
  const std::string answer = R"({"data":true,"error":"success","request_id":1})";
  {
    // Both clients live until the end of this block, where their destructors drop whatever
    // connection is still open.
    ManagerClient first(socket), second(socket);  // both of this process: counted, both served
    EXPECT_EQ(first.request(pause), answer);
    EXPECT_EQ(second.request(pause), answer);
    EXPECT_EQ(request_from_another_process(socket, pause), "CLOSED");
    EXPECT_TRUE(log.contains("[SVPManager] rejecting competing controller process "));
    // Closing one of two connections must not release the bridge: the first still holds it, so the
    // other process is turned away again.
    second.close();
    EXPECT_EQ(first.request(pause), answer);
    EXPECT_EQ(request_from_another_process(socket, pause), "CLOSED");
  }
  // Once this process's connections are gone, another process may take over.
  EXPECT_TRUE(eventually([&] { return request_from_another_process(socket, pause) == answer; }));
}

TEST_F(SvpManagerBridgeTest, RefusesPeersOfAnotherUser) {
  EXPECT_TRUE(svp_manager_peer_allowed(::geteuid()));
  EXPECT_FALSE(svp_manager_peer_allowed(::geteuid() + 1));
  // The plain uid check above runs for every user; from here on the test needs a child that really
  // changes its user, and the skip leaves the test.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  core::log::Capture log;
  // Open the way to the socket, so only the peer check stands between another user and the bridge.
  char open_template[] = "/tmp/svp-peer-XXXXXX";
  // mkdtemp fills in the X characters in place, which is why the template is a writable array, and
  // it creates the folder for its owner only, so the mode has to be widened afterwards.
  ASSERT_NE(::mkdtemp(open_template), nullptr);
  const fs::path open_dir = open_template;
  // Removes the folder even when an ASSERT returns early. The error_code overload keeps a failed
  // removal from throwing out of a destructor.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{open_dir};
  ::chmod(open_dir.c_str(), 0777);
  // Replaces the fixture's path before serve(), which passes it to the server and to the probing
  // client.
  socket = open_dir / "mpvpipe";
  serve();
  ::chmod(socket.c_str(), 0666);
  // Built before the fork, so that the child need not run code that might allocate or take a lock
  // held by another thread at that moment.
  const sockaddr_un a = tessara::testing::unix_address(socket);
  pid_t child = ::fork();
  // The group is changed before the user, since a process that has given up root may no longer
  // change its group.
  if (child == 0) {
    // Only async-signal-safe calls between fork and _exit.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    const char req[] = "{\"command\":[\"get_property\",\"pause\"]}\n";
    // The bridge may have closed the connection already. MSG_NOSIGNAL turns the resulting SIGPIPE
    // into an error return, so the child still ends with an exit code, and a failed send is no
    // failure of the test. The size leaves out the terminating null.
    [[maybe_unused]] auto sent = ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    // poll wakes for data as well as for a hang-up; the read after it tells them apart. Zero bytes
    // or an error means refused (exit 0), any byte means the bridge answered (exit 1).
    if (::poll(&p, 1, 60'000) <= 0) ::_exit(5);
    ::_exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only for a child that exited by itself, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: no user change, 4: no connection, 5: hang";
  // The refused peer did not take the bridge.
  EXPECT_EQ(ManagerClient(socket).request(R"({"command":["get_property","pause"]})"),
            R"({"data":true,"error":"success","request_id":null})");
}

TEST_F(SvpManagerBridgeTest, ALiveSocketIsLeftToItsOwnerAndAStaleOneIsReplaced) {
  {
    // A socket whose listener is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = tessara::testing::unix_address(socket);
    // bind creates the socket file and close leaves it on disk, so the path exists while nothing
    // accepts connections on it. The server must replace it rather than report the address as
    // taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  serve();
  struct stat st {};
  // lstat looks at the path itself and would not follow a link; the mask below drops the file type
  // bits and leaves only the permissions.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Starts after the first server is up, so the message awaited below comes from the second one.
  core::log::Capture log;
  auto other = std::make_shared<SvpManagerBridge>(dir / "other-snapshots");
  boost::asio::co_spawn(runtime.executor(), svp_manager_pipe_server(other, socket), boost::asio::detached);
  // Waits for the prefix alone, so that a different reason shows up as a mismatch on the next line
  // and not as a timeout. Error 98 is EADDRINUSE on Linux.
  ASSERT_TRUE(eventually([&] { return log.contains("[SVPManager] bridge unavailable: "); }));
  EXPECT_TRUE(log.contains("[SVPManager] bridge unavailable: Address already in use (os error 98)"));
  // The first server still answers.
  EXPECT_EQ(ManagerClient(socket).request(R"({"command":["get_property","pause"]})"),
            R"({"data":true,"error":"success","request_id":null})");
}

}  // namespace
}  // namespace tessara::services
