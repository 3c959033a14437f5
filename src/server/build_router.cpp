/*
 * A Router is assembled from the config in a fixed sequence of routes, file services and layers,
 * and that sequence matters because the last layer is meant to enclose everything added before it.
 * The access control, the remote proxy and the front end are optional and are left out when the
 * config does not supply them.
 */
#include "server/build_router.h"

#include <system_error>

#include "server/cors.h"
#include "server/file_responder.h"
#include "server/middleware/access_control.h"
#include "server/response_layers.h"
#include "server/service_routes.h"

namespace tessara::server {

namespace {

bool exists(const std::filesystem::path& p, bool dir) {
  std::error_code ec;
  // The error_code overloads make a missing or unreadable path answer false instead of throwing.
  return dir ? std::filesystem::is_directory(p, ec) : std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Router build_router(const RouterConfig& config) {
  Router router;

  register_service_routes(router);
  for (const auto& add : config.main_routes) add(router);
  for (const auto& g : config.groups) {
    RouteGroup group(router, g.prefix);
    g.register_routes(group);
  }

  router.layer(cache_control_no_store());
  router.layer(referrer_policy_no_referrer());

  router.nest_service("/thumbnails", static_dir_service(config.data_dir / "thumbnails"));

  if (config.access_control) router.layer(config.access_control);

  // The proxy sends the stored remote credential: for this machine only.
  if (config.remote_proxy)
    router.nest_fallback("/remote", host_only_service(config.remote_proxy), RouteOptions{BodyMode::Stream});

  router.layer(cors_layer());

  if (config.frontend_dir && exists(*config.frontend_dir, true)) {
    const auto& fe = *config.frontend_dir;
    // Each piece is tested on its own, once, so a partial front end serves what it has, and a
    // piece that appears later is not routed until a router is built again.
    if (exists(fe / "assets", true)) router.nest_service("/assets", static_dir_service(fe / "assets"));
    if (exists(fe / "icon.png", false)) router.any("/icon.png", single_file_service(fe / "icon.png"));
    if (exists(fe / "index.html", false))
      router.set_fallback(static_dir_service(fe, StaticPathFrom::RequestPath, fe / "index.html"));
  }

  // Outermost, over every route and file: loopback callers must name this server properly.
  router.layer(loopback_host_layer(machine_host_name()));
  return router;
}

}  // namespace tessara::server
