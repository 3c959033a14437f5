// The address policy and the pinned client against real sockets on addresses that are not
// loopback: the test runs itself again in network and mount namespaces of its own, where a dummy
// interface carries a public-looking and a private address, a fixture listens on each and the
// hosts file is the test's. Nothing here can reach the machine's own network.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "online/remote_client.h"
#include "online/security.h"
#include "platform/process.h"
#include "support/board_server.h"
#include "support/mount_namespace.h"
#include "support/test_env.h"

namespace tessara::online {
namespace {

using testing::BoardReply;
using testing::BoardServer;

constexpr const char* kChild = "TESSARA_ONLINE_PINNING_CHILD";
constexpr const char* kPublic = "203.0.114.5";  // public to the policy
constexpr const char* kPrivate = "10.77.0.5";

std::string run_ip(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(120);
  try {
    const auto r = platform::run_process(o);
    return r.success() ? "" : r.stderr_text + r.stdout_text;
  } catch (const platform::SpawnError& e) {
    return std::string("cannot run ip: ") + e.what();
  }
}

AcceptedTarget validate_with(const std::string& url, bool allow_local, const Resolver& resolver = {}) {
  auto parsed = boost::urls::parse_uri(url);
  EXPECT_TRUE(parsed) << url;
  return validate_source_url_blocking(*parsed, allow_local, resolver);
}

RemoteRequest get_request(const std::string& url) {
  RemoteRequest r;
  r.url = url;
  return r;
}

TEST(AddressPinningNamespace, ConnectionsGoOnlyWhereThePolicyLooked) {
  if (!testing::in_namespace_child(kChild)) {
    const auto run = testing::run_in_mount_namespace(
        kChild, "AddressPinningNamespace.ConnectionsGoOnlyWhereThePolicyLooked",
        {"-n", "-m", "--propagation", "private"});
    if (run.refused)
      TESSARA_NAMESPACE_UNAVAILABLE() << "this machine refuses network and mount namespaces: " << run.output.substr(0, 400);
    EXPECT_TRUE(run.passed) << run.output;
    return;
  }
  // A dummy interface where the kernel has the module, else one end of a veth pair.
  std::string error = run_ip({"link", "add", "board0", "type", "dummy"});
  if (!error.empty()) error = run_ip({"link", "add", "board0", "type", "veth", "peer", "name", "board1"});
  if (!error.empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "cannot make a test interface: " << error;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"addr", "add", std::string(kPublic) + "/32", "dev", "board0"},
           {"addr", "add", std::string(kPrivate) + "/32", "dev", "board0"},
           {"link", "set", "board0", "up"}}) {
    error = run_ip(args);
    if (!error.empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "cannot set up the test network: " << error;
  }
  testing::TempDir dir;
  const auto hosts = dir / "hosts";
  testing::write_file(hosts, std::string("127.0.0.1 localhost\n") + kPrivate + " board.test private.test\n");
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    TESSARA_NAMESPACE_UNAVAILABLE() << "cannot bind a hosts file of the test's own: " << std::strerror(errno);

  auto authority = std::make_shared<testing::TestAuthority>();
  auto tls_on = [&](const char* address) {
    BoardServer::Options o;
    o.tls = true;
    o.address = address;
    o.authority = authority;
    o.names = {"board.test", "private.test"};
    return o;
  };
  BoardServer public_board(tls_on(kPublic));
  BoardServer private_board(tls_on(kPrivate));
  BoardServer::Options plain_options;
  plain_options.address = kPrivate;
  BoardServer private_plain(plain_options);
  public_board.route("/posts.json", BoardReply::json(R"({"from":"public"})"));
  private_board.route("/posts.json", BoardReply::json(R"({"from":"private"})"));
  private_plain.route("/posts.json", BoardReply::json(R"({"from":"lan"})"));

  RemoteClientSettings settings;
  settings.ca_file = public_board.ca_file();
  auto client = build_remote_client(settings);

  // An internet source whose name resolves (through the hosts file) to the private address is
  // refused before anything connects.
  const std::string private_url = "https://private.test:" + std::to_string(private_board.port()) + "/posts.json";
  try {
    validate_with(private_url, false);
    FAIL() << "a private address passed the internet policy";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.display(), "Forbidden: Internet source resolved to a private or reserved address");
  }

  // The name was checked when it meant the public address; by the time of the request the hosts
  // file sends it to the private one. The request still goes to the address that was checked.
  const std::string public_url = "https://board.test:" + std::to_string(public_board.port()) + "/posts.json";
  const Resolver checked_public = [](const std::string&, std::uint16_t) {
    return std::vector<IpAddress>{boost::asio::ip::make_address(kPublic)};
  };
  const AcceptedTarget target = validate_with(public_url, false, checked_public);
  const RemoteResponse res = client->send(get_request(public_url), target, TransferKind::Document);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"from":"public"})");
  EXPECT_EQ(public_board.requests().size(), 1u);
  EXPECT_EQ(private_board.connections(), 0u);

  // A local-network source on the private address works over plain http.
  const std::string lan_url = std::string("http://") + kPrivate + ":" + std::to_string(private_plain.port()) + "/posts.json";
  const RemoteResponse lan = client->send(get_request(lan_url), validate_with(lan_url, true), TransferKind::Document);
  EXPECT_EQ(lan.body, R"({"from":"lan"})");
  // ...and not as an internet source.
  EXPECT_THROW(validate_with(lan_url, false), core::AppError);
}

}  // namespace
}  // namespace tessara::online
