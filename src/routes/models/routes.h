#pragma once
// The tagger model routes under /api/settings: the catalogue with each model's state, and one
// model's state (polled while it downloads).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::models {

// GET /models, GET /models/{model_name}/progress and POST /models/download (starts a model's
// download in the background) on the "/api/settings" group.
void register_model_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::models
