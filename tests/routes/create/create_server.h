/*
 * CreateServer joins a server and a fake add-on, so that requests to the create routes can be
 * followed to the add-on and back. The add-on manager is the link: it is given the fake's port and
 * a running state, and tests may change either one, or the fake's answer, between requests. The
 * answer is shared between the test's thread and the fake's connection threads under a mutex.
 */
#pragma once
// The /api/create routes on the real listener behind the access-control layer, over a primary
// library in a temporary folder, with a recording stand-in for the creation add-on marked running
// at its address.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "addons/addon_manager.h"
#include "routes/create/routes.h"
#include "routes/directories/directory_server.h"
#include "server/jwt.h"
#include "creation_addon_fake.h"
#include "support/sidecar_fixture.h"

namespace tessara::routes::create::testing {

namespace ta = tessara::addons;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::AddonAnswer;
using tessara::testing::AddonExchange;
using tessara::testing::CreationAddonFake;

class CreateServer {
 public:
  CreateServer()
      : addon_([this](const AddonExchange&) {
          std::lock_guard lock(mu_);
          return answer_;
        }),
        server_(ExtraRoutes{"/api/create",
                            [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                              CreateRouteOptions options;
                              options.studio.websocket.connect_timeout = std::chrono::seconds(120);
                              register_create_routes(g, std::move(s), options);
                            },
                            true}) {
    // The manager must be in place before the two setters below, which reach it through the
    // server's state.
    server_.state().addon_manager = std::make_shared<ta::AddonManager>(server_.temp() / "addons");
    set_addon_port(addon_.port());
    set_running(true);
  }

  // Gives the same port for whichever add-on is asked about. Passing closed_port() imitates an
  // add-on that is marked running but cannot be reached.
  void set_addon_port(std::uint16_t port) {
    server_.state().addon_manager->sidecar_config().port = [port](const ta::AddonDescriptor&) {
      return std::optional<std::uint16_t>(port);
    };
  }
  // Changes only the recorded state; the fake goes on listening.
  void set_running(bool running) {
    server_.state().addon_manager->update_entry("brindle-create", [running](ta::AddonRunEntry& e) {
      e.state = ta::AddonRunState::of(running ? ta::AddonRunState::Kind::Running : ta::AddonRunState::Kind::Stopped);
    });
  }
  // The answer stays in force for later requests until it is replaced.
  void answer(AddonAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  // A bearer credential of a LAN user with or without write access.
  std::string credential(bool can_write) {
    // The name depends only on the flag, so a second call with the same flag inserts the same
    // username again.
    const std::string name = can_write ? "writer" : "reader";
    server_.exec(server_.primary(), "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('" +
                                        name + "', 'x', 'local_network', " + (can_write ? "1" : "0") + ")");
    const auto id = server_.query_int(server_.primary(), "SELECT id FROM users WHERE username = '" + name + "'");
    server::Claims claims{id, name, "local_network", can_write, std::nullopt, std::nullopt, std::nullopt};
    // The token is signed with the server's own secret, so no login is needed and the password
    // hash is never used here.
    return "Bearer " +
           server::encode_access_token({}, claims, server::HmacKey::from_secret(server_.state().signing_secret));
  }

  CreationAddonFake& addon() { return addon_; }
  DirectoryServer& server() { return server_; }

 private:
  // Order matters: the fake's handler uses the mutex and the answer, so both are declared before
  // it and outlive its threads.
  std::mutex mu_;
  AddonAnswer answer_;
  CreationAddonFake addon_;
  DirectoryServer server_;
};

// A loopback port nothing listens on.
inline std::uint16_t closed_port() { return tessara::testing::free_loopback_port(); }

}  // namespace tessara::routes::create::testing
