#pragma once
// The /api/settings/migration routes: state, start, stop and events of the catalogue migration into
// library.db, the checks before and after it, clean-up, deletion of the source databases, the
// overview and the directory list. The primary library only.
#include <chrono>
#include <memory>

#include "core/events.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/library/catalogue_migration.h"

namespace tessara::routes::migration {

struct MigrationRouteOptions {
  services::MigrationOptions run;
  core::SteadyClock::duration keep_alive = core::kSseKeepAlive;
};

// Registers the routes on the "/api/settings/migration" group.
void register_migration_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                               MigrationRouteOptions options = {});

}  // namespace tessara::routes::migration
