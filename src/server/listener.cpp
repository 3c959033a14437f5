#include "server/listener.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "server/body_budget.h"
#include "server/connection.h"
#include "server/descriptor_budget.h"
#include "server/peer_shares.h"

namespace tessara::server {

namespace {

constexpr const char* kListenerTarget = "tessara_lib::server";
// Connections the kernel queues until they are accepted. Machines on the network that are refused
// at accept reconnect in bursts of thousands; a short queue overflows then, and a loopback client's
// connection attempt is dropped and tried again only a second later. The kernel caps it at
// net.core.somaxconn.
constexpr int kBacklog = 4096;

using tcp = asio::ip::tcp;

PeerAddress to_peer(const tcp::endpoint& ep) { return PeerAddress{ep.address(), ep.port()}; }

// co_spawn onto the connection's strand from an I/O thread would run the connection right here, up
// to its first wait; a peer whose bytes are already queued would then be served (read, decoded,
// answered) before the next accept, so every connection would be accepted only after the one before
// it, on one thread. A post hands it to whichever I/O thread is free.
asio::awaitable<void> start_connection(detail::Socket socket, std::shared_ptr<const Router> router, PeerAddress peer,
                                       ConnectionOptions options, detail::PeerConnectionLimiter::Slot slot) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await detail::serve_connection(std::move(socket), std::move(router), std::move(peer), std::move(options),
                                    std::move(slot));
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

bool read_local_network_enabled(const std::filesystem::path& data_dir) {
  core::Json settings = core::read_settings_or_empty(data_dir);
  if (!settings.is_object()) return false;
  auto net = settings.find("network");
  if (net == settings.end() || !net->is_object()) return false;
  auto flag = net->find("local_network_enabled");
  return flag != net->end() && flag->is_boolean() && flag->get<bool>();
}

asio::awaitable<void> serve_http(ServerConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto read_setting = [dir = config.router.data_dir] { return read_local_network_enabled(dir); };
  bool lan = co_await core::run_blocking(std::move(read_setting));
  tcp::endpoint endpoint(lan ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback(), config.port);
  std::string shown = endpoint.address().to_string() + ":" + std::to_string(config.port);
  core::log::info(kListenerTarget, "[Server] Starting HTTP server on {}", shown);

  auto router = std::make_shared<const Router>(build_router(config.router));

  const std::uint64_t open_file_limit = raise_open_file_limit();
  // A client that goes away while a file is sent with sendfile (which cannot pass MSG_NOSIGNAL)
  // would otherwise end the whole process with SIGPIPE; the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  // SO_REUSEADDR lets a restart bind while connections of the previous run sit in TIME_WAIT; Linux
  // still refuses a port that another socket listens on, so a port in use still fails the bind.
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw ServeError(core::os_error_text(ec.value()));
  }
  std::uint16_t bound = acceptor.local_endpoint(ec).port();
  shown = endpoint.address().to_string() + ":" + std::to_string(bound);
  core::log::info(kListenerTarget, "[Server] Listening on {}", shown);
  if (config.on_listening) config.on_listening(bound);
  if (config.server_ready) config.server_ready->store(true);

  // Machines on the network get a bounded share of the descriptors, sockets and files together, so
  // that no number of them can take those of loopback, of accepting and of the library's own work.
  const LanDescriptorShares shares = lan_descriptor_shares(open_file_limit);
  ConnectionOptions& opts = config.connection;
  auto limiter = std::make_shared<detail::PeerConnectionLimiter>(
      opts.max_connections_per_peer, opts.max_lan_connections ? opts.max_lan_connections : shares.connections,
      opts.lan_connection_floor);
  opts.peer_limiter = limiter;
  if (!opts.descriptor_budget)
    opts.descriptor_budget = std::make_shared<DescriptorBudget>(
        opts.lan_file_descriptors ? opts.lan_file_descriptors : shares.files, opts.lan_file_descriptors_per_peer);
  if (!opts.stream_budget)
    opts.stream_budget = std::make_shared<StreamBudget>(opts.lan_streams, opts.lan_streams_per_peer);
  if (!opts.body_budget)
    opts.body_budget = std::make_shared<BodyBudget>(opts.unauthenticated_body_budget,
                                                    opts.unauthenticated_body_per_peer, opts.open_route_reserve,
                                                    opts.open_route_reserve_per_peer, opts.open_route_overflow);
  asio::steady_timer pause(ex);
  bool out_of_descriptors = false;  // since the last accept that succeeded
  while (true) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (aec) {
      if (aec == asio::error::connection_aborted || aec == asio::error::connection_reset) continue;
      // The connection waits in the backlog meanwhile and is accepted once descriptors are free;
      // the pause keeps the loop from spinning on a listener that stays readable.
      const bool descriptors = aec == asio::error::no_descriptors || aec.value() == ENFILE;
      if (descriptors && !out_of_descriptors) {
        core::log::warn(kListenerTarget, "[Server] Out of open files; new connections wait until some close: {}",
                        aec.message());
      } else {
        core::log::debug(kListenerTarget, "[Server] Accept failed: {}", aec.message());
      }
      out_of_descriptors = out_of_descriptors || descriptors;
      if (config.on_accept_failed) config.on_accept_failed();
      pause.expires_after(opts.accept_error_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    out_of_descriptors = false;
    boost::system::error_code pec;
    auto remote = socket.remote_endpoint(pec);
    if (pec) continue;
    socket.set_option(tcp::no_delay(true), pec);
    PeerAddress peer = to_peer(remote);
    if (config.peer_override) peer = config.peer_override(peer);
    auto slot = detail::PeerConnectionLimiter::acquire(limiter, peer.ip, socket.get_executor());
    if (!slot) {
      // One machine holding this many connections (or its fair share of what the machines on the
      // network may hold together) is refused more, so they cannot use up the descriptors everyone
      // else needs.
      socket.close(pec);
      continue;
    }
    auto sock_ex = socket.get_executor();
    asio::co_spawn(sock_ex,
                   start_connection(std::move(socket), router, std::move(peer), config.connection, std::move(*slot)),
                   asio::detached);
  }
}

std::future<void> spawn_serve_http(const asio::any_io_executor& ex, ServerConfig config) {
  auto listening = std::make_shared<std::promise<void>>();
  auto settled = std::make_shared<std::atomic<bool>>(false);
  config.on_listening = [listening, settled, told = std::move(config.on_listening)](std::uint16_t port) {
    if (told) told(port);
    if (!settled->exchange(true)) listening->set_value();
  };
  asio::co_spawn(ex, serve_http(std::move(config)), [listening, settled](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      core::log::error("tessara_lib", "{}", err.what());
    }
    if (!settled->exchange(true)) listening->set_exception(e);
  });
  return listening->get_future();
}

}  // namespace tessara::server
