#pragma once
// The batch routes under /api/images: move, delete and re-processing (retag, age detection,
// metadata extraction) of chosen items.
#include <memory>

#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::images {

// Registers POST /batch/move, /batch/delete, /batch/retag, /batch/age-detect and
// /batch/extract-metadata on the "/api/images" group.
void register_batch_routes(server::RouteGroup& images, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::images
