/*
 * Builds the one shared state object at start. The disk steps come first and in a fixed order: the
 * folder is made, an old secret is taken from settings.json, the primary library is opened,
 * settings.json is read in full and the signing secret is settled. Only after that are the
 * in-memory services created and hung on the state, so a failure in those steps leaves no
 * half-built state behind. Errors caught in the disk steps become AppStateError, while a failed
 * HTTP client build falls back to a default one.
 */
#include "app/app_state.h"

#include <system_error>

#include "app/data_dir.h"
#include "app/family_lock.h"
#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "db/library.h"
#include "platform/file_io.h"
#include "addons/addon_lifecycle.h"
#include "addons/addon_manager.h"
#include "addons/run_state.h"
#include "core/async_locks.h"
#include "services/streaming/cast_session.h"
#include "services/desktop/direct_file.h"
#include "services/watcher/directory_watcher.h"
#include "services/net/http_client.h"
#include "services/library/migration_state.h"
#include "services/tagger_models/model_downloads.h"
#include "services/tagging/sidecar_addons.h"
#include "services/accounts/pairing_tables.h"
#include "services/accounts/rate_limiter.h"
#include "services/net/remote_proxy.h"
#include "services/streaming/share_sessions.h"
#include "services/accounts/signing_secret.h"
#include "services/desktop/svp_manager_bridge.h"
#include "services/tasks/task_queue_control.h"
#include "services/streaming/transcode_service.h"
#include "services/streaming/web_downloads.h"

namespace tessara::app {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024 * 1024;

// Both functions hold their own reference to the manager, so it lives at least as long as this
// adapter does.
std::shared_ptr<services::SidecarAddons> sidecar_addons_of(std::shared_ptr<addons::AddonManager> manager) {
  auto out = std::make_shared<services::SidecarAddons>();
  out->status = [manager](std::string_view id) {
    // One snapshot supplies both the running flag and the text, so the two cannot contradict each
    // other if the add-on changes state in between.
    const addons::AddonRunState s = addons::addon_status_by_id(*manager, id);
    return services::SidecarAddonStatus{s.kind == addons::AddonRunState::Kind::Running, addons::run_state_debug(s)};
  };
  out->base_url = [manager](std::string_view id) { return addons::addon_base_url(*manager, id); };
  return out;
}

// settings.json parsed; nullopt when there is no file. Throws AppStateError for a read error,
// invalid JSON and a value that is not an object.
std::optional<core::Json> read_settings(const fs::path& path) {
  std::string text;
  try {
    auto fd = platform::open_read_only(path);
    text = platform::read_up_to(fd.get(), kMaxSettingsBytes);
  } catch (const platform::IoError& e) {
    // Only a missing file counts as no settings. One that exists but cannot be opened, say for
    // lack of permission, stops the start rather than passing for a first run.
    if (e.os_error() == ENOENT) return std::nullopt;
    throw AppStateError(e.what());
  }
  core::Json value;
  try {
    value = core::Json::parse(text);
  } catch (const core::Json::exception& e) {
    throw AppStateError(e.what());
  }
  // Text such as [] or 5 is valid JSON and gets past the parse; it is refused here so that callers
  // can look up members by name.
  if (!value.is_object()) throw AppStateError("settings.json is not a JSON object");
  return value;
}

// The non-empty text of a top-level "jwt_secret" in settings.json; nothing on any problem (the
// read after the library is open reports those).
std::optional<std::string> peek_legacy_secret(const fs::path& path) {
  try {
    auto fd = platform::open_read_only(path);
    auto parsed = core::parse_lenient(platform::read_up_to(fd.get(), kMaxSettingsBytes));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("jwt_secret");
    // A number, null or "" counts as no secret, so the caller never receives an empty one.
    if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  } catch (const platform::IoError&) {
    return std::nullopt;
  }
}

std::shared_ptr<services::HttpClient> make_http_client() {
  try {
    // Only the connect timeout is given a value; the total one is left empty. A build that throws
    // is not logged, and the start goes on with the default client.
    return services::HttpClient::build({.connect_timeout = services::kHttpConnectTimeout, .total_timeout = {}});
  } catch (const std::exception&) {
    return services::HttpClient::with_defaults();
  }
}

}  // namespace

std::shared_ptr<core::AppState> build_app_state(const fs::path& data_dir, std::uint16_t port,
                                                  std::shared_ptr<services::SvpManagerBridge> svp_bridge,
                                                  addons::LadaOptions lada,
                                                  const addons::AddonManagerSetup& addon_setup) {
  // An empty path means the current folder: nothing is created or tightened, and data_dir /
  // "settings.json" is then just "settings.json".
  if (!data_dir.empty()) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) throw AppStateError(core::os_error_text(ec.value()));
    // Closed before anything is made in it; the files made below are tightened once they exist.
    make_data_dir_private(data_dir);
  }

  // Every settings write of this program drops the legacy "jwt_secret" member, and opening the
  // library writes settings.json when it has to add the library's uuid. Take the legacy secret
  // first so that write cannot lose it.
  const std::optional<std::string> legacy_secret = peek_legacy_secret(data_dir / "settings.json");

  std::shared_ptr<db::LibraryRegistry> libraries;
  try {
    libraries = std::make_shared<db::LibraryRegistry>(db::open_library(data_dir, std::string(db::kPrimaryLibraryName)));
  } catch (const core::AppError& e) {
    throw AppStateError(e.message());
  }

  const fs::path settings_path = data_dir / "settings.json";
  // Read after the open, so this copy includes what opening the library may have written to the
  // file.
  std::optional<core::Json> settings = read_settings(settings_path);
  if (!data_dir.empty()) make_data_dir_private(data_dir);

  std::string secret;
  try {
    // Example: the file held jwt_secret "abc" and no uuid. The peek kept "abc", the open rewrote
    // the file without it, and settings now lacks it, so the old value reaches this call only
    // through legacy_secret.
    secret = services::ensure_signing_secret(data_dir, settings, legacy_secret);
  } catch (const std::exception& e) {
    throw AppStateError(e.what());
  }

  auto state = std::make_shared<core::AppState>();
  state->libraries = std::move(libraries);
  state->signing_secret = std::move(secret);
  state->events = std::make_shared<core::EventBus>();
  state->task_queue = std::make_shared<services::TaskQueue>();
  state->addon_manager = std::make_shared<addons::AddonManager>(data_dir, std::move(lada));
  if (addon_setup) addon_setup(*state->addon_manager);
  // Needs addon_manager to be set already: the adapter copies the pointer now, and a null one
  // would be dereferenced at the first status call.
  state->sidecar_addons = sidecar_addons_of(state->addon_manager);
  state->transcode = std::make_shared<services::TranscodeService>();
  state->rate_limiter = std::make_shared<services::RateLimiter>();
  state->share_sessions = std::make_shared<services::ShareSessions>();
  state->cast_session = std::make_shared<services::CastSession>();
  state->web_downloads = std::make_shared<services::WebDownloads>();
  state->model_downloads = std::make_shared<services::ModelDownloads>(services::production_model_download_options());
  state->migration = std::make_shared<services::MigrationSlot>();
  state->handshake_nonces = std::make_shared<services::HandshakeNonces>();
  state->pairing_sessions = std::make_shared<services::PairingSessions>();
  state->http_client = make_http_client();
  state->svp_bridge = std::move(svp_bridge);
  state->direct_files = std::make_shared<services::DirectFiles>();
  state->remote_proxy = std::make_shared<services::RemoteProxy>();
  state->family_locked = read_family_locked(data_dir);
  state->shutdown_once = std::make_shared<core::AsyncOnce>();
  state->port = port;
  state->server_ready = false;
  return state;
}

}  // namespace tessara::app
