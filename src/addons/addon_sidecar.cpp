/*
 * Builds the environment and command line of an add-on's Python server, spawns it and polls its
 * health address. launch_sidecar takes pairs such as those from sidecar_environment, turns them
 * into process options with sidecar_process_options, spawns on the blocking pool and hands both
 * output pipes to detached pumps. It returns the child without waiting for the server to answer;
 * wait_for_sidecar_health is a separate step that knows only the port. Nothing is shared between
 * these functions except what the caller passes on.
 */
#include "addons/addon_sidecar.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "addons/addon_catalog.h"
#include "addons/inference_runtime.h"
#include "addons/output_pump.h"
#include "addons/requirements.h"
#include "addons/search_path.h"
#include "core/app_error.h"
#include "core/debug_text.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "services/metadata/text_decode.h"
#include "services/net/http_client.h"

namespace tessara::addons {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kAddonSidecarTarget = "tessara_lib::addons::sidecar";

std::string path_text(const fs::path& p) { return services::from_utf8_lossy(p.native()); }

bool sidecar_iequals(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal also compares lengths, so a prefix does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// The fallback covers a section that is not an object, a missing key and a value of another type;
// an empty string in the settings is kept as it is.
std::string string_member(const core::Json& section, const char* key, const char* fallback) {
  if (section.is_object()) {
    auto it = section.find(key);
    if (it != section.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

double number_member(const core::Json& section, const char* key, double fallback) {
  if (section.is_object()) {
    auto it = section.find(key);
    // Integers count as numbers too, so a threshold written as 1 is read as 1.0.
    if (it != section.end() && it->is_number()) return it->get<double>();
  }
  return fallback;
}

bool is_dir(const fs::path& p) {
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The venv's NVIDIA library folders, sorted; a listing failure is logged and counts as none.
std::vector<fs::path> nvidia_library_folders(const fs::path& venv_dir, std::string_view id) {
  std::vector<fs::path> nvidia_dirs;
  std::error_code ec;
  // If lib cannot be opened, the iterator starts out at its end and no folders are found, without
  // a log line; only failures inside the nvidia folders are logged.
  for (fs::directory_iterator it(venv_dir / "lib", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A prefix test: python3.12 passes, python2.7 does not.
    if (name.rfind("python3", 0) != 0) continue;
    fs::path nvidia = it->path() / "site-packages" / "nvidia";
    if (is_dir(nvidia)) nvidia_dirs.push_back(nvidia);
  }
  std::sort(nvidia_dirs.begin(), nvidia_dirs.end());

  std::vector<fs::path> found;
  for (const auto& nvidia : nvidia_dirs) {
    std::vector<fs::path> here;
    std::error_code lec;
    fs::directory_iterator it(nvidia, lec);
    for (fs::directory_iterator end; !lec && it != end; it.increment(lec)) {
      // A link to a folder does not count: only real package folders are trusted.
      if (!it->is_directory(lec) || it->is_symlink(lec)) continue;
      // For example <venv>/lib/python3.12/site-packages/nvidia/cudnn/lib.
      fs::path lib = it->path() / "lib";
      if (is_dir(lib)) here.push_back(lib);
    }
    if (lec) {
      core::log::warn(kAddonSidecarTarget, "[Addon:{}] {}", id,
                      fmt::format("Failed to read '{}': {}", path_text(nvidia), core::os_error_text(lec.value())));
      // One unreadable folder gives up the whole result, including what other python3 folders have
      // already added.
      return {};
    }
    found.insert(found.end(), here.begin(), here.end());
  }
  // Directory listings come in no fixed order; sorting makes the loader path the same on each
  // launch.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

SidecarEnv sidecar_environment(const fs::path& data_dir, std::string_view id, const fs::path& addon_folder) {
  SidecarEnv env;
  env.emplace_back("TESSARA_DATA_DIR", path_text(data_dir));
  if (id != kAutoTaggerId) return env;

  // The settings are loaded on each call, so a changed model or threshold takes effect at the next
  // launch.
  const core::Json section = core::load_settings_section(data_dir, "auto_tagger");
  const std::string model = string_member(section, "model", "vit-v3");
  env.emplace_back("TAGGER_MODEL_DIR", path_text(data_dir / "models" / "tagger" / model));
  env.emplace_back("TAGGER_MODEL", model);
  env.emplace_back("TAGGER_REQUESTED_DEVICE", string_member(section, "device", "auto"));
  env.emplace_back("TAGGER_THRESHOLD", core::plain_decimal(number_member(section, "general_threshold", 0.35)));
  env.emplace_back("TAGGER_CHARACTER_THRESHOLD",
                   core::plain_decimal(number_member(section, "character_threshold", 0.75)));

  const AddonDescriptor* d = find_addon(id);
  std::vector<std::string_view> packages;
  // An id that the catalogue does not know leaves the package list empty rather than failing.
  if (d) packages = d->python_packages;
  // The wanted revision is computed by the same function that fills the deployment record, so the
  // two strings can be compared directly.
  env.emplace_back("TAGGER_DEPLOYMENT_DESIRED", dependency_revision(sidecar_pip_packages(id, packages)));
  auto record = read_dependency_deployment(addon_folder);
  // Without a readable record the variables are still set, to an empty revision, the runtime
  // "unknown" and an empty warning, so the auto-tagger gets the same set of names either way.
  env.emplace_back("TAGGER_DEPLOYMENT_INSTALLED", record ? record->installed_revision : "");
  env.emplace_back("TAGGER_DEPLOYMENT_RUNTIME", record ? record->runtime : "unknown");
  env.emplace_back("TAGGER_DEPLOYMENT_WARNING", record ? record->warning.value_or("") : "");
  return env;
}

platform::ProcessOptions sidecar_process_options(const fs::path& interpreter, const fs::path& addon_folder,
                                                 const fs::path& venv_dir, std::uint16_t port, std::string_view id,
                                                 const SidecarEnv& env) {
  platform::ProcessOptions o;
  o.argv = {interpreter.string(), "-m", "uvicorn", "app:app", "--port", std::to_string(port), "--host", "127.0.0.1"};
  o.cwd = addon_folder;
  o.stdin_mode = platform::Stdio::Null;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  // Python buffers its output in blocks when it goes to a pipe; unbuffered, log lines reach the
  // pumps as they are written.
  o.env.emplace_back("PYTHONUNBUFFERED", "1");

  std::optional<std::string> path;
  std::optional<std::string> loader_base;
  // The base is this program's own value; a null result means the variable is unset and leaves
  // nothing to append.
  if (const char* own = std::getenv("LD_LIBRARY_PATH")) loader_base = own;
  for (const auto& [key, value] : env) {
    // PATH pairs are held back, so differently cased keys end in one entry and the last wins:
    // Path=/a followed by PATH=/b passes on PATH=/b.
    if (sidecar_iequals(key, "PATH")) {
      path = value;
      continue;
    }
    o.env.emplace_back(key, value);
  }
  if (path) o.env.emplace_back("PATH", *path);

  const std::vector<fs::path> libs = nvidia_library_folders(venv_dir, id);
  if (!libs.empty()) {
    std::string joined;
    std::optional<std::string> failure;
    for (const auto& entry : unique_path_entries(libs, loader_base)) {
      const std::string text = entry.string();
      // The loader splits this variable at colons and has no way to escape one, so a folder with a
      // colon in its name would be read as two. One such entry drops the whole composed value, and
      // the variable is then not set here.
      if (text.find(':') != std::string::npos) {
        failure = "path segment contains separator `:`";
        break;
      }
      if (!joined.empty()) joined += ':';
      joined += text;
    }
    if (failure) {
      core::log::warn(kAddonSidecarTarget, "[Addon:{}] {}", id, "Failed to compose managed Windows PATH: " + *failure);
    } else {
      o.env.emplace_back("LD_LIBRARY_PATH", joined);
    }
  }
  return o;
}

asio::awaitable<platform::Child> launch_sidecar(asio::any_io_executor executor, const fs::path& interpreter,
                                                const fs::path& addon_folder, const fs::path& venv_dir,
                                                std::uint16_t port, std::string id, const SidecarEnv& env) {
  core::log::info(kAddonSidecarTarget, "[Addon] Spawning sidecar: {} -m uvicorn app:app --port {} (cwd: {})", path_text(interpreter),
                  port, path_text(addon_folder));
  platform::ProcessOptions options = sidecar_process_options(interpreter, addon_folder, venv_dir, port, id, env);
  // run_blocking turns other exceptions into a join error: carry the spawn failure by value.
  auto spawn = [options = std::move(options)]() -> std::variant<platform::Child, std::string> {
    try {
      return platform::Child::spawn(options);
    } catch (const platform::SpawnError& e) {
      return std::string(e.what());
    }
  };
  auto spawned = co_await core::run_blocking(std::move(spawn));
  // Thrown again here on the coroutine, so the caller sees the same exception type as from a
  // direct spawn.
  if (auto* failure = std::get_if<std::string>(&spawned)) throw platform::SpawnError(*failure);
  platform::Child child = std::move(std::get<platform::Child>(spawned));

  // Taking the pipe ends out of the child leaves the pumps as their only readers.
  std::pair<platform::UniqueFd, const char*> streams[] = {{child.take_stdout(), "stdout"},
                                                           {child.take_stderr(), "stderr"}};
  for (auto& [fd, label] : streams) {
    if (!fd) continue;
    // release() gives up ownership because the stream descriptor closes the handle itself; with
    // two owners it would be closed twice.
    asio::posix::stream_descriptor stream(executor, fd.release());
    // Detached, because the pumps must go on after this coroutine has returned: a pipe that nobody
    // reads fills up and blocks the sidecar on its next write. The label points to a string
    // literal, so it stays valid that long.
    asio::co_spawn(executor, pump_sidecar_output(std::move(stream), id, label), asio::detached);
  }
  core::log::info(kAddonSidecarTarget, "[Addon] Sidecar spawned with PID {}",
                  core::debug_option(child.pid() > 0 ? std::optional<long long>(child.pid()) : std::nullopt));
  co_return child;
}

namespace {

// Without a write function libcurl would print the body to stdout; returning the full count tells
// it that everything was taken.
std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One GET /health; true for a 2xx status.
bool health_attempt(std::uint16_t port, std::chrono::milliseconds timeout) {
  std::shared_ptr<services::HttpClient> client;
  try {
    // A client that cannot be built counts as a failed probe, so the caller tries again until its
    // limit.
    client = services::HttpClient::build({std::nullopt, timeout});
  } catch (const std::exception&) {
    return false;
  }
  services::CurlEasy handle = client->make_handle();
  if (!handle) return false;
  CURL* h = static_cast<CURL*>(handle.get());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The sidecar is on loopback: a proxy from the environment must not stand in between.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  // While the server is still loading, the connection is refused, which ends here as an ordinary
  // "not yet".
  if (curl_easy_perform(h) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

}  // namespace

asio::awaitable<bool> wait_for_sidecar_health(std::uint16_t port, HealthWait wait) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The limit is checked only before an attempt. With the defaults, an attempt begun at 29.9 s
    // may take its 2 s and still succeed; if it fails, the pause follows and false comes at about
    // 32.15 s. A limit of zero returns false without any probe.
    if (std::chrono::steady_clock::now() - start >= wait.limit) {
      core::log::warn(kAddonSidecarTarget, "[Addon] Port {} did not become healthy within {}", port,
                      core::debug_duration(wait.limit));
      co_return false;
    }
    const auto timeout = wait.request_timeout;
    auto attempt = [port, timeout] { return health_attempt(port, timeout); };
    if (co_await core::run_blocking(std::move(attempt))) {
      core::log::info(kAddonSidecarTarget, "[Addon] Port {} healthy after {}", port,
                      core::debug_duration(std::chrono::steady_clock::now() - start));
      co_return true;
    }
    // The pause counts from the end of the attempt, so quickly refused connections give about four
    // probes a second.
    timer.expires_after(wait.pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tessara::addons
