/*
 * Lists the tagger models with their state, reports one model's state and starts downloads. A
 * download request answers at once: the transfer runs as a detached coroutine, and its state is
 * kept in the shared ModelDownloads, which the list and progress routes pass to
 * model_status_value. Checks that touch the disk go through run_blocking.
 */
#include "routes/models/routes.h"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "routes/settings/common.h"
#include "server/request_readers.h"
#include "services/tagger_models/model_catalog.h"
#include "services/tagger_models/model_download.h"
#include "services/tagger_models/model_downloads.h"

namespace tessara::routes::models {

namespace tm = services::tagger_models;

namespace {

namespace asio = boost::asio;

struct ModelDownloadRequest {
  std::string model_name;
  static constexpr auto schema() {
    return server::record("ModelDownloadRequest", server::field("model_name", &ModelDownloadRequest::model_name));
  }
};

// Turns an unknown name into a bad-request error, so callers need no null check. The reference
// points at the catalogue entry itself and is held across co_await, so entries must stay in place
// while requests run.
const tm::ModelSpec& known_model(const std::string& name) {
  const tm::ModelSpec* model = tm::find_model(name);
  if (!model) throw core::AppError::bad_request(fmt::format("Unknown model '{}'", name));
  return *model;
}

boost::asio::awaitable<server::Response> download_model(std::shared_ptr<core::AppState> state,
                                                        server::Request& req) {
  const auto body = server::read_json<ModelDownloadRequest>(req);
  const tm::ModelSpec& model = known_model(body.model_name);
  std::shared_ptr<services::ModelDownloads> downloads = state->model_downloads;
  // The folder and the files to look for follow wanted, while the state is stored and the reply is
  // given under model.name.
  const tm::ModelSpec wanted = tm::model_for_download(model, *downloads);
  const std::filesystem::path data_dir = settings::data_dir_of(*state);
  const std::filesystem::path dir = tm::model_dir(data_dir, wanted);
  // Both lambdas capture locals by reference. That works because they are used only inside this
  // coroutine, whose frame stays alive while it is suspended.
  auto present = [&wanted, &data_dir] { return tm::model_files_present(data_dir, wanted); };
  auto reply = [&](std::string_view status) {
    return settings::answer(core::Json{{"model_name", model.name}, {"status", status}});
  };
  // Files already on disk are recorded as Downloaded at 100 percent, so no transfer is started for
  // them.
  if (co_await core::run_blocking(present)) {
    tm::ModelDownloadState done;
    done.status = tm::ModelDownloadStatus::Downloaded;
    done.progress = 100.0;
    downloads->insert(model.name, done);
    co_return reply("downloaded");
  }
  tm::ModelDownloadState starting;
  starting.status = tm::ModelDownloadStatus::Downloading;
  // One check-and-set per model: of two requests at once only one starts a task.
  const bool start = downloads->insert_unless(model.name, starting, [](const tm::ModelDownloadState& s) {
    return s.status == tm::ModelDownloadStatus::Downloading;
  });
  if (start) {
    auto executor = co_await asio::this_coro::executor;
    // With detached, an exception that leaves the download is dropped, so a failure can be seen
    // only through what is recorded in downloads.
    asio::co_spawn(executor, tm::run_model_download(wanted, dir, downloads), asio::detached);
  }
  co_return reply("downloading");
}

boost::asio::awaitable<server::Response> list_models(std::shared_ptr<core::AppState> state) {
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

boost::asio::awaitable<server::Response> model_progress(std::shared_ptr<core::AppState> state,
                                                        server::Request& req) {
  // The pointer refers to the catalogue entry, not to the temporary name, so the job may use it
  // after this statement.
  const tm::ModelSpec* model = &known_model(server::path_text(req, "model_name"));
  auto job = [state, model] {
    return tm::model_status_value(*model, settings::data_dir_of(*state), *state->model_downloads);
  };
  const core::Json reply = co_await core::run_blocking(job);
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace

void register_model_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state) {
  settings.get("/models", [state](server::Request&) { return list_models(state); });
  settings.get("/models/{model_name}/progress", [state](server::Request& r) { return model_progress(state, r); });
  settings.post("/models/download", [state](server::Request& r) { return download_model(state, r); });
}

}  // namespace tessara::routes::models
