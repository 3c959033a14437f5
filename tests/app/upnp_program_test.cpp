// UPnP port forwarding of the real program against a stand-in router: the program in one network
// namespace, the fake gateway in a second one joined to it, so the multicast search never leaves
// them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "core/json.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

using core::Json;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

// A fixed port cannot clash with one in use on the machine, because the program listens inside its
// own network namespace. The tests send their requests from that same namespace.
constexpr std::uint16_t kUpnpProgramPort = 8790;

// /proc/self/exe resolves to the running test binary, so the gateway is looked up beside it
// whatever the working directory is.
std::filesystem::path gateway_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_upnp_gateway";
}

// The calls the gateway recorded, optionally only those of one name.
std::vector<Json> calls(const std::filesystem::path& file, const std::string& name = "") {
  // The log holds one JSON object per line and is read afresh on every call, so the result is a
  // snapshot in the order of recording. A file that cannot be opened gives an empty list; a line
  // that is not complete JSON makes the parse throw.
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line);
    if (name.empty() || j["call"] == name) out.push_back(std::move(j));
  }
  return out;
}

// Turns the recorded list of name and value pairs into a map, so a comparison ignores the order in
// which the arguments were sent. If a name came twice, the later value would win.
std::map<std::string, std::string> args_of(const Json& call) {
  std::map<std::string, std::string> out;
  for (const auto& pair : call["args"]) out[pair[0]] = pair[1];
  return out;
}

// Parsing runs with exceptions off: a body that is not JSON becomes a discarded value, fails
// is_object() and comes back in angle brackets, e.g. oops as <oops>. A failed comparison then
// shows what the program really sent.
std::string upnp_program_detail(const ProgramReply& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : "<" + r.body + ">";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The fake gateway on the peer side, once it says it listens; nothing when it does not start.
std::optional<platform::Child> start_gateway(NamespacePair& pair, const std::filesystem::path& call_log,
                                             const std::vector<std::string>& extra) {
  std::optional<platform::Child> gateway;
  {
    // A child inherits the network namespace of the thread that spawns it, so the spawn has to
    // happen while this guard lives. The block ends the guard before the wait below, which needs
    // only the pipe and works from any namespace.
    NamespacePair::Entered at_peer(pair.peer());
    if (!at_peer.ok()) return std::nullopt;
    platform::ProcessOptions o;
    o.argv = {gateway_path().string(), "--address", NamespacePair::kPeerAddress, "--http-port", "5000",
              "--calls", call_log.string()};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    // Only stdout is read here; the gateway's error output goes straight to the test's own, where
    // a failed start can be seen.
    o.stderr_mode = platform::Stdio::Inherit;
    gateway.emplace(platform::Child::spawn(o));
  }
  auto out = gateway->take_stdout();
  // Text is gathered across reads because the word may arrive split, as "rea" and then "dy".
  std::string said;
  char buf[64];
  pollfd p{out.get(), POLLIN, 0};
  // The 30 seconds bound each wait for more output, not the whole start. The loop also ends when
  // the gateway closes its stdout, so an early exit is noticed at once.
  while (said.find("ready") == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  if (said.find("ready") == std::string::npos) return std::nullopt;
  return gateway;
}

TEST(UpnpProgram, PortForwardingThroughAGatewayOnTheLan) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();
  tessara::testing::TempDir tmp;
  const auto call_log = tmp / "calls.jsonl";
  std::filesystem::create_directories(tmp / "data");

  // Each fault names an action, an external port and the error code to answer with: adding 7180
  // fails with 718, adding 6060 with 606. Other ports are mapped normally.
  std::optional<platform::Child> gateway = start_gateway(
      pair, call_log, {"--fault", "AddPortMapping:7180=718", "--fault", "AddPortMapping:6060=606"});
  ASSERT_TRUE(gateway) << "the fake gateway did not start";

  // Held to the end of the test: both the program started next and the requests made from this
  // thread must be on the host side. The guard must therefore come before the program.
  NamespacePair::Entered at_host(pair.host());
  ASSERT_TRUE(at_host.ok());
  tessara::testing::Program program(tmp / "data", kUpnpProgramPort, {{"TESSARA_UPNP_SEARCH_WAIT_MS", "1000"}});
  ASSERT_TRUE(program.ready()) << program.output();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return tessara::testing::http(kUpnpProgramPort, method, target, body);
  };

  ProgramReply found = call("POST", "/api/network/upnp/discover");
  EXPECT_EQ(found.body, R"({"gateway":{"addr":"10.77.0.2:5000","control_url":"/ctl/IPConn","root_url":"/rootDesc.xml"},)"
                        R"("gateway_found":true,"success":true})");
  // Exactly one search is expected, so this has to be read before any other request makes the
  // program search again.
  const auto searches = calls(call_log, "M-SEARCH");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]["request_line"], "M-SEARCH * HTTP/1.1");
  EXPECT_EQ(searches[0]["host"], "239.255.255.250:1900");
  EXPECT_EQ(searches[0]["st"], "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  EXPECT_EQ(searches[0]["man"], "\"ssdp:discover\"");
  EXPECT_EQ(searches[0]["mx"], "1");  // the shortened wait; the program's own is 3 s
  EXPECT_EQ(searches[0]["answered"], true);

  // With only the external port given, the internal port follows it, the protocol is TCP and the
  // description is the program's default.
  ProgramReply tcp = call("POST", "/api/network/upnp/open-port", R"({"external_port":8790})");
  EXPECT_EQ(tcp.body, R"({"description":"BrindleHub","external_port":8790,"internal_port":8790,"protocol":"TCP","success":true})");
  auto adds = calls(call_log, "AddPortMapping");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["service"], "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(args_of(adds[0]), (std::map<std::string, std::string>{{"NewRemoteHost", ""},
                                                                  {"NewExternalPort", "8790"},
                                                                  {"NewProtocol", "TCP"},
                                                                  {"NewInternalPort", "8790"},
                                                                  {"NewInternalClient", "10.77.0.1"},
                                                                  {"NewEnabled", "1"},
                                                                  {"NewPortMappingDescription", "BrindleHub"},
                                                                  {"NewLeaseDuration", "0"}}));
  ProgramReply udp = call("POST", "/api/network/upnp/open-port", R"({"external_port":8791,"protocol":"udp"})");
  EXPECT_EQ(udp.body, R"({"description":"BrindleHub","external_port":8791,"internal_port":8791,"protocol":"UDP","success":true})");
  EXPECT_EQ(args_of(calls(call_log, "AddPortMapping").back())["NewProtocol"], "UDP");
  // Internal and external port differ here, so a mix-up of the two would show in the listing
  // below.
  ASSERT_EQ(call("POST", "/api/network/upnp/open-port", R"({"external_port":9000,"internal_port":80,"description":"web"})").status,
            200);

  // The protocol is upper-cased before it is checked, which is why the message quotes SCTP
  // although the request said sctp.
  ProgramReply sctp = call("POST", "/api/network/upnp/open-port", R"({"external_port":9001,"protocol":"sctp"})");
  EXPECT_EQ(sctp.status, 400);
  EXPECT_EQ(upnp_program_detail(sctp), "Invalid protocol 'SCTP'. Must be TCP or UDP");
  for (const char* body : {R"({"external_port":0})", R"({"external_port":7180})", R"({"external_port":6060})"}) {
    ProgramReply refused = call("POST", "/api/network/upnp/open-port", body);
    EXPECT_EQ(refused.status, 500) << body;
    EXPECT_TRUE(starts_with(upnp_program_detail(refused), "Failed to add UPnP port mapping: ")) << body << " " << refused.body;
  }
  // Port 0 never reached the gateway; the two scripted faults did.
  adds = calls(call_log, "AddPortMapping");
  // The five are 8790, 8791, 9000, 7180 and 6060, in request order, so the faulted ones sit at 3
  // and 4. The refused SCTP request for 9001 is not among them.
  ASSERT_EQ(adds.size(), 5u);
  EXPECT_EQ(args_of(adds[3])["NewExternalPort"], "7180");
  EXPECT_EQ(args_of(adds[4])["NewExternalPort"], "6060");

  ProgramReply listed = call("GET", "/api/network/upnp/mappings");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"({"mappings":[)"
            R"({"description":"BrindleHub","enabled":true,"external_port":8790,"internal_client":"10.77.0.1","internal_port":8790,"lease_duration":0,"protocol":"TCP","remote_host":""},)"
            R"({"description":"BrindleHub","enabled":true,"external_port":8791,"internal_client":"10.77.0.1","internal_port":8791,"lease_duration":0,"protocol":"UDP","remote_host":""},)"
            R"({"description":"web","enabled":true,"external_port":9000,"internal_client":"10.77.0.1","internal_port":80,"lease_duration":0,"protocol":"TCP","remote_host":""}],"success":true})");
  // The log covers the whole run, so this exact list holds only while the listing above is the
  // first request to walk the table.
  std::vector<std::string> indexes;
  for (const auto& c : calls(call_log, "GetGenericPortMappingEntry")) indexes.push_back(args_of(c)["NewPortMappingIndex"]);
  EXPECT_EQ(indexes, (std::vector<std::string>{"0", "1", "2", "3"}));  // the walk ended at the 713 of index 3

  // The route takes no protocol and removes a TCP mapping. Port 8791 was opened for UDP only, so
  // closing it fails, while 8790 succeeds.
  ProgramReply udp_close = call("DELETE", "/api/network/upnp/close-port/8791");
  EXPECT_EQ(udp_close.status, 500);
  EXPECT_TRUE(starts_with(upnp_program_detail(udp_close), "Failed to remove UPnP port mapping: ")) << udp_close.body;
  EXPECT_EQ(call("DELETE", "/api/network/upnp/close-port/8790").body, R"({"external_port":8790,"success":true})");
  EXPECT_EQ(args_of(calls(call_log, "DeletePortMapping").back()),
            (std::map<std::string, std::string>{{"NewRemoteHost", ""}, {"NewExternalPort", "8790"}, {"NewProtocol", "TCP"}}));
  EXPECT_EQ(call("GET", "/api/network/upnp/external-ip").body, R"({"external_ip":"203.0.113.7","success":true})");

  // Without a gateway.
  gateway->kill_group();
  // Waiting for the exit makes sure that no gateway is left to answer the next search.
  gateway->wait();
  ProgramReply none = call("POST", "/api/network/upnp/discover");
  EXPECT_EQ(none.status, 200);
  const Json j = Json::parse(none.body);
  EXPECT_EQ(j["gateway_found"], false);
  EXPECT_EQ(j["success"], false);
  EXPECT_TRUE(starts_with(j["error"], "No UPnP gateway found: ")) << none.body;
  EXPECT_EQ(call("GET", "/api/network/upnp/mappings").body, R"({"mappings":[],"note":"No UPnP gateway found","success":true})");
  // Discovery and the listing answer 200 without a gateway; these three cannot do their work
  // without one and answer 500. The gateway found earlier does not help them.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/network/upnp/external-ip", ""},
           {"DELETE", "/api/network/upnp/close-port/8790", ""},
           {"POST", "/api/network/upnp/open-port", R"({"external_port":8790})"}}) {
    ProgramReply r = call(method, target, body);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_TRUE(starts_with(upnp_program_detail(r), "UPnP gateway discovery failed: ")) << target << " " << r.body;
  }
}

TEST(UpnpProgram, DiscoveryGivesUpAtItsLimitWhileTheGatewayDawdles) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();
  tessara::testing::TempDir tmp;
  const auto call_log = tmp / "calls.jsonl";
  std::filesystem::create_directories(tmp / "data");
  auto gateway = start_gateway(pair, call_log, {"--description-delay-ms", "8000"});
  ASSERT_TRUE(gateway) << "the fake gateway did not start";

  NamespacePair::Entered at_host(pair.host());
  ASSERT_TRUE(at_host.ok());
  // The search takes up to 1000 ms of the 2000 ms limit, which leaves about a second for the
  // description. The gateway delays that by 8000 ms, so the limit strikes during the fetch and not
  // during the search.
  tessara::testing::Program program(
      tmp / "data", kUpnpProgramPort, {{"TESSARA_UPNP_SEARCH_WAIT_MS", "1000"}, {"TESSARA_UPNP_DISCOVERY_LIMIT_MS", "2000"}});
  ASSERT_TRUE(program.ready()) << program.output();
  EXPECT_EQ(tessara::testing::http(kUpnpProgramPort, "POST", "/api/network/upnp/discover").body,
            R"({"error":"No UPnP gateway found: no gateway was found within 2000 ms","gateway_found":false,"success":false})");
  // The gateway was found and asked for its description; only the answer came too late.
  EXPECT_EQ(calls(call_log, "M-SEARCH").size(), 1u);
  // Polled, since the gateway may record the request only after the program has given up on it.
  EXPECT_TRUE(tessara::testing::eventually([&] { return calls(call_log, "GET").size() == 1u; }));
}

}  // namespace
}  // namespace tessara::app
