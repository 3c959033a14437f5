#pragma once
// The tag-file routes under /api/settings: import, absorb and export same-stem tag text files for
// the selected watched directories, while the "wd14-sidecar" add-on is installed.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/tag_files/sidecar_run.h"

namespace tessara::routes::wd14_sidecar {

inline constexpr std::string_view kWd14AddonId = "wd14-sidecar";

// The gate, then the run as one blocking job awaited without a time-out.
boost::asio::awaitable<services::tag_files::SidecarReport> spawn_wd14_operation(
    std::shared_ptr<core::AppState> state, services::tag_files::Wd14Request request,
    services::tag_files::SidecarOperation operation, services::tag_files::Wd14RunOptions options = {});

// Registers POST /wd14-sidecar/{import,absorb,export} on the "/api/settings" group.
void register_wd14_sidecar_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state,
                                  services::tag_files::Wd14RunOptions options = {});

}  // namespace tessara::routes::wd14_sidecar
