#include "routes/models/routes.h"

#include <string>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "routes/settings/common.h"
#include "server/request_readers.h"
#include "services/tagger_models/model_catalog.h"
#include "services/tagging/model_downloads.h"

namespace tessara::routes::models {

namespace tm = services::tagger_models;

namespace {

boost::asio::awaitable<server::Response> list_models(std::shared_ptr<server::AppState> state) {
  // The presence checks stat files.
  auto job = [state] {
    core::Json models = core::Json::array();
    for (const tm::ModelSpec& m : tm::model_catalog())
      models.push_back(tm::model_status_value(m, settings::data_dir_of(*state), *state->model_downloads));
    return core::Json{{"models", std::move(models)}};
  };
  const core::Json reply = co_await core::run_blocking(job);
  co_return server::json_response(200, core::dump_compact(reply));
}

boost::asio::awaitable<server::Response> model_progress(std::shared_ptr<server::AppState> state,
                                                        server::Request& req) {
  const std::string name = server::path_text(req, "model_name");
  const tm::ModelSpec* model = tm::find_model(name);
  if (!model) throw core::AppError::bad_request(fmt::format("Unknown model '{}'", name));
  auto job = [state, model] {
    return tm::model_status_value(*model, settings::data_dir_of(*state), *state->model_downloads);
  };
  const core::Json reply = co_await core::run_blocking(job);
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace

void register_model_routes(server::RouteGroup& settings, std::shared_ptr<server::AppState> state) {
  settings.get("/models", [state](server::Request&) { return list_models(state); });
  settings.get("/models/{model_name}/progress", [state](server::Request& r) { return model_progress(state, r); });
}

}  // namespace tessara::routes::models
