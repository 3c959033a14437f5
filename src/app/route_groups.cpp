/*
 * Builds the list that ties each API path prefix to a callback registering its routes on a route
 * group. Building the list registers nothing: setup places it in the server's router
 * configuration, and a callback does its work when it is called with a group. Each callback holds
 * its own copy of the shared pointer, so the application state lives at least as long as the
 * callbacks do.
 */
#include "app/route_groups.h"

#include "app/startup_paths.h"
#include "routes/addons/routes.h"
#include "routes/app_update/routes.h"
#include "routes/cast/routes.h"
#include "routes/collections/routes.h"
#include "routes/create/routes.h"
#include "routes/device_pairing/routes.h"
#include "routes/direct_files/routes.h"
#include "routes/directories/routes.h"
#include "routes/images/list.h"
#include "routes/images/single.h"
#include "routes/libraries/routes.h"
#include "routes/library/routes.h"
#include "routes/migration/routes.h"
#include "routes/models/routes.h"
#include "routes/tags/routes.h"
#include "routes/music/routes.h"
#include "routes/network/routes.h"
#include "routes/online/routes.h"
#include "routes/settings/routes.h"
#include "routes/share/routes.h"
#include "routes/svp_web/routes.h"
#include "routes/transcode/routes.h"
#include "routes/users/accounts.h"
#include "routes/users/devices.h"
#include "routes/users/login.h"
#include "routes/watch_history/routes.h"
#include "routes/wd14_sidecar/routes.h"
#include "core/app_state.h"

namespace tessara::app {

// The server receives the groups in the order they are pushed here. A new callback must capture
// `state` by value like the others: the parameter is a reference to the caller's pointer, which
// may be gone when the callback runs.
std::vector<server::RouteGroupSpec> api_route_groups(const std::shared_ptr<core::AppState>& state) {
  std::vector<server::RouteGroupSpec> groups;
  groups.push_back({"/api/directories", [state](server::RouteGroup& g) {
                      routes::directories::register_directory_routes(g, state);
                    }});
  groups.push_back({"/api/images", [state](server::RouteGroup& g) {
                      routes::images::register_image_list_routes(g, state);
                      routes::images::register_image_item_routes(g, state);
                    }});
  groups.push_back({"/api/library", [state](server::RouteGroup& g) { routes::library::register_library_routes(g, state); }});
  groups.push_back({"/api/libraries", [state](server::RouteGroup& g) {
                      routes::libraries::register_libraries_routes(g, state);
                    }});
  // Five registrars fill this one group, so the transcode, svp_web, wd14_sidecar and model routes
  // also sit beneath /api/settings instead of having prefixes of their own.
  groups.push_back({"/api/settings", [state](server::RouteGroup& g) {
                      routes::settings::SettingsRouteOptions settings_options;
                      // Set this before the options are moved into the registrar; settings_options
                      // must not be read after that move.
                      settings_options.svp_snapshot = routes::settings::bridge_svp_snapshot(state);
                      routes::settings::register_settings_routes(g, state, std::move(settings_options));
                      routes::transcode::register_transcode_routes(g, state);
                      routes::svp_web::register_svp_web_routes(g, state);
                      routes::wd14_sidecar::register_wd14_sidecar_routes(g, state);
                      routes::models::register_model_routes(g, state);
                    }});
  // This prefix lies beneath /api/settings yet is a group of its own, so a path such as
  // /api/settings/migration/x begins with both prefixes. Keep that in mind when adding a settings
  // route that starts with "migration".
  groups.push_back({"/api/settings/migration", [state](server::RouteGroup& g) {
                      // The environment is read when the callback runs, not while the list is
                      // being built.
                      routes::migration::register_migration_routes(g, state, {services::migration_options_from_env()});
                    }});
  groups.push_back({"/api/collections", [state](server::RouteGroup& g) {
                      routes::collections::register_collection_routes(g, state);
                    }});
  groups.push_back({"/api/tags", [state](server::RouteGroup& g) { routes::tags::register_tag_routes(g, state); }});
  groups.push_back({"/api/music", [state](server::RouteGroup& g) { routes::music::register_music_routes(g, state); }});
  groups.push_back({"/api/network", [state](server::RouteGroup& g) {
                      routes::network::register_network_routes(g, state, routes::network::network_options_from_env());
                    }});
  groups.push_back({"/api/users", [state](server::RouteGroup& g) {
                      routes::users::register_login_routes(g, state);
                      routes::users::register_account_routes(g, state);
                    }});
  // The device routes come from the users code but are registered in this group, so their paths
  // start with /api/device-pairing, not /api/users.
  groups.push_back({"/api/device-pairing", [state](server::RouteGroup& g) {
                      routes::users::register_device_routes(g, state);
                      routes::device_pairing::register_device_pairing_routes(g, state);
                    }});
  groups.push_back({"/api/share", [state](server::RouteGroup& g) { routes::share::register_share_routes(g, state); }});
  groups.push_back({"/api/watch-history", [state](server::RouteGroup& g) {
                      routes::watch_history::register_watch_history_routes(g, state);
                    }});
  groups.push_back({"/api/online", [state](server::RouteGroup& g) { routes::online::register_online_routes(g, state); }});
  groups.push_back({"/api/cast", [state](server::RouteGroup& g) { routes::cast::register_cast_routes(g, state); }});
  // A sibling of /api/cast, not a part of it: the text begins the same way, but the next character
  // is "-" and not "/".
  groups.push_back({"/api/cast-media", [state](server::RouteGroup& g) {
                      routes::cast::register_cast_media_routes(g, state);
                    }});
  groups.push_back({"/api/addons", [state](server::RouteGroup& g) { routes::addons::register_addon_routes(g, state); }});
  groups.push_back({"/api/direct-files", [state](server::RouteGroup& g) {
                      routes::direct_files::register_direct_file_routes(g, state);
                    }});
  groups.push_back({"/api/create", [state](server::RouteGroup& g) { routes::create::register_create_routes(g, state); }});
  // executable_dir() is evaluated when the callback runs. It yields an empty optional if the link
  // to the running program cannot be read, and the registrar receives that as it is.
  groups.push_back({"/api/app-update", [state](server::RouteGroup& g) {
                      routes::app_update::register_app_update_routes(g, state, {executable_dir()});
                    }});
  return groups;
}

}  // namespace tessara::app
