#include "routes/create/import.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "addons/addon_lifecycle.h"
#include "addons/addon_relay.h"
#include "core/app_error.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/library.h"
#include "online/remote_client.h"
#include "routes/create/request_body.h"
#include "routes/create/studio_proxy.h"
#include "server/caller_visibility.h"
#include "server/client_presence.h"
#include "server/middleware/auth.h"
#include "server/request_readers.h"
#include "services/create/destination.h"
#include "services/create/generation_import.h"
#include "services/create/import_trace.h"
#include "services/create/output_part.h"
#include "services/net/http_client.h"

namespace tessara::routes::create {

using core::AppError;
using core::Json;

namespace {

constexpr auto kMetadataTimeout = std::chrono::seconds(70);
// Download pieces are gathered up to this size before a write goes to the blocking pool; an output
// no larger than this is written by the job that also puts it on disk and imports it.
constexpr std::size_t kWriteBatch = 4 * 1024 * 1024;

constexpr const char* kInvalidRequest = "Invalid import request";
constexpr const char* kUnavailable = "Generation output is unavailable or the studio has expired";

struct ImportRequest {
  std::string session_id;
  std::string output_id;
  std::string library_id;
  std::int64_t directory_id = 0;
  static constexpr auto schema() {
    return server::record("ImportRequest", server::field("session_id", &ImportRequest::session_id),
                          server::field("output_id", &ImportRequest::output_id),
                          server::field("library_id", &ImportRequest::library_id),
                          server::field("directory_id", &ImportRequest::directory_id));
  }
};

// The output's provenance: "/provenance", or "/metadata" where the add-on has no provenance.
// Blocking.
Json fetch_provenance(const services::HttpClient& client, const std::string& output_url) {
  addons::RelayCall call;
  call.method = "GET";
  call.timeout = kMetadataTimeout;
  call.url = output_url + "/provenance";
  // The status decides before the body counts: a refusal whose body broke off is still a refusal.
  addons::RelayAnswer answer = addons::relay_to_addon(client, call);
  if (!answer.reach_error && answer.status == 404) {
    call.url = output_url + "/metadata";
    answer = addons::relay_to_addon(client, call);
  }
  if (answer.reach_error) throw AppError::service_unavailable("Could not load executed generation metadata");
  if (answer.status < 200 || answer.status > 299) throw AppError::bad_request(kUnavailable);
  if (answer.read_error) throw AppError::service_unavailable("Invalid generation metadata");
  std::optional<Json> record = core::parse_lenient(answer.body);
  if (!record) throw AppError::service_unavailable("Invalid generation metadata");
  return std::move(*record);
}

// What the import needs before the output is requested, found in one blocking job.
struct Prepared {
  std::filesystem::path destination;
  std::string output_url;
  Json provenance;
  // The part file, made ahead so that no further trip to the blocking pool waits for it once the
  // output answers. When it could not be made, the reason is answered only after the output
  // request's own checks, which come first.
  std::shared_ptr<services::OutputPart> part;
  std::optional<AppError> part_error;
};

// The destination check, the add-on's address, the provenance and the part file, in that order.
// Blocking.
Prepared prepare_import(const core::AppState& state, const db::LibraryContext& library,
                        const std::string& session_id, const std::string& output_id, std::int64_t directory_id,
                        services::ImportTrace* trace) {
  Prepared p;
  p.destination = services::resolve_create_destination(library, directory_id);
  services::mark_step(trace, "library and destination");

  std::optional<std::string> base;
  if (state.addon_manager) base = addons::addon_base_url(*state.addon_manager, kCreationAddonId);
  if (!base) throw AppError::service_unavailable(std::string(kCreationNotRunning));
  std::string_view trimmed = *base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  p.output_url = fmt::format("{}/create/sessions/{}/outputs/{}", trimmed, session_id, output_id);

  std::shared_ptr<services::HttpClient> client = state.http_client;
  if (!client) client = services::HttpClient::with_defaults();
  p.provenance = fetch_provenance(*client, p.output_url);
  services::mark_step(trace, "provenance request");

  try {
    p.part = std::make_shared<services::OutputPart>(services::OutputPart::create(p.destination));
  } catch (const platform::IoError& e) {
    p.part_error = core::app_error_from_io(e.what());
  }
  services::mark_step(trace, "part file");
  return p;
}

// Watches the caller during the download: once it has gone, nobody waits for the import, so the
// transfer is abandoned (ending the wait for its next piece) and the request ends before the
// hand-over, taking the part file with it. Stopped when the watch goes out of scope.
class CallerWatch {
 public:
  CallerWatch(std::shared_ptr<server::ClientPresence> presence, std::weak_ptr<online::RemoteBodyStream> body,
              const boost::asio::any_io_executor& ex)
      : state_(std::make_shared<State>()) {
    if (!presence) return;
    boost::asio::co_spawn(ex, watch(std::move(presence), state_, std::move(body)),
                          boost::asio::bind_cancellation_slot(state_->stop.slot(), boost::asio::detached));
  }
  ~CallerWatch() { state_->stop.emit(boost::asio::cancellation_type::terminal); }
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  bool gone() const { return state_->gone; }
  // Whether the caller has gone, readable from any thread while the import runs.
  std::function<bool()> gone_test() const {
    return [state = state_] { return state->gone.load(); };
  }

 private:
  struct State {
    std::atomic<bool> gone{false};
    boost::asio::cancellation_signal stop;
  };

  static boost::asio::awaitable<void> watch(std::shared_ptr<server::ClientPresence> presence,
                                            std::shared_ptr<State> state,
                                            std::weak_ptr<online::RemoteBodyStream> body) {
    try {
      co_await presence->departure();
    } catch (const std::exception&) {
      co_return;  // stopped: the download ended first
    }
    state->gone = true;
    if (auto stream = body.lock()) stream->abandon();
  }

  std::shared_ptr<State> state_;
};

// Writes the gathered bytes to the part file on the blocking pool.
boost::asio::awaitable<void> write_batch(std::shared_ptr<services::OutputPart> part, std::string bytes) {
  auto job = [part, bytes = std::move(bytes)] {
    try {
      part->write_all(bytes);
    } catch (const platform::IoError& e) {
      throw core::app_error_from_io(e.what());
    }
  };
  co_await core::run_blocking(std::move(job));
}

boost::asio::awaitable<server::Response> create_import(std::shared_ptr<core::AppState> state, server::Request& req) {
  const std::shared_ptr<services::ImportTrace> trace = services::ImportTrace::begin();
  co_await server::require_creation_access(*state, req);
  services::mark_step(trace.get(), "access");
  const ImportRequest body = co_await read_request_record<ImportRequest>(req, kImportBodyLimit, kInvalidRequest);
  services::mark_step(trace.get(), "body");
  if (!is_studio_identifier(body.session_id) || !is_studio_identifier(body.output_id))
    throw AppError::bad_request(std::string(kInvalidGenerationOutput));

  std::optional<db::LibraryHandle> found = db::library_context(*state->libraries, body.library_id);
  if (!found) throw db::library_not_found(body.library_id);
  const db::LibraryHandle library = *found;
  const std::int64_t directory_id = body.directory_id;
  // A folder the caller may not see answers as one that is not in the library.
  auto prepare = [state, library, body, trace, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    if (!seen.sees(*library, body.directory_id))
      throw core::AppError::bad_request(std::string(services::kNoCreateDestination));
    return prepare_import(*state, *library, body.session_id, body.output_id, body.directory_id, trace.get());
  };
  Prepared prepared = co_await core::run_blocking(std::move(prepare));

  online::RemoteRequest request;
  request.url = prepared.output_url;
  online::RemoteStreamResponse output;
  try {
    // Read on the io context: a long download holds no thread of the blocking pool.
    output = co_await online::addon_stream_client()->open_relay_async(request, std::make_shared<const std::string>());
  } catch (const std::exception&) {
    throw AppError::service_unavailable("Could not load generation output");
  }
  if (output.head.status < 200 || output.head.status > 299) throw AppError::bad_request(kUnavailable);
  services::mark_step(trace.get(), "output request to head");
  // From here the part file is the request's; it goes with `part` on every ending before the
  // hand-over.
  if (prepared.part_error) throw *prepared.part_error;
  std::shared_ptr<services::OutputPart> part = std::move(prepared.part);

  std::shared_ptr<online::RemoteBodyStream> body_stream = std::move(output.body);
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  std::optional<CallerWatch> caller;
  caller.emplace(server::client_presence(req), body_stream, ex);
  core::Sha256 hash;
  std::uint64_t count = 0;
  std::string batch;
  for (;;) {
    std::optional<std::string> piece;
    if (!caller->gone()) {
      try {
        piece = co_await body_stream->next();
      } catch (const std::exception&) {
        throw AppError::service_unavailable("Output download was interrupted");
      }
    }
    if (caller->gone()) throw AppError::service_unavailable("Output download was interrupted");
    if (!piece) break;
    count += piece->size();
    if (count > kImportOutputLimit) throw AppError::bad_request("Generation output exceeds the import limit");
    hash.update(*piece);
    batch += *piece;
    if (batch.size() >= kWriteBatch) co_await write_batch(part, std::exchange(batch, {}));
  }
  body_stream.reset();
  services::mark_step(trace.get(), "download and hash");

  services::GenerationImportInput input{body.session_id, body.output_id,    directory_id,
                                        prepared.destination, std::move(prepared.provenance),
                                        core::lower_hex(hash.finish())};
  // One blocking job writes the last bytes, puts the file on disk and, unless the caller has gone
  // meanwhile, hands it over. Once handed over the job runs to its end, whether or not the caller
  // is still there.
  auto job = [state, library, input = std::move(input), part, last = std::move(batch), gone = caller->gone_test(),
              trace] {
    try {
      if (!last.empty()) part->write_all(last);
      part->sync();
    } catch (const platform::IoError& e) {
      throw core::app_error_from_io(e.what());
    }
    services::mark_step(trace.get(), "last write and fsync");
    if (gone()) throw AppError::service_unavailable("Output download was interrupted");
    services::GenerationImportHooks hooks;
    hooks.trace = trace.get();
    return services::import_generation_output(*state, *library, input, std::move(*part), hooks);
  };
  const services::GenerationImportResult result = co_await core::run_blocking(std::move(job));
  caller.reset();
  services::mark_step(trace.get(), "back from job");
  server::Response reply = server::json_response(200, core::dump_compact(services::generation_import_result_json(result)));
  services::mark_step(trace.get(), "reply");
  co_return reply;
}

}  // namespace

void register_create_import_route(server::RouteGroup& create, std::shared_ptr<core::AppState> state) {
  create.post(
      "/import", [state](server::Request& req) { return create_import(state, req); },
      server::RouteOptions{server::BodyMode::Stream});
}

}  // namespace tessara::routes::create
